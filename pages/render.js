"use strict";
// render

"use strict";
// state

"use strict";
// app

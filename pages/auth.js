"use strict";
// auth

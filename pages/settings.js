"use strict";
// settings

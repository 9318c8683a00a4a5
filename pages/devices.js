"use strict";
// devices

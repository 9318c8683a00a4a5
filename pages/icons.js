"use strict";
// icons

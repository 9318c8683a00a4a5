"use strict";
// upload

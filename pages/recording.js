"use strict";
// recording

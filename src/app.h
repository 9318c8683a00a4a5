// Everything a command or background task reaches: the managed state, the shell, the desktop,
// the runtime and the configuration. Created once by main; lives until the process ends.
#pragma once

#include "app_handle.h"
#include "config.h"
#include "platform.h"
#include "runtime.h"
#include "state.h"

struct App {
    state::AppState& state;
    AppHandle& handle;
    Platform& platform;
    Runtime& runtime;
    const Config& config;
};

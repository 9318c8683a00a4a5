/*
 * Does no setup: whatever the app holds, it returns success and leaves the app unchanged.
 */
#include "setup.h"

std::expected<void, std::string> setup_app(App& /*app*/) { return {}; }

#include "updater.h"

void check_and_download(App& /*app*/) {}
void on_update_ready(App& /*app*/, const std::string& /*payload*/) {}

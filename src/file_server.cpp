/*
 * Every serve_local_file call answers the "File server not running" error, and run_file_server
 * returns at once.
 */
#include "file_server.h"

std::expected<std::string, std::string> serve_local_file(std::string /*path*/) {
    return std::unexpected(std::string("File server not running"));
}

void run_file_server(UniqueFd /*listener*/) {}

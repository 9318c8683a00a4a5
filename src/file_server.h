// The local file server: serves registered local files to the studio page over loopback HTTP.
#pragma once

#include "util/process.h"

#include <expected>
#include <string>

// Registers the file under a fresh random key; answers its loopback URL, or
// "File server not running" before the server's port is known.
std::expected<std::string, std::string> serve_local_file(std::string path);

// Thread body: serves the bound listener's connections one at a time, for the life of the
// process.
void run_file_server(UniqueFd listener);

// A raw TCP client for tests of the program's loopback servers.
#pragma once

#include "util/process.h"

#include <cstdint>
#include <string>

// Connects to 127.0.0.1 at the port; throws when nobody listens.
UniqueFd connect_to(std::uint16_t port);

// Reads until the server closes the connection.
std::string read_to_end(int fd);

// Studio: the loopback file server the studio page plays local recordings from.
//
// The local file server: serves registered local files to the studio page over loopback HTTP,
// one byte range per request, so the studio can play a recording before it is uploaded.
#pragma once

#include "config.h"
#include "util/held_file.h"
#include "util/process.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

// Registers the file under a fresh random key; answers its loopback URL, or
// "File server not running" before the server's port is known. A path is opened afresh for
// every request; a held file is served from its descriptor, whatever its name has become.
std::expected<std::string, std::string> serve_local_file(LocalFile file);

// Opens the server's listener on 127.0.0.1 at a port the system chooses (close-on-exec,
// address reuse, a backlog that holds a media player's bursts of range requests). Answers the
// listener and its port, or the system's error text.
std::expected<std::pair<UniqueFd, std::uint16_t>, std::string> bind_file_server_listener();

// Thread body: serves the bound listener's connections one at a time, for the life of the
// process. A connection that stays silent, or stops reading its reply, for `io_timeout` is
// dropped so that it cannot hold up the ones behind it. After its reply a connection is drained
// briefly (never longer than `io_timeout`) so that the close cannot cut the reply short.
void run_file_server(UniqueFd listener,
                     std::chrono::milliseconds io_timeout = Timings{}.loopback_read_timeout);

// A file held open from the moment it was chosen.
#pragma once

#include "util/process.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

// Everything read through it (by its descriptor, at explicit offsets: pread, sendfile with an
// offset) is the file that was chosen, whatever later happens to its name: replaced, swapped for
// a link or a FIFO, or deleted. Its contents can still change in place (written, truncated);
// readers size it afresh with fstat. Shared by everyone who reads it, never written through, and
// closed with its last holder.
struct HeldFile {
    UniqueFd fd;      // read-only, close-on-exec
    std::string path; // the name it was opened by: for its extension and for messages only
};

using SharedFile = std::shared_ptr<const HeldFile>;

// A local file the program serves or sends: named by its path, opened afresh each time it is
// read, or held open since it was picked, whose name no longer matters.
using LocalFile = std::variant<std::string, SharedFile>;

// Opens a file the user picked, once: a regular file (opening never waits, so a FIFO fails at
// once instead of blocking until a writer comes), and not empty. Errors: "Selected file does not
// exist", "The selected file is not a regular file", "The selected file is empty", or "Cannot
// open the selected file: " and the system's text.
std::expected<SharedFile, std::string> hold_picked_file(const std::string& path);

// Checks an open descriptor of a picked file as the pick did (errors as above, but for the
// system's text alone); answers its size now.
std::expected<std::uint64_t, std::string> picked_file_size(int fd);

// Temporary files that a crash may leave behind, and their clean-up. The writer holds an
// exclusive flock on its file for as long as it writes; the lock goes with its last descriptor,
// however the writer ends. A later clean-up removes only files whose lock it can take, so a
// file that a live process is writing is never touched: a process id would be no such test, as
// ids are reused and other process namespaces share the temp folder.
#pragma once

#include "util/process.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

struct LockedFile {
    UniqueFd fd;
    std::filesystem::path path;
};

// A new owner-only file in `folder`, named `prefix` followed by six random letters and digits.
// It appears under its name already locked, so no clean-up can take it between its creation
// and its lock.
std::expected<LockedFile, std::string> create_locked_file(const std::filesystem::path& folder,
                                                          std::string_view prefix);

// Removes the regular files of this user in `folder` whose names satisfy `is_leftover` and
// whose lock is free. Errors are ignored: whatever cannot be removed stays.
void remove_unlocked_leftovers(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& is_leftover);

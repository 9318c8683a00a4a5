#pragma once

// Files that hold a recording while it is written. The temp folder is shared with every local
// user, so they are the user's alone from their first byte. The writer holds an exclusive flock
// on its file while it writes; the lock goes with its last descriptor however the writer ends,
// so a later run tells a crashed writer's leftover from a file still being written (a process
// id could not: ids are reused, and other process namespaces share the folder).

#include "output.h"
#include "signals.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace mavu {

// Creates `path` owner-only, already locked when it appears under its name; the descriptor
// holds the lock. Fails when something is there already.
std::expected<UniqueFd, Fault> create_locked_file(const std::filesystem::path& path);

// Removes this user's regular files in `folder` whose names satisfy `is_leftover` and whose
// lock is free. Whatever cannot be removed stays.
void remove_unlocked_leftovers(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& is_leftover);

} // namespace mavu

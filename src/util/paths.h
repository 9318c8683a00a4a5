// Standard folders of the user's session.
#pragma once

#include <filesystem>
#include <optional>

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// $HOME, else the password database's home folder; nothing when neither names one.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share; nothing without a home folder.
std::optional<std::filesystem::path> data_dir();

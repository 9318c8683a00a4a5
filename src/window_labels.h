// The labels of the program's windows: the shell finds windows by these names, pages are granted
// commands by them, and the core shows, hides and calls into windows through them.
#pragma once

namespace labels {

inline constexpr const char* TOOLBAR = "toolbar";
inline constexpr const char* OVERLAY = "overlay";
inline constexpr const char* STUDIO = "studio";
inline constexpr const char* AUTH = "auth";
inline constexpr const char* LOGS = "logs";

} // namespace labels

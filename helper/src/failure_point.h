#pragma once

#include <string_view>

namespace mavu {

// A failure on request, for the tests that show a recording whose thread fails still finishing
// its files: with MAVU_CAPTURE_TEST_FAIL set to a thread's name ("screen-capture",
// "screen-encoding", "sound-mixing", "camera-encoding"), that thread throws on its 30th turn.
// Without it, nothing happens.
void failure_point(std::string_view thread);

} // namespace mavu

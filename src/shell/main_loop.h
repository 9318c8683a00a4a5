// The GTK main loop as seen from any thread: posting work to it and telling whether the
// caller is on it.
#pragma once

#include <functional>

namespace shell {

// Records the calling thread as the main thread (the one that runs the loop).
void adopt_main_thread();
bool on_main_thread();

// Queues fn to run on the main loop (an idle source at default priority, so requests run in
// the order they were posted). Also from the main thread: nothing then runs inside the
// caller's own callback.
void post_to_main(std::function<void()> fn);

} // namespace shell

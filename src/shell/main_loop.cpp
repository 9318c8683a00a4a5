#include "shell/main_loop.h"

#include "util/guarded.h"

#include <atomic>
#include <functional>
#include <glib.h>
#include <thread>
#include <utility>

namespace shell {

namespace {

// The GTK loop's thread: written once by adopt_main_thread as the application starts; read by
// on_main_thread from any thread. Atomic, no lock.
std::atomic<std::thread::id> MAIN_THREAD{};

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void adopt_main_thread() {
    MAIN_THREAD.store(std::this_thread::get_id());
}

bool on_main_thread() {
    return MAIN_THREAD.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, guarded<run_posted>,
                    new std::function<void()>(std::move(fn)), free_posted);
}

} // namespace shell

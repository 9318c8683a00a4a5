/*
 * Runs each task handed to ThreadRuntime on a thread of its own.
 */
#include "runtime.h"

#include "util/process.h"
#include <functional>
#include <utility>

void ThreadRuntime::spawn(std::function<void()> task) {
    spawn_thread(std::move(task));
}

#include "runtime.h"

#include "util/process.h"

void ThreadRuntime::spawn(std::function<void()> task) {
    spawn_thread(std::move(task));
}

/*
 * Starts each task on its own thread; wait_idle swaps the kept threads out under the lock and
 * joins batch after batch until none remain.
 */
#include "test_runtime.h"

void TestRuntime::spawn(std::function<void()> task) {
    std::lock_guard g(mutex_);
    ++spawned_;
    threads_.emplace_back(std::move(task));
}

void TestRuntime::wait_idle() {
    while (true) {
        std::vector<std::thread> batch;
        {
            std::lock_guard g(mutex_);
            batch.swap(threads_);
        }
        if (batch.empty()) return;
        for (auto& t : batch)
            t.join();
    }
}

int TestRuntime::spawned() {
    std::lock_guard g(mutex_);
    return spawned_;
}

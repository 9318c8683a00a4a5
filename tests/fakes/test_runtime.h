// A runtime whose tasks a test can wait for.
#pragma once

#include "runtime.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class TestRuntime final : public Runtime {
public:
    ~TestRuntime() override { wait_idle(); }
    void spawn(std::function<void()> task) override;
    // Waits until every task started so far (and any they started) has finished.
    void wait_idle();
    int spawned();

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    int spawned_ = 0;
};

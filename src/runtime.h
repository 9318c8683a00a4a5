// The asynchronous runtime: where asynchronous commands, uploads and the update check run.
// Tasks may block (sleeps, HTTP, waiting for a child), so the runtime never makes one task wait
// for another: each task gets a thread of its own.
#pragma once

#include <functional>

class Runtime {
public:
    virtual ~Runtime() = default;
    // Starts the task; throws std::system_error ("failed to spawn thread") when it cannot.
    virtual void spawn(std::function<void()> task) = 0;
};

class ThreadRuntime final : public Runtime {
public:
    void spawn(std::function<void()> task) override;
};

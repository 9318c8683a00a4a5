// A value that can only be reached while its mutex is held.
#pragma once

#include <mutex>
#include <utility>

template <class T> class Mutex {
public:
    class Guard {
    public:
        explicit Guard(Mutex& m) : lock_(m.mutex_), value_(&m.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    Guard lock() { return Guard(*this); }

    // Copies the value out; the lock is held only for the copy.
    T get() {
        std::lock_guard g(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard g(mutex_);
        value_ = std::move(value);
    }

    // Takes the value out, leaving a default-constructed one.
    T take() {
        std::lock_guard g(mutex_);
        return std::exchange(value_, T{});
    }

private:
    std::mutex mutex_;
    T value_{};
};

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace mavu {

// Hands items from a capture thread to an encoder thread. Capture must never wait for the
// encoder, so a full queue refuses the new item and the caller counts it as dropped.
template <class T> class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    bool try_push(T item) {
        {
            std::lock_guard guard(lock_);
            if (closed_ || items_.size() >= capacity_) {
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for room; for sources that can wait, such as files. False once closed.
    bool push_wait(T item) {
        {
            std::unique_lock guard(lock_);
            room_.wait(guard, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) {
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for an item; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        guard.unlock();
        room_.notify_one();
        return item;
    }

    std::size_t size() {
        std::lock_guard guard(lock_);
        return items_.size();
    }

    void close() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    bool closed_ = false;
};

} // namespace mavu

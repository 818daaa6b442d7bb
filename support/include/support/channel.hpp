#pragma once
// A many-sender, one-receiver queue that a service thread (support/thread.hpp) waits on with a deadline.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "support/thread.hpp"

namespace support {

struct TimedOut {};
struct Closed {};

template <class T>
class Channel {
public:
    // Returns false when the channel is closed; the value is then dropped.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // Ends every wait; values still queued can be received, then receivers get Closed.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    std::variant<T, TimedOut, Closed> recv_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
        return take(lock);
    }

    std::variant<T, TimedOut, Closed> recv() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        return take(lock);
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::variant<T, TimedOut, Closed> take(std::unique_lock<std::mutex>&) {
        if (!queue_.empty()) {
            T v = std::move(queue_.front());
            queue_.pop_front();
            return v;
        }
        if (closed_) return Closed{};
        return TimedOut{};
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace support

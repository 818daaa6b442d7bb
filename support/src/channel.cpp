/*
 * Runs a body on a named thread and lets its owner wait for the end, with or without a deadline.
 * The thread and its NamedThread share an Ending, which the thread marks once run_thread has
 * returned; join_until waits on that mark because std::thread has no timed join.
 */
#include "support/channel.hpp"

namespace support {

// Marked when the body has returned, so a join can wait for it with a deadline.
struct NamedThread::Ending {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

NamedThread::NamedThread(std::string name, std::function<void()> body, StopSignal stop)
    : name_(std::move(name)), stop_(std::move(stop)), ending_(std::make_shared<Ending>()) {
    // The lambda captures copies and never `this`, so the object may be moved, or destroyed after
    // a detach, while the body runs.
    thread_ = std::thread([name = name_, body = std::move(body), stop = stop_, ending = ending_] {
        set_thread_stop(stop);
        run_thread(name, body);
        {
            std::lock_guard lock(ending->mutex);
            ending->done = true;
        }
        ending->changed.notify_all();
    });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    join();
    name_ = std::move(other.name_);
    stop_ = std::move(other.stop_);
    ending_ = std::move(other.ending_);
    thread_ = std::move(other.thread_);
    return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::request_stop() { stop_.stop(); }

void NamedThread::join() {
    // Joining itself would make std::thread::join throw.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool NamedThread::join_until(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return true;
    bool done = false;
    {
        std::unique_lock lock(ending_->mutex);
        done = ending_->changed.wait_until(lock, deadline, [this] { return ending_->done; });
    }
    if (!done) {
        thread_.detach();
        return false;
    }
    // Only the thread's last steps can remain, so this join is brief.
    thread_.join();
    return true;
}

}  // namespace support

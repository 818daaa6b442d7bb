#include "framework/runtime.hpp"

namespace framework {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

Pool::Pool(std::string thread_name, std::size_t max_threads, std::function<void()> thread_init)
    : name_(std::move(thread_name)), max_(max_threads == 0 ? 1 : max_threads), init_(std::move(thread_init)) {}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    // The vector is not touched by the threads, and no new thread starts once closing_ is set.
    for (auto& t : threads_) t.join();
}

bool Pool::submit(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && threads_.size() < max_) threads_.emplace_back(name_, [this] { work(); });
    }
    ready_.notify_one();
    return true;
}

std::size_t Pool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void Pool::work() {
    if (init_) init_();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
        --idle_;
        if (queue_.empty()) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : blocking_("bl-blocking", blocking_threads, [this] { current_runtime = this; }),
      workers_("bl-worker", workers, [this] { current_runtime = this; }) {}

Runtime::~Runtime() = default;

bool Runtime::spawn(std::move_only_function<void()> task) { return workers_.submit(std::move(task)); }

Runtime* Runtime::current() { return current_runtime; }

}  // namespace framework

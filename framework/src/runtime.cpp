#include "framework/runtime.hpp"

namespace framework {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

Pool::Pool(std::string thread_name, std::size_t max_threads, std::function<void()> thread_init,
           support::StopSignal stop)
    : name_(std::move(thread_name)),
      max_(max_threads == 0 ? 1 : max_threads),
      init_(std::move(thread_init)),
      stop_(std::move(stop)) {}

Pool::~Pool() {
    close();
    // The vector is not touched by the threads, and no new thread starts once closing_ is set.
    for (auto& t : threads_) t.join();
}

void Pool::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
}

bool Pool::join_until(std::chrono::steady_clock::time_point deadline) {
    close();
    bool all = true;
    for (auto& t : threads_) all = t.join_until(deadline) && all;
    return all;
}

support::Outcome<void> Pool::submit(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return std::unexpected("task was cancelled");
        // The thread is started before the task is queued: should the system refuse it, the task is not left
        // behind in the queue for a later thread to run after its caller has gone.
        if (idle_ <= queue_.size() && live_ < max_) {
            auto started = start_thread();
            if (!started) return started;
        }
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return {};
}

support::Outcome<void> Pool::start_thread() {
    auto thread = support::start_named(
        name_, [this] { work(); }, stop_);
    if (!thread) return std::unexpected(std::move(thread.error()));
    threads_.push_back(std::move(*thread));
    ++live_;
    return {};
}

std::size_t Pool::threads() const {
    std::lock_guard lock(mutex_);
    return live_;
}

void Pool::work() {
    if (init_) init_();
    std::unique_lock lock(mutex_);
    // A task that throws ends this thread (its root reports the failure). The pool then counts one thread less,
    // and tasks that were waiting for it get a new thread.
    struct Leave {
        Pool& pool;
        std::unique_lock<std::mutex>& lock;
        ~Leave() {
            if (!lock.owns_lock()) lock.lock();
            --pool.live_;
            if (pool.closing_ || pool.queue_.size() <= pool.idle_) return;
            // Refused, the waiting tasks run when the next submit finds a thread it can start.
            (void)pool.start_thread();
        }
    } leave{*this, lock};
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
    : blocking_(
          "bl-blocking", blocking_threads, [this] { current_runtime = this; }, stop_),
      workers_(
          "bl-worker", workers, [this] { current_runtime = this; }, stop_) {}

Runtime::~Runtime() = default;

support::Outcome<void> Runtime::spawn(std::move_only_function<void()> task) { return workers_.submit(std::move(task)); }

void Runtime::stop() {
    stop_.stop();
    workers_.close();
    blocking_.close();
}

bool Runtime::join_until(std::chrono::steady_clock::time_point deadline) {
    const bool workers = workers_.join_until(deadline);
    return blocking_.join_until(deadline) && workers;
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace framework

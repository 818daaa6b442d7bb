/*
 * Starts named threads that can be asked to stop, and shuts down a list of parts in reverse order.
 * NamedThread hands its StopSignal to the new thread, where the body can fetch it with
 * thread_stop(), and runs the body through run_thread, which reports an escaped exception instead
 * of letting it end the process. Stopping is cooperative: joining does not raise the signal, so
 * without a stop() beforehand it waits until the body returns by itself.
 */
#include "support/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <exception>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>

#include "support/log.hpp"

namespace support {

namespace {
std::atomic<ThreadFailureHook> failure_hook = nullptr;
}  // namespace

struct StopSignal::State {
    std::atomic<bool> raised = false;
    std::mutex mutex;
    std::condition_variable changed;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::stop() const {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, or a waiter that has just found it false but does not sleep yet
        // would miss the notification.
        state_->raised = true;
    }
    state_->changed.notify_all();
}

bool StopSignal::stopped() const { return state_->raised.load(); }

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [this] { return state_->raised.load(); });
}

namespace {
thread_local StopSignal own_stop;
}  // namespace

StopSignal thread_stop() { return own_stop; }

void set_thread_stop(StopSignal signal) { own_stop = std::move(signal); }

void set_thread_failure_hook(ThreadFailureHook hook) { failure_hook = hook; }

void run_thread(std::string_view name, const std::function<void()>& body) noexcept {
    // Linux refuses thread names longer than 15 bytes, so a longer one is cut rather than lost.
    const std::string own(name.substr(0, 15));
    pthread_setname_np(pthread_self(), own.c_str());
    try {
        body();
    } catch (...) {
        const std::string what = describe_current_exception();
        if (ThreadFailureHook hook = failure_hook.load()) hook(own, what);
        else fmt::print(stderr, "thread {}: {}\n", own, what);
        log::error("support::thread", "thread ended by an uncaught exception", {{"thread", own}, {"error", what}});
    }
}

std::string describe_current_exception() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = 0;
    char* demangled = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
    std::string name = demangled ? demangled : (type ? type->name() : "unknown");
    std::free(demangled);
    try {
        // Thrown again only to reach what(), as an exception_ptr gives no access to the object.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return "uncaught exception of type " + name + ": " + e.what();
    } catch (...) {
        return "uncaught exception of type " + name;
    }
}

std::thread start_thread(const std::function<void()>& body) {
    using namespace std::chrono_literals;
    // Pauses double from 1 to 64 ms, then stay at 100: after 127 ms nine more bring the sum to
    // 1027, and the next refusal is thrown.
    std::chrono::milliseconds waited{0}, pause{1};
    for (;;) {
        try {
            return std::thread(body);
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::resource_unavailable_try_again || waited >= 1s) throw;
        }
        std::this_thread::sleep_for(pause);
        waited += pause;
        pause = std::min<std::chrono::milliseconds>(pause * 2, 100ms);
    }
}

Outcome<NamedThread> start_named(std::string name, std::function<void()> body, StopSignal stop) {
    try {
        return NamedThread(std::move(name), std::move(body), std::move(stop));
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("the system refused a new thread: {}", e.code().message()));
    }
}

// Marked when the body has returned, so a join can wait for it with a deadline.
struct NamedThread::Ending {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

NamedThread::NamedThread(std::string name, std::function<void()> body, StopSignal stop)
    : name_(std::move(name)), stop_(std::move(stop)), ending_(std::make_shared<Ending>()) {
    // Captures copies and not this, so the NamedThread can move while the thread runs; ending
    // keeps the flag and its mutex alive for a detached one.
    thread_ = start_thread([name = name_, body = std::move(body), stop = stop_, ending = ending_] {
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
    // Assigning to a std::thread that is still joinable would terminate the process.
    join();
    name_ = std::move(other.name_);
    stop_ = std::move(other.stop_);
    ending_ = std::move(other.ending_);
    thread_ = std::move(other.thread_);
    return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::detach() {
    if (thread_.joinable()) thread_.detach();
}


void NamedThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// std::thread has no timed join, so this waits for the flag in Ending. At the deadline it detaches
// the thread and returns false; the body may then still be running and using whatever it captured.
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
    thread_.join();
    return true;
}

StopOrder::~StopOrder() {
    stop();
    // Owned objects go last added first. Their destructors run with mutex_ held, so they must not
    // call add or stopping.
    std::lock_guard lock(mutex_);
    while (!parts_.empty()) parts_.pop_back();
}

void StopOrder::add(std::string name, std::function<void()> stop, std::shared_ptr<void> owned) {
    std::lock_guard lock(mutex_);
    parts_.push_back({std::move(name), std::move(stop), std::move(owned)});
}

void StopOrder::stop() {
    // A second caller waits here until the first is through, so two callers never run steps side
    // by side.
    std::lock_guard once(stop_mutex_);
    for (;;) {
        std::function<void()> step;
        {
            std::lock_guard lock(mutex_);
            if (stopped_ == parts_.size()) {
                stopping_.clear();
                return;
            }
            // stopped_ counts from the end: with three parts the indexes are 2, 1, 0.
            const Part& part = parts_[parts_.size() - 1 - stopped_];
            stopping_ = part.name;
            // Copied so it can run without mutex_, which lets stopping() name the part meanwhile.
            step = part.stop;
        }
        if (step) step();
        std::lock_guard lock(mutex_);
        ++stopped_;
    }
}

std::string StopOrder::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

}  // namespace support

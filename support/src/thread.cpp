#include "support/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <exception>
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
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return "uncaught exception of type " + name + ": " + e.what();
    } catch (...) {
        return "uncaught exception of type " + name;
    }
}

}  // namespace support

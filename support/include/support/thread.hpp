#pragma once
// The root of every thread the program starts. An exception that escapes a thread's body ends that thread only:
// the body has unwound, the failure hook is told the thread's name and what escaped, the failure is logged, and
// the process goes on. A failure on the main thread is not caught here; it still ends the process.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/outcome.hpp"

namespace support {

// support/channel.hpp, which includes this header: a ServiceThread is used with it.
template <class T>
class Channel;

// Tells a thread that its work should end. It is raised once, from any thread, and stays raised; the waits, the
// transfers and the reads of the thread that carries it look at it, so a stop never waits for a server or a disk.
// Copies share one signal.
class StopSignal {
public:
    StopSignal();
    // Copied, never emptied by a move: every holder keeps a signal it can raise.
    StopSignal(const StopSignal&) = default;
    StopSignal& operator=(const StopSignal&) = default;

    // Raises the signal; raising it again changes nothing.
    void stop() const;
    bool stopped() const;
    // Waits until the signal is raised or the deadline passes: true when it is raised.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The signal of the calling thread: the one its NamedThread or its pool gave it, else one nobody raises.
StopSignal thread_stop();
// Gives the calling thread its signal for the rest of its life.
void set_thread_stop(StopSignal signal);

// Called on the failing thread once its body has unwound. The program installs its crash report here; without a
// hook the description goes to standard error.
using ThreadFailureHook = void (*)(std::string_view thread, std::string_view what);
void set_thread_failure_hook(ThreadFailureHook hook);

// Names the calling thread (at most 15 bytes reach the kernel) and runs body inside the catch described above.
void run_thread(std::string_view name, const std::function<void()>& body) noexcept;

// Starts a std::thread running `body`. A system short of threads for a moment refuses a new one with EAGAIN,
// as a loaded machine now and then does: the start is asked again, in growing pauses, for up to a second before
// the refusal is thrown (a std::system_error, as std::thread throws it).
std::thread start_thread(const std::function<void()>& body);

// The exception being handled, as a report names it: "uncaught exception of type std::runtime_error: boom".
// Call it inside a catch block or a terminate handler; without an exception it says so.
std::string describe_current_exception();

// A joinable thread with a kernel-visible name (at most 15 bytes: `bl-` and the area). Its body runs under
// run_thread, so an exception that escapes it ends this thread alone, and with `stop` as its thread_stop().
// Its constructor throws the system's refusal; the program starts one with start_named, which gives it as a value.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(std::string name, std::function<void()> body, StopSignal stop = {});
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&& other) noexcept;
    ~NamedThread();

    bool joinable() const { return thread_.joinable(); }
    const std::string& name() const { return name_; }
    void join();
    // Joins the thread when its body returns by the deadline, and says so. A body still running then is left
    // behind: the thread is detached and never joined, so an ending process does not wait for it.
    bool join_until(std::chrono::steady_clock::time_point deadline);
    // For a thread that lives as long as the process: nothing joins it, so an ending process never waits for it.
    void detach();

private:
    struct Ending;
    std::string name_;
    StopSignal stop_;
    std::shared_ptr<Ending> ending_;
    std::thread thread_;
};


// The one way the program starts a thread: a NamedThread running `body` with `stop` as its thread_stop(), or,
// when the system refuses a thread even after start_thread's retries, the refusal in words. No caller meets the
// std::system_error that std::thread throws, so a refused thread is a failure its caller reports like any other.
Outcome<NamedThread> start_named(std::string name, std::function<void()> body, StopSignal stop = {});

// Work on a thread of its own whose value its starter takes: get() waits for the body and gives what it returned,
// or says that the thread ended without it (an exception ended the body; it was reported as every thread's is).
template <class T>
class Task {
public:
    Task(std::shared_ptr<std::optional<T>> value, NamedThread thread)
        : value_(std::move(value)), thread_(std::move(thread)) {}

    Outcome<T> get() {
        thread_.join();
        if (!value_->has_value()) return std::unexpected("the thread " + thread_.name() + " ended without its result");
        return std::move(**value_);
    }

private:
    std::shared_ptr<std::optional<T>> value_;
    NamedThread thread_;
};

// Starts `work` on a thread named `name` that carries `stop`: by default the caller's own signal, so the work ends
// when the caller is asked to.
template <class F, class T = std::invoke_result_t<F&>>
Outcome<Task<T>> start_task(std::string name, F work, StopSignal stop = thread_stop()) {
    auto value = std::make_shared<std::optional<T>>();
    auto thread = start_named(
        std::move(name), [value, work = std::move(work)]() mutable { value->emplace(work()); }, std::move(stop));
    if (!thread) return std::unexpected(std::move(thread.error()));
    return Task<T>(std::move(value), std::move(*thread));
}

// The one shape of background work: a named thread, the channel it waits on, and its stop signal. stop() raises
// the signal and closes the channel, so the body's wait and the request it runs both end; a send after it is
// dropped, and asking twice is asking once. The destructor stops and joins.
template <class T>
class ServiceThread {
public:
    using Body = std::function<void(Channel<T>&)>;
    // The system's refusal when the thread cannot start.
    static Outcome<std::unique_ptr<ServiceThread>> start(std::string name, Body body) {
        auto made = std::unique_ptr<ServiceThread>(new ServiceThread());
        auto thread = start_named(
            std::move(name), [channel = made->channel_, body = std::move(body)] { body(*channel); }, made->stop_);
        if (!thread) return std::unexpected(std::move(thread.error()));
        made->thread_ = std::move(*thread);
        return made;
    }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;
    ~ServiceThread() {
        stop();
        thread_.join();
    }

    const std::string& name() const { return thread_.name(); }
    // False once stopped.
    bool send(T value) { return channel_->send(std::move(value)); }
    void stop() {
        stop_.stop();
        channel_->close();
    }
    bool stopped() const { return stop_.stopped(); }
    // Stops, then waits for the body to return.
    void join() {
        stop();
        thread_.join();
    }
    // Stops, then joins as NamedThread::join_until does.
    bool join_until(std::chrono::steady_clock::time_point deadline) {
        stop();
        return thread_.join_until(deadline);
    }

private:
    ServiceThread() : channel_(std::make_shared<Channel<T>>()) {}

    StopSignal stop_;
    std::shared_ptr<Channel<T>> channel_;
    NamedThread thread_;
};

// Where a service keeps its ServiceThread when the thread starts after the service is made, and may start again:
// start() ends the thread before it, a send while none runs is dropped, and stop() ends the one running. A send
// holds only a short lock that no stop waits under, so a sender never waits for a body to end.
template <class T>
class ServiceSlot {
public:
    ServiceSlot() = default;
    ServiceSlot(const ServiceSlot&) = delete;
    ServiceSlot& operator=(const ServiceSlot&) = delete;
    ~ServiceSlot() { stop(); }

    // The system's refusal when the thread cannot start; none runs then.
    Outcome<void> start(std::string name, typename ServiceThread<T>::Body body) {
        stop();
        auto started = ServiceThread<T>::start(std::move(name), std::move(body));
        if (!started) return std::unexpected(std::move(started.error()));
        std::lock_guard lock(mutex_);
        thread_ = std::move(*started);
        return {};
    }
    // False when no thread runs or it is stopping.
    bool send(T value) {
        std::lock_guard lock(mutex_);
        return thread_ && thread_->send(std::move(value));
    }
    // Stops the running thread and waits for its body to return.
    void stop() {
        std::unique_ptr<ServiceThread<T>> running;
        {
            std::lock_guard lock(mutex_);
            running = std::move(thread_);
        }
        if (running) running->join();
    }

private:
    std::mutex mutex_;
    std::unique_ptr<ServiceThread<T>> thread_;  // guarded by mutex_
};

// The long-lived parts of a program in the order they started. stop() stops them the other way round, a part
// started later before one it may use, and does so once; the destructor stops them and then lets them go in the
// same order.
class StopOrder {
public:
    StopOrder() = default;
    StopOrder(const StopOrder&) = delete;
    StopOrder& operator=(const StopOrder&) = delete;
    ~StopOrder();

    // A part that has started, by its name, with the step that stops it; `owned` is kept until the part is let go.
    void add(std::string name, std::function<void()> stop, std::shared_ptr<void> owned = nullptr);
    // Takes a started part that stops with its own stop().
    template <class P>
    P& own(std::string name, std::shared_ptr<P> part) {
        P& held = *part;
        add(
            std::move(name), [&held] { held.stop(); }, std::move(part));
        return held;
    }
    void stop();
    // The part whose stop has not returned yet, for a quit that gave up waiting; empty when none.
    std::string stopping() const;

private:
    struct Part {
        std::string name;
        std::function<void()> stop;
        std::shared_ptr<void> owned;
    };
    mutable std::mutex mutex_;
    std::vector<Part> parts_;  // guarded by mutex_
    std::size_t stopped_ = 0;  // guarded by mutex_; the parts from the end that have been stopped
    std::string stopping_;     // guarded by mutex_
    std::mutex stop_mutex_;    // held through a stop, so a second caller waits for the first and then does nothing
};

}  // namespace support

#pragma once
// The root of every thread the program starts. An exception that escapes a thread's body ends that thread only:
// the body has unwound, the failure hook is told the thread's name and what escaped, the failure is logged, and
// the process goes on. A failure on the main thread is not caught here; it still ends the process.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace support {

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

// The exception being handled, as a report names it: "uncaught exception of type std::runtime_error: boom".
// Call it inside a catch block or a terminate handler; without an exception it says so.
std::string describe_current_exception();

}  // namespace support

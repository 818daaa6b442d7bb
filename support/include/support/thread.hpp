#pragma once
// The root of every thread the program starts. An exception that escapes a thread's body ends that thread only:
// the body has unwound, the failure hook is told the thread's name and what escaped, the failure is logged, and
// the process goes on. A failure on the main thread is not caught here; it still ends the process.
#include <functional>
#include <string>
#include <string_view>

namespace support {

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

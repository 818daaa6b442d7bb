#pragma once
// The crash report: for an uncaught exception, a fatal signal or a fatal start-up error, the program writes
// "Brimlatch 0.9.0 crashed: <what>" and a stack trace to standard error and to "brimlatch-crash.log" in the
// temporary folder, then ends. An exception that escapes the body of one of the program's own threads is
// reported the same way, as "thread <name>: <what>", but ends only that thread.
#include <filesystem>
#include <string_view>

namespace brimlatch_lib::shell::crash {

inline constexpr std::string_view kVersion = BL_VERSION;
inline constexpr std::string_view kReportName = "brimlatch-crash.log";

// Installs the handlers of std::terminate, of the fatal signals and of failing threads. Call first; the report's
// path (the temporary folder at this moment) is fixed here.
void install();

// Reports what and ends the process with exit code 101.
[[noreturn]] void fatal(std::string_view what);

// Where install() will write the report.
std::filesystem::path report_path();

}  // namespace brimlatch_lib::shell::crash

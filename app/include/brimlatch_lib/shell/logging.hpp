#pragma once
// The program's log file: one file a day, named by the UTC date, filled by a writer thread so that logging never
// blocks the caller. Lines are written through support/log.hpp, which also does the filtering.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>

#include "brimlatch_lib/shell/error.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/fs.hpp"

namespace brimlatch_lib::shell::logging {

inline constexpr std::string_view kPrefix = "brimlatch.log";
inline constexpr std::size_t kQueueLines = 128'000;
// Daily files kept, today's included; older ones are removed when the log opens.
inline constexpr std::size_t kKeptDays = 14;

// prefix + "." + the UTC date of t as YYYY-MM-DD.
std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point t);

// Appends to folder/file_name(prefix, line time); a line stamped with a later UTC date opens that day's file.
// Opening keeps the newest kKeptDays files of that name form and removes the older ones; other files stay.
class DailyUtcFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static shell::Result<std::shared_ptr<DailyUtcFileSink>> open(std::filesystem::path folder, std::string prefix,
                                                                 std::chrono::system_clock::time_point now);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    using File = support::fs::File;
    DailyUtcFileSink(std::filesystem::path folder, std::string prefix, std::string name, File file);

    std::filesystem::path folder_;
    std::string prefix_;
    std::string name_;  // of the open file
    File file_;
};

// A sink that queues copies of the lines for a writer thread ("bl-log") that hands them to the inner sink.
// While capacity lines wait, a new line is dropped instead of making its caller wait.
class DroppingAsyncSink final : public spdlog::sinks::sink {
public:
    DroppingAsyncSink(std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity);
    ~DroppingAsyncSink() override;

    void log(const spdlog::details::log_msg& msg) override;
    // Waits until every queued line is written, then flushes the inner sink.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Writes what is queued and ends the writer; later lines are dropped.
    void stop();

private:
    void run();

    std::shared_ptr<spdlog::sinks::sink> inner_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<spdlog::details::log_msg_buffer> queue_;
    bool writing_ = false;  // a line taken from the queue is being written
    bool stopping_ = false;
    support::NamedThread writer_;
};

// Opens today's file in log_dir, puts the writer in front of it, installs it as the default logger and chooses
// the filter (SPDLOG_LEVEL when set and understood, else "info"). The writer lives until the process ends; a
// second call leaves the first writer in place. The error is the opening of the file.
shell::Result<void> install(const std::filesystem::path& log_dir);

// Waits until every line logged so far is in the file.
void flush();

}  // namespace brimlatch_lib::shell::logging

/*
 * Log lines pass through a bounded in-memory queue to a background thread, which writes them to
 * one file per UTC day, so a logging caller does not wait for the disk. install() builds the chain
 * once per process: spdlog's default logger feeds DroppingAsyncSink, whose thread feeds
 * DailyUtcFileSink. Lines that find the queue full are dropped. flush() goes down the same chain
 * and blocks until the queue has drained, and stopping the async sink writes what was already
 * queued before its thread ends.
 */
#include "brimlatch_lib/shell/logging.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::shell::logging {

namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %v";

// The pattern ends its time in a literal Z, so the formatter must run in UTC; file_name() uses UTC
// too, which keeps a line's printed day and its file's day the same.
std::unique_ptr<spdlog::formatter> utc_formatter() {
    return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

// The one writer of the process. It is filled once and never emptied, so logging lasts as long as the process.
struct LogGuard {
    std::shared_ptr<DroppingAsyncSink> writer;
    ~LogGuard() {
        // At process exit this drains the queue and joins the thread; writer is null when
        // install() never succeeded.
        if (writer) writer->stop();
    }
};

std::mutex guard_mutex;
LogGuard& log_guard() {
    static LogGuard guard;
    return guard;
}

// The log names folders, commands and errors of this user's: its files are for the owner only.
support::OsResult<support::fs::File> open_private(const std::filesystem::path& path) {
    if (auto made = support::fs::make_private_file(path); !made) return std::unexpected(made.error());
    return support::fs::open_append(path);
}

// Whether `name` is prefix + "." + a date as YYYY-MM-DD, which sort in the order of their days.
bool is_daily_file(std::string_view name, std::string_view prefix) {
    // In this template a 0 stands for any digit and other characters must match exactly. Only the
    // shape is checked, so ".2000-99-99" passes as well. The length test comes first and keeps
    // name[i] in range.
    constexpr std::string_view kForm = ".0000-00-00";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kForm.size()) return false;
    name.remove_prefix(prefix.size());
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        const bool digit = kForm[i] == '0';
        if (digit ? (name[i] < '0' || name[i] > '9') : name[i] != kForm[i]) return false;
    }
    return true;
}

// Nothing logs yet while this runs, so a file that cannot be removed is left for the next start.
void remove_old_days(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<std::string> days;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_daily_file(name, prefix) && it->is_regular_file(ec)) days.push_back(std::move(name));
    }
    if (days.size() <= kKeptDays) return;
    std::ranges::sort(days, std::greater<>());
    // Newest first, so the names from index kKeptDays on are the oldest: with kKeptDays + 2 files,
    // the last two go.
    for (std::size_t i = kKeptDays; i < days.size(); ++i) std::filesystem::remove(folder / days[i], ec);
}

}  // namespace

std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    // tm counts years from 1900 and months from 0, so the epoch, with tm_year 70 and tm_mon 0,
    // gives "1970-01-01" after the prefix.
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

shell::Result<std::shared_ptr<DailyUtcFileSink>> DailyUtcFileSink::open(std::filesystem::path folder,
                                                                        std::string prefix,
                                                                        std::chrono::system_clock::time_point now) {
    if (auto made = support::fs::make_private_dir(folder, support::fs::Existing::Narrow); !made)
        return std::unexpected(shell::Error::io(fmt::format("create {}", folder.string()), made.error().code));
    std::string name = file_name(prefix, now);
    auto file = open_private(folder / name);
    if (!file) return std::unexpected(shell::Error::io(file.error().context, file.error().code));
    // Runs after today's file exists, so that file counts as one of the kept days.
    remove_old_days(folder, prefix);
    return std::shared_ptr<DailyUtcFileSink>(
        new DailyUtcFileSink(std::move(folder), std::move(prefix), std::move(name), std::move(*file)));
}

DailyUtcFileSink::DailyUtcFileSink(std::filesystem::path folder, std::string prefix, std::string name, File file)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), name_(std::move(name)), file_(std::move(file)) {
    set_formatter_(utc_formatter());
}

void DailyUtcFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // The day comes from the message's own time, not from the clock at writing, so a line queued
    // just before midnight still goes to the day it was logged. After a failed open name_ is
    // unchanged, and the next line tries again.
    std::string name = file_name(prefix_, msg.time);
    if (name != name_) {
        // When the new day's file cannot be opened the line goes on to the old one rather than being lost.
        if (auto next = open_private(folder_ / name)) {
            file_ = std::move(*next);
            name_ = std::move(name);
        }
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_.get());
}

void DailyUtcFileSink::flush_() { std::fflush(file_.get()); }

// The thread may enter run() before this constructor returns, so the members run() uses must be
// initialised before writer_.
DroppingAsyncSink::DroppingAsyncSink(std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity), writer_("bl-log", [this] { run(); }) {}

DroppingAsyncSink::~DroppingAsyncSink() { stop(); }

void DroppingAsyncSink::log(const spdlog::details::log_msg& msg) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) return;
        // A log_msg only views the caller's text; the queued log_msg_buffer owns a copy that
        // outlives the call.
        queue_.emplace_back(msg);
    }
    changed_.notify_all();
}

void DroppingAsyncSink::flush() {
    {
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: the last line may be popped but still on its way to the
        // file, which writing_ shows.
        changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
    }
    inner_->flush();
}

void DroppingAsyncSink::set_pattern(const std::string& pattern) { inner_->set_pattern(pattern); }

void DroppingAsyncSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    inner_->set_formatter(std::move(formatter));
}

void DroppingAsyncSink::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void DroppingAsyncSink::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        // Checked instead of stopping_, so lines accepted before stop() are still written.
        if (queue_.empty()) return;
        spdlog::details::log_msg_buffer line = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        // The inner sink is called without the lock, so log() can queue lines during a slow write.
        lock.unlock();
        inner_->log(line);
        bool idle;
        {
            std::lock_guard relock(mutex_);
            idle = queue_.empty();
        }
        // A file flush per burst, not per line, keeps the file current without a system call for every line.
        if (idle) inner_->flush();
        lock.lock();
        // Cleared only after the write and any file flush, then announced to wake a waiting
        // flush().
        writing_ = false;
        changed_.notify_all();
    }
}

shell::Result<void> install(const std::filesystem::path& log_dir) {
    std::lock_guard lock(guard_mutex);
    auto& guard = log_guard();
    // A second call succeeds and keeps the first folder. A failed open leaves writer null, so
    // install() can be called again.
    if (guard.writer) return {};
    auto file = DailyUtcFileSink::open(log_dir, std::string(kPrefix), std::chrono::system_clock::now());
    if (!file) return std::unexpected(file.error());
    guard.writer = std::make_shared<DroppingAsyncSink>(*file, kQueueLines);

    const char* env = std::getenv("SPDLOG_LEVEL");
    // An unset variable or a filter that set_filter() refuses falls back to "info".
    if (env == nullptr || !support::log::set_filter(env)) support::log::set_filter("info");

    auto logger = std::make_shared<spdlog::logger>("brimlatch", guard.writer);
    // support::log filters before a line reaches spdlog, so spdlog itself lets everything through.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
    return {};
}

void flush() {
    if (auto logger = spdlog::default_logger_raw()) logger->flush();
}

}  // namespace brimlatch_lib::shell::logging

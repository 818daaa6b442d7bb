#include "brimlatch_lib/shell/logging.hpp"

#include <gtest/gtest.h>

#include "read_file.hpp"

#include <fstream>

#include <spdlog/sinks/base_sink.h>

#include "support/temp_dir.hpp"

namespace brimlatch_lib::shell::logging {
namespace {

using std::chrono::system_clock;

system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

spdlog::details::log_msg line_at(system_clock::time_point t, std::string_view text) {
    return spdlog::details::log_msg(t, {}, "brimlatch", spdlog::level::info, text);
}

TEST(LogFile, NameIsTheUtcDate) {
    EXPECT_EQ(file_name("brimlatch.log", utc(2026, 12, 31, 23, 59, 59)), "brimlatch.log.2026-12-31");
    EXPECT_EQ(file_name("brimlatch.log", utc(2027, 1, 1, 0, 0, 0)), "brimlatch.log.2027-01-01");
}

TEST(LogFile, LinesAfterMidnightUtcGoToTheNewDaysFileAndTheOldOneStays) {
    support::TempDir dir;
    auto logs = dir / "logs";
    auto sink = DailyUtcFileSink::open(logs, "brimlatch.log", utc(2026, 3, 9, 23, 59, 0));
    ASSERT_TRUE(sink) << sink.error().message();
    (*sink)->log(line_at(utc(2026, 3, 9, 23, 59, 59), "before midnight"));
    (*sink)->log(line_at(utc(2026, 3, 10, 0, 0, 1), "after midnight"));
    (*sink)->flush();

    auto old_day = read_file(logs / "brimlatch.log.2026-03-09");
    auto new_day = read_file(logs / "brimlatch.log.2026-03-10");
    EXPECT_EQ(old_day, "2026-03-09T23:59:59.000000Z info before midnight\n");
    EXPECT_EQ(new_day, "2026-03-10T00:00:01.000000Z info after midnight\n");
}

// Twenty days of files, one of them today's that the open makes, and files of other names beside them: the
// newest fourteen daily files stay, the rest of the daily ones go, and nothing else is touched.
TEST(LogFile, OpeningKeepsTheNewestFourteenDays) {
    support::TempDir dir;
    auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    std::vector<std::string> days;
    for (unsigned d = 1; d <= 20; ++d) days.push_back(file_name("brimlatch.log", utc(2026, 3, d, 12, 0, 0)));
    // Written out of order, so that neither the folder's order nor the files' times decide.
    for (unsigned i = 0; i < 19; ++i) std::ofstream(logs / days[(i * 7) % 19]) << "x\n";
    const std::vector<std::string> others = {"brimlatch.log", "brimlatch.log.old", "brimlatch.log.2026-03-01.gz",
                                             "other.log.2026-01-01"};
    for (const auto& name : others) std::ofstream(logs / name) << "keep\n";

    auto sink = DailyUtcFileSink::open(logs, "brimlatch.log", utc(2026, 3, 20, 8, 0, 0));
    ASSERT_TRUE(sink) << sink.error().message();
    for (std::size_t i = 0; i < days.size(); ++i)
        EXPECT_EQ(std::filesystem::exists(logs / days[i]), i >= days.size() - kKeptDays) << days[i];
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(logs / name)) << name;
}

TEST(LogFile, UnopenableFolderIsAnError) {
    support::TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    auto sink = DailyUtcFileSink::open(dir / "file" / "logs", "brimlatch.log", system_clock::now());
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().kind, shell::Error::Kind::Io);
}

// An inner sink that holds the writer thread until released, so the queue fills up.
class GateSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void open_gate() {
        {
            std::lock_guard lock(gate_mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::unique_lock lock(gate_mutex_);
        gate_.wait(lock, [&] { return open_; });
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool open_ = false;
};

TEST(LogWriter, FullQueueDropsNewLinesWithoutBlocking) {
    auto gate = std::make_shared<GateSink>();
    DroppingAsyncSink writer(gate, 3);
    // The writer takes at most one line off the queue before the gate stops it; the queue then holds three.
    for (int i = 0; i < 20; ++i) writer.log(line_at(system_clock::now(), std::to_string(i)));
    gate->open_gate();
    writer.flush();
    ASSERT_GE(gate->lines.size(), 3u);
    ASSERT_LE(gate->lines.size(), 4u);
    for (std::size_t i = 0; i < gate->lines.size(); ++i) EXPECT_EQ(gate->lines[i], std::to_string(i));
}

TEST(LogWriter, StopWritesWhatIsQueuedAndDropsLaterLines) {
    auto gate = std::make_shared<GateSink>();
    gate->open_gate();
    DroppingAsyncSink writer(gate, 100);
    for (int i = 0; i < 50; ++i) writer.log(line_at(system_clock::now(), "x"));
    writer.stop();
    writer.log(line_at(system_clock::now(), "late"));
    writer.flush();
    EXPECT_EQ(gate->lines.size(), 50u);
}

}  // namespace
}  // namespace brimlatch_lib::shell::logging

#pragma once
// The lines the program logs while the object lives, one per line. The default logger is put back
// when it goes.
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace brimlatch_lib::harness {

class LogLines {
public:
    // "%v" is the line as the program renders it; "%l %v" puts the level's name before it.
    explicit LogLines(const std::string& pattern = "%v") : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        sink->set_pattern(pattern);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    ~LogLines() { spdlog::set_default_logger(previous_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // What was logged so far; read it from the thread that logged, or after that thread has stopped.
    std::string text() const { return lines_.str(); }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace brimlatch_lib::harness

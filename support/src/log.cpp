/*
 * Decides which log messages pass and writes those that do through spdlog. One process-wide filter
 * holds a default level and a list of per-target levels: set_filter parses a spec into local
 * values and puts them in place under an exclusive lock, while enabled reads them under a shared
 * one, so threads can log while the filter changes. write asks enabled first and renders the line
 * only for a message that passes. The list is kept sorted by target length, which the lookup in
 * enabled depends on.
 */
#include "support/log.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/text.hpp"

namespace support::log {

namespace {

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

struct Filter {
    std::shared_mutex mutex;
    Level default_level = Level::Info;
    std::vector<Directive> targets;
};

Filter& filter() {
    static Filter f;
    return f;
}

std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error" || lower == "err") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

using text::trim_ascii;

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

bool needs_quotes(std::string_view v) {
    return v.empty() || std::ranges::any_of(v, [](char c) { return c == ' ' || c == '"' || c == '=' || c == '\n'; });
}

}  // namespace

// Parses a comma-separated spec such as `warn,net=debug,db`: the default becomes Warn, `net` gets
// Debug and `db` gets Trace. Parts with an unknown level after the `=` or an empty target are
// skipped. Returns false, leaving the filter as it was, when nothing usable is left.
bool set_filter(std::string_view spec) {
    std::optional<Level> default_level;
    std::vector<Directive> targets;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto part = trim_ascii(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(part)) default_level = *l;
            else targets.push_back({std::string(part), Level::Trace});  // a bare target enables everything under it
            continue;
        }
        auto level = parse_level(trim_ascii(part.substr(eq + 1)));
        auto target = trim_ascii(part.substr(0, eq));
        if (level && !target.empty()) targets.push_back({std::string(target), *level});
    }
    if (!default_level && targets.empty()) return false;
    auto& f = filter();
    std::unique_lock lock(f.mutex);
    // A spec without a default keeps the level in force, but the target list is replaced whole,
    // even by an empty one.
    if (default_level) f.default_level = *default_level;
    f.targets = std::move(targets);
    // Longest target first, so the first match in enabled is the most specific: with
    // `a=warn,a::b=debug`, `a::b::c` gets Debug.
    std::ranges::sort(f.targets, [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
    return true;
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::Off) return false;
    auto& f = filter();
    std::shared_lock lock(f.mutex);
    // A directive covers its target and whatever lies under it after `::`, so `net` matches
    // `net::http` but not `network`.
    for (const auto& d : f.targets) {
        if (target.starts_with(d.target) &&
            (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")))
            return level >= d.level;
    }
    return level >= f.default_level;
}

std::string render(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string line = fmt::format("{}: {}", target, message);
    for (const auto& field : fields) {
        if (needs_quotes(field.value)) {
            std::string quoted;
            for (char c : field.value) {
                // Inside quotes a quote or backslash gets a backslash before it, and a newline
                // becomes the two characters `\n`, so a field value cannot split the line.
                if (c == '"' || c == '\\') quoted += '\\';
                if (c == '\n') {
                    quoted += "\\n";
                    continue;
                }
                quoted += c;
            }
            line += fmt::format(" {}=\"{}\"", field.key, quoted);
        } else {
            line += fmt::format(" {}={}", field.key, field.value);
        }
    }
    return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    auto logger = spdlog::default_logger_raw();
    if (logger == nullptr) return;
    // The filter above is ours; spdlog's own level stays at trace so it never second-guesses it.
    logger->log(to_spdlog(level), "{}", render(target, message, fields));
}

}  // namespace support::log

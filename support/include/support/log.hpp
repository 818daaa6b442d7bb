#pragma once
// The program's structured log: a level, the module path as target, a short lower-case message and named fields.
// Lines go to spdlog's default logger; the application installs the daily file writer as that logger at start.
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace support::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

struct Field {
    template <class T>
    Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
    std::string_view key;
    std::string value;
};

// The filter grammar: comma-separated directives, each a level ("info") or a target prefix with a level
// ("bl_core::db=debug"); the longest matching prefix wins. Unknown directives are ignored.
// Returns false when nothing in the filter text could be understood (the filter is then left as it was).
bool set_filter(std::string_view spec);
bool enabled(Level level, std::string_view target);

// The line as written: message, then fields as key=value (values with spaces or quotes are quoted).
std::string render(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::Error, t, m, f);
}

}  // namespace support::log

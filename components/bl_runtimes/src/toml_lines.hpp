#pragma once
// Where the tables and values of a small TOML settings file stand, so that one value can be changed in place and
// every other line, comment and order stays as the user wrote it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bl_runtimes::detail {

struct TomlLayout {
    struct Table {
        std::string name;
        std::size_t body = 0;  // where the line after its header begins
    };
    struct Value {
        std::string table;               // empty before the first header
        std::string key;                 // as written, quotes and dots included
        std::size_t begin = 0, end = 0;  // the value's own bytes
    };
    std::vector<Table> tables;
    std::vector<Value> values;
};

// None when a line is not of TOML's shape: a header, a key and a value, a comment or a blank line.
std::optional<TomlLayout> toml_layout(std::string_view text);

}  // namespace bl_runtimes::detail

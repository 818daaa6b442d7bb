/*
 * A constant table in which each row joins a language's id, its display name and the executable
 * names from the arrays above it; Python alone has two, python3 before python.
 */
#include "bl_runtimes/lang.hpp"

namespace bl_runtimes {

namespace {
constexpr std::string_view node[] = {"node"};
constexpr std::string_view python[] = {"python3", "python"};
constexpr std::string_view rust[] = {"rustc"};
constexpr std::string_view go[] = {"go"};
constexpr std::string_view java[] = {"java"};
constexpr std::string_view ruby[] = {"ruby"};
constexpr std::string_view deno[] = {"deno"};
constexpr std::string_view bun[] = {"bun"};
constexpr std::string_view php[] = {"php"};
}  // namespace

// The size is part of the type: another row does not compile until it is raised.
const std::array<Lang, 9> LANGS = {{
    {"node", "Node.js", node},
    {"python", "Python", python},
    {"rust", "Rust", rust},
    {"go", "Go", go},
    {"java", "Java", java},
    {"ruby", "Ruby", ruby},
    {"deno", "Deno", deno},
    {"bun", "Bun", bun},
    {"php", "PHP", php},
}};

}  // namespace bl_runtimes

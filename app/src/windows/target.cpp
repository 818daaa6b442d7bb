#include "brimlatch_lib/windows/target.hpp"

#include <array>
#include <utility>

namespace brimlatch_lib::windows {

namespace {

constexpr std::array<std::pair<std::string_view, Target>, 17> kWords{{
    {"notes", Target::Notes},        {"note", Target::Notes},
    {"quick-note", Target::QuickNote}, {"quicknote", Target::QuickNote}, {"capture", Target::QuickNote},
    {"clipboard", Target::Clipboard}, {"clip", Target::Clipboard},
    {"ports", Target::Ports},        {"port", Target::Ports},
    {"ai", Target::Ai},              {"usage", Target::Ai},
    {"versions", Target::Versions},  {"version", Target::Versions}, {"runtimes", Target::Versions},
    {"system", Target::System},      {"sys", Target::System},
    {"main", Target::Main},
}};

}  // namespace

std::optional<Target> parse_target(std::string_view word) {
    for (const auto& [w, target] : kWords) {
        if (w == word) return target;
    }
    return std::nullopt;
}

std::string_view target_name(Target target) {
    switch (target) {
        case Target::Notes: return "Notes";
        case Target::QuickNote: return "QuickNote";
        case Target::Clipboard: return "Clipboard";
        case Target::Ports: return "Ports";
        case Target::Ai: return "Ai";
        case Target::Versions: return "Versions";
        case Target::System: return "System";
        case Target::Main: return "Main";
    }
    return {};
}

}  // namespace brimlatch_lib::windows

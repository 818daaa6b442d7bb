#pragma once
// Folders of tool files for the readers' tests: files with chosen modification times, and environment values
// that are put back at the end of a test.
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bl_ai_usage/records.hpp"

namespace fixtures {

// An entry in one line: "error=…;plan=…;asOf=…;" and then each window as id(label)=percent@reset[detail];
inline std::string render(const bl_ai_usage::ProviderUsage& u) {
    std::string s;
    if (u.error) s += "error=" + *u.error + ";";
    if (u.plan) s += "plan=" + *u.plan + ";";
    if (u.as_of) s += fmt::format("asOf={};", *u.as_of);
    for (const auto& w : u.windows) {
        s += w.id + "(" + w.label + ")";
        if (w.used_percent) s += fmt::format("={}", *w.used_percent);
        if (w.resets_at) s += fmt::format("@{}", *w.resets_at);
        if (w.detail) s += "[" + *w.detail + "]";
        s += ";";
    }
    return s;
}

// Sets (or, with nullopt, unsets) environment values for one scope and restores the old ones after it.
class ScopedEnv {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first, it->second->c_str(), 1);
            else ::unsetenv(it->first);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

inline void set_mtime(const std::filesystem::path& path, std::int64_t unix_ms) {
    auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unix_ms));
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// Writes the file, making its folders, and gives it the modification time when one is named.
inline void write(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<std::int64_t> mtime_ms = {}) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    if (mtime_ms) set_mtime(path, *mtime_ms);
}

}  // namespace fixtures

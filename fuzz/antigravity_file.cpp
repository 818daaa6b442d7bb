// An Antigravity log read from its file in pieces, as the AI usage thread reads it. Whatever the file holds, the
// entry is the one its whole text gives: a marker, a time or a character cut between two pieces reads as it does
// whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "bl_ai_usage/antigravity.hpp"

namespace {

const std::filesystem::path& log_folder() {
    static const std::filesystem::path folder = [] {
        std::string name = (std::filesystem::temp_directory_path() / "bl-fuzz-antigravity-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(log_folder(), ec);
        });
        return std::filesystem::path(name);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream log(log_folder() / "cli-2025-06-12.log", std::ios::binary | std::ios::trunc);
        log.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!log) std::abort();
    }
    const auto read = bl_ai_usage::antigravity::Antigravity().fetch(log_folder());
    const auto whole = bl_ai_usage::antigravity::read_log(text, 2025);
    if (whole ? read != *whole : read.error != "no_percent") std::abort();
    return 0;
}

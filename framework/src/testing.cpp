#include "framework/testing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace framework::testing {

void ensure_display() {
    const char* marker = std::getenv("BL_TEST_DISPLAY");
    if (marker != nullptr && std::string(marker) == "1") return;
    const char* source = std::getenv("BL_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/scripts/with-xvfb";

    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t start = 0; start < raw.size();) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        words.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::vector<char*> argv{script.data(), self.data()};
    for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
    argv.push_back(nullptr);

    setenv("BL_TEST_DISPLAY", "1", 1);
    std::fflush(nullptr);
    execv(script.c_str(), argv.data());
    std::perror("with-xvfb");
    std::_Exit(1);
}

}  // namespace framework::testing

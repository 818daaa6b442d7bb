#include "support/testing/rerun.hpp"

#include <cstdio>
#include <cstdlib>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace support::testing {

void rerun_under(const std::string& marker, std::vector<std::string> wrapper) {
    const char* set = std::getenv(marker.c_str());
    if (set != nullptr && std::string(set) == "1") return;
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", wrapper.front().c_str(), why.c_str());
        std::_Exit(1);
    };
    auto self = fs::own_program();
    if (!self) fail(self.error().message());
    auto cmdline = fs::read_file("/proc/self/cmdline", std::size_t{1} << 20);
    if (!cmdline) fail(cmdline.error().message());
    // The words are NUL-terminated; the first is the program as it was started, replaced by its real path.
    std::vector<std::string> argv = wrapper;
    argv.push_back(self->string());
    std::size_t start = cmdline->find('\0');
    while (start != std::string::npos && start + 1 < cmdline->size()) {
        const std::size_t end = cmdline->find('\0', start + 1);
        argv.push_back(cmdline->substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        start = end;
    }
    setenv(marker.c_str(), "1", 1);
    // The test's folders made so far belong to this run alone: the run under the wrapper makes its own.
    TempDir::remove_all_held();
    std::fflush(nullptr);
    fail(process::exec(wrapper.front(), std::move(argv)).message());
}

}  // namespace support::testing

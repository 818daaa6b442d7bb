#include "support/testing/as_root.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/fs.hpp"
#include "support/process.hpp"

namespace support::testing {

namespace {

constexpr const char* kMarker = "BL_TEST_AS_ROOT";

// The temporary folder the program started with, before a fixture pointed TMPDIR into a private folder of its
// own, which the other users of the namespace could not pass through.
const std::string started_tmp = [] {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}();

std::string last_line(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto at = text.rfind('\n');
    return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

}  // namespace

AsRoot as_root(RootNeeds needs) {
    const char* inside = std::getenv(kMarker);
    if (inside != nullptr && std::string_view(inside) == "1") return {.here = true};
    const bool root = ::geteuid() == 0;
    if (root && !needs.own_mounts) return {.here = true};

    std::vector<std::string> wrapper;
    if (!root) {
        wrapper = {"--user", "--map-root-user"};
        if (needs.other_users) wrapper.push_back("--map-auto");
    }
    if (needs.own_mounts) wrapper.push_back("--mount");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    auto self = fs::own_program();
    if (!self) return {.skipped = "cannot find this test program: " + self.error().message()};
    process::Options o{.program = "unshare", .args = wrapper, .env = {{kMarker, "1"}, {"TMPDIR", started_tmp}}};
    o.args.push_back(self->string());
    o.args.push_back("--gtest_filter=" + name);
    std::string how = "unshare";
    for (const auto& word : wrapper) how += " " + word;

    auto ran = process::capture(std::move(o));
    if (!ran) return {.skipped = "needs root, and " + how + " cannot start: " + ran.error().message()};
    // The test's own run prints its name; a namespace that could not be made (no newuidmap, no range in
    // /etc/subuid, user namespaces turned off) never got that far.
    if (ran->out.find("[ RUN      ] " + name) == std::string::npos)
        return {.skipped = "needs root, and " + how + " failed: " + last_line(ran->err)};
    if (const auto at = ran->out.find("[  SKIPPED ] " + name); at != std::string::npos) {
        // The reason sits on the line before the verdict.
        return {.skipped = "as root in a namespace: " + last_line(std::string_view(ran->out).substr(0, at))};
    }
    std::printf("ran as root under %s\n", how.c_str());
    if (!ran->exit.success()) ADD_FAILURE() << "as root under " << how << ":\n" << ran->out << ran->err;
    return {};
}

}  // namespace support::testing

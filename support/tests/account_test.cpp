#include "support/account.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The shell field of this user's entry as getent prints it, the oracle the lookup is checked against.
std::string getent_shell() {
    std::string command = "getent passwd " + std::to_string(::getuid());
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    std::string line;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) line += buffer;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    auto colon = line.rfind(':');
    return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

}  // namespace

// Threads that look up at the same moment each get the whole entry, not a neighbour's half-written one.
TEST(LoginShell, TheEntryOfThisUserFromEveryThread) {
    const std::string expect = getent_shell();
    ASSERT_FALSE(expect.empty()) << "this user has an account entry with a shell";
    std::vector<std::string> seen(8, expect);  // each thread's first wrong answer replaces its entry
    {
        std::vector<std::jthread> threads;
        for (auto& s : seen)
            threads.emplace_back([&s, &expect] {
                for (int i = 0; i < 200; ++i) {
                    auto shell = support::account::login_shell();
                    if (shell != expect && s == expect) s = shell.value_or("none");
                }
            });
    }
    for (const auto& s : seen) EXPECT_EQ(s, expect);
}

/*
 * Checks which tools collect() reports for a given home folder, and that Claude's usage is
 * requested only when it is allowed and a login is present. Each case builds a temporary home,
 * points the environment at it and counts the requests reaching a local test server.
 */
#include "bl_ai_usage/collect.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "usage_server.hpp"

using namespace bl_ai_usage;

namespace {

// A "+" marks a provider that came with windows. Codex and Antigravity appear without one here,
// because their folders exist but hold no usage data.
std::string providers(const std::vector<ProviderUsage>& list) {
    std::string s;
    for (const auto& p : list) s += p.provider + (p.windows.empty() ? "" : "+") + " ";
    return s;
}

}  // namespace

TEST(Collect, WhichToolsAreThere) {
    fixtures::UsageServer server;
    struct Case {
        const char* name;
        bool claude_login, codex_sessions, antigravity_folder, codex_home_elsewhere, allow_claude;
        std::string expect;
    };
    const Case cases[] = {
        {"nothing installed", false, false, false, false, true, ""},
        {"everything, Claude asked", true, true, true, false, true, "claude+ codex antigravity "},
        {"Claude there but not asked", true, true, true, false, false, "codex antigravity "},
        {"CODEX_HOME without sessions hides Codex", true, true, true, true, true, "claude+ antigravity "},
        {"only Codex", false, true, false, false, true, "codex "},
    };
    for (const auto& c : cases) {
        support::TempDir home;
        fixtures::ScopedEnv env;
        env.set("HOME", home.path().string());
        // A value from the developer's own environment would lead the reader out of the temporary
        // home.
        env.set("CLAUDE_CONFIG_DIR", std::nullopt);
        env.set("CODEX_HOME", c.codex_home_elsewhere ? std::optional((home / "other").string()) : std::nullopt);
        std::filesystem::create_directories(home / "other");
        if (c.claude_login)
            fixtures::write(home / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
        if (c.codex_sessions) std::filesystem::create_directories(home / ".codex/sessions");
        if (c.antigravity_folder) std::filesystem::create_directories(home / ".gemini/antigravity-cli");

        // The server is shared by all cases, so only the difference in its count belongs to this
        // one.
        int before = server.requests();
        EXPECT_EQ(providers(collect(c.allow_claude, false, server.reader())), c.expect) << c.name;
        EXPECT_EQ(server.requests() - before, c.expect.starts_with("claude") ? 1 : 0) << c.name;
        // A login alone puts Claude on this list, even in the case where asking it is not allowed.
        EXPECT_EQ(live_providers(false),
                  c.claude_login ? std::vector<std::string>{"claude"} : std::vector<std::string>{})
            << c.name;
    }
}

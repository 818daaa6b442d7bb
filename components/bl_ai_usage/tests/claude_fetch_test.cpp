/*
 * Tests how the Claude login is found and how a usage reading is fetched with it. Login files go
 * into temporary folders, and the reader is pointed at a refused address, a raw local server with
 * a canned reply, or a local HTTPS server. Failures are expected as texts in the reading's error
 * field, not as exceptions. Environment variables belong to the whole process, so the tests that
 * set them restore or clear them at the end.
 */
#include "bl_ai_usage/claude.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "bl_core/clock.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/raw_http_server.hpp"
#include "support/testing/serving.hpp"

using namespace bl_ai_usage;
using support::testing::RawHttpServer;

namespace {

// The temporary stream closes at the end of the statement, so the text is written out before a
// reader opens the file.
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

// extra lands inside the claudeAiOauth object after its last field, so it has to begin with a
// comma.
std::string login(std::string_view extra = "") {
    return std::string(R"({"claudeAiOauth":{"accessToken":"tok-123","subscriptionType":"max")") + std::string(extra) +
           "}}";
}

// Content-Length is taken from the body, so a changed body cannot leave the client waiting for
// more.
std::string http(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace

TEST(ClaudeConfig, DirectoryChoice) {
    // Copied into a string, because setenv may invalidate what getenv pointed to.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("CLAUDE_CONFIG_DIR", "", 1);
    // Set but empty still counts as set: the result is an empty path, not the home folder.
    EXPECT_EQ(claude::config_dir(), std::filesystem::path(""));
    unsetenv("CLAUDE_CONFIG_DIR");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(claude::config_dir(), std::filesystem::path("/home/u/.claude"));
    setenv("HOME", "", 1);
    // An empty HOME gives no folder, rather than a path relative to the working directory.
    EXPECT_EQ(claude::config_dir(), std::nullopt);
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(ClaudeDetect, OnlyAnExistingLoginFile) {
    support::TempDir dir;
    setenv("CLAUDE_CONFIG_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(claude::Claude().detect(false), std::nullopt);
    write(dir / ".credentials.json", login());
    // The login file is taken even when the Keychain is allowed.
    EXPECT_EQ(claude::Claude().detect(true), dir / ".credentials.json");
    unsetenv("CLAUDE_CONFIG_DIR");
}

TEST(ClaudeFetch, LoginFileProblems) {
    support::TempDir dir;
    auto file = dir / ".credentials.json";
    // One millisecond ago, which is enough to count as expired; expiresAt is in Unix milliseconds.
    const std::string past = std::to_string(bl_core::now_ms() - 1);
    struct Case {
        std::optional<std::string> text;
        std::string error;
        std::optional<std::string> plan;
    };
    const Case cases[] = {
        {std::nullopt, "cannot read Claude login: No such file or directory", std::nullopt},
        {"{not json", "Claude login file is not valid JSON", std::nullopt},
        {R"({"other":{}})", "not logged in to Claude Code with a subscription", std::nullopt},
        {R"([1])", "not logged in to Claude Code with a subscription", std::nullopt},
        {R"({"claudeAiOauth":{"subscriptionType":"pro"}})", "no access token in Claude login", "Pro"},
        {R"({"claudeAiOauth":{"accessToken":5}})", "no access token in Claude login", std::nullopt},
        {login(",\"expiresAt\":" + past), "login_expired", "Max"},
        {R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":""}})", "offline", ""},
        // Read as text before it is read as JSON.
        {"{\"claudeAiOauth\":{\"accessToken\":\"t\",\"subscriptionType\":\"m\xFFx\"}}",
         "cannot read Claude login: stream did not contain valid UTF-8", std::nullopt},
        {"\xEF\xBB\xBF" + login(), "Claude login file is not valid JSON", std::nullopt},
        // The first character is upper-cased, whatever its length in bytes.
        {R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":"\u00fcmax"}})", "offline", "\u00dcmax"},
        {R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":"\u00dfx"}})", "offline", "SSx"},
        {R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":"\u00e9quipe \u00e9"}})", "offline",
         "\u00c9quipe \u00e9"},
        {login(",\"expiresAt\":1.5"), "offline", "Max"},
        {login(",\"expiresAt\":99999999999999999999"), "offline", "Max"},
    };
    // Nothing listens at this address: a reading that gets as far as the request ends "offline".
    claude::Claude reader({support::testing::refused_url(), std::nullopt});
    for (const auto& c : cases) {
        // Removed first, so that a case without text does not find the file of the case before.
        std::filesystem::remove(file);
        if (c.text) write(file, *c.text);
        auto usage = reader.fetch(file);
        EXPECT_EQ(usage.error, c.error) << c.text.value_or("(none)");
        EXPECT_EQ(usage.plan, c.plan) << c.text.value_or("(none)");
        EXPECT_TRUE(usage.windows.empty());
        EXPECT_EQ(usage.provider, "claude");
        EXPECT_EQ(usage.source, "live");
    }
}

// What another program can put at the login's name: a pipe nobody writes to must not hold the reader, and a
// device or a huge file must not fill the memory; each is the reading error, at once.
TEST(ClaudeFetch, WhatIsNoSmallRegularFileAtTheLoginPathIsARefusedRead) {
    support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    std::ofstream(dir / "huge") << "{";
    // Makes the file 2 MiB (2097152 bytes) without writing that much; the added part reads as
    // zeros.
    std::filesystem::resize_file(dir / "huge", std::uintmax_t{2} << 20);
    struct Case {
        std::string name, error;
    };
    const Case cases[] = {
        {"pipe", "cannot read Claude login: No such device or address"},
        {"zero", "cannot read Claude login: No such device or address"},
        {"huge", "cannot read Claude login: File too large"},
    };
    claude::Claude reader({support::testing::refused_url(), std::nullopt});
    for (const auto& c : cases) {
        ProviderUsage usage;
        EXPECT_NO_THROW(usage = reader.fetch(dir / c.name)) << c.name;
        EXPECT_EQ(usage.error, c.error) << c.name;
    }
}

// A folder that stands where the login file should be is a reading error, not a throw.
TEST(ClaudeFetch, FolderAtTheLoginPathIsAnErrorNotAThrow) {
    support::TempDir dir;
    const auto file = dir / ".credentials.json";
    std::filesystem::create_directory(file);
    claude::Claude reader({support::testing::refused_url(), std::nullopt});
    ProviderUsage usage;
    EXPECT_NO_THROW(usage = reader.fetch(file));
    EXPECT_EQ(usage.error, "cannot read Claude login: Is a directory");
    EXPECT_TRUE(usage.windows.empty());
}

TEST(ClaudeFetch, RequestHeadersInOrder) {
    support::TempDir dir;
    write(dir / "login.json", login());
    auto server = RawHttpServer::tcp(
        http(200, R"({"five_hour":{"utilization":25,"resets_at":"2025-06-12T10:00:00Z"}})"));
    // Taken before the fetch, so a time stamped during it cannot be smaller.
    auto before = bl_core::now_ms();
    auto usage = claude::Claude({server->url(), std::nullopt}).fetch(dir / "login.json");
    auto request = server->last_request();
    EXPECT_TRUE(request.starts_with("GET /api/oauth/usage HTTP/1.1\r\n")) << request;
    // Each search includes the line breaks on both sides, so it matches a whole header line and
    // not a part of one.
    auto auth = request.find("\r\nAuthorization: Bearer tok-123\r\n");
    auto beta = request.find("\r\nanthropic-beta: oauth-2025-04-20\r\n");
    auto agent = request.find("\r\nUser-Agent: brimlatch/0.9.0\r\n");
    // Presence is checked before order: a missing header gives npos, the largest value, so without
    // its User-Agent the request would still pass the last comparison.
    ASSERT_NE(auth, std::string::npos) << request;
    ASSERT_NE(beta, std::string::npos) << request;
    ASSERT_NE(agent, std::string::npos) << request;
    EXPECT_LT(auth, beta);
    EXPECT_LT(beta, agent);
    EXPECT_EQ(usage.error, std::nullopt);
    ASSERT_EQ(usage.windows.size(), 1u);
    EXPECT_EQ(usage.windows[0].used_percent, 25.0);
    EXPECT_GE(*usage.as_of, before);
}

TEST(ClaudeFetch, StatusesToErrors) {
    support::TempDir dir;
    write(dir / "login.json", login());
    struct Case {
        std::string reply;
        std::string error;
    };
    // A 302 is not counted as a failed status: its empty body ends in the same error as the HTML
    // sent with 200. A reply that is not HTTP at all counts as no connection.
    const Case cases[] = {
        {http(401, "{}"), "login_expired"},
        {http(429, "{}"), "rate_limited"},
        {http(403, "{}"), "usage request failed (HTTP 403)"},
        {http(500, "oops"), "usage request failed (HTTP 500)"},
        {http(302, ""), "unexpected usage response: "},
        {http(200, "<html>"), "unexpected usage response: "},
        {"garbage\r\n\r\n", "offline"},
    };
    for (const auto& c : cases) {
        auto server = RawHttpServer::tcp(c.reply);
        auto usage = claude::Claude({server->url(), std::nullopt}).fetch(dir / "login.json");
        ASSERT_TRUE(usage.error) << c.reply;
        EXPECT_TRUE(usage.error->starts_with(c.error)) << *usage.error;
        EXPECT_TRUE(usage.windows.empty());
        // The token never reaches an error text.
        EXPECT_EQ(usage.error->find("tok-123"), std::string::npos);
    }
}

TEST(ClaudeFetch, HttpsWithTheTestsOwnCertificate) {
    support::TempDir dir;
    // -nodes leaves the key without a password, so the server can load it. The subjectAltName
    // carries the address, which the client compares with the host in the URL.
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    server.Get("/api/oauth/usage", [](const httplib::Request& req, httplib::Response& res) {
        // A wrong token is answered with 401, so the reading without an error also shows that the
        // token arrived.
        if (req.get_header_value("Authorization") != "Bearer tok-123") res.status = 401;
        else res.set_content(R"({"seven_day":{"utilization":50}})", "application/json");
    });
    // Declared after server, so it is destroyed first.
    support::testing::Serving serving(server);
    write(dir / "login.json", login());
    const std::string base = serving.url("", "https");
    // Two readers ask the same server: its self-signed certificate is accepted only by the one
    // that was given it.
    auto trusted = claude::Claude({base, dir / "cert.pem"}).fetch(dir / "login.json");
    auto untrusted = claude::Claude({base, std::nullopt}).fetch(dir / "login.json");
    EXPECT_EQ(trusted.error, std::nullopt);
    ASSERT_EQ(trusted.windows.size(), 1u);
    // The reply's seven_day field becomes the window with the id "weekly".
    EXPECT_EQ(trusted.windows[0].id, "weekly");
    EXPECT_EQ(untrusted.error, "offline");
}

#pragma once
// Claude Code's usage limits, asked live from its usage endpoint with the login Claude Code stored itself.
// The token goes only into the request's Authorization header: it is never logged, stored or shown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_ai_usage/records.hpp"

namespace bl_ai_usage {

// Unix milliseconds of an RFC 3339 date-time; nothing for a malformed text or one out of range.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

namespace claude {

// CLAUDE_CONFIG_DIR as given (even empty), else $HOME/.claude (or $USERPROFILE/.claude); none without a home.
std::optional<std::filesystem::path> config_dir();

// The windows of one usage reply.
std::vector<UsageWindow> parse(const support::json::Json& reply);

// What Claude Code's login file holds for the reader.
struct Login {
    std::optional<std::string> plan;  // "subscriptionType" with its first letter in upper case
    std::string access_token;
    std::optional<std::int64_t> expires_at;  // Unix milliseconds, when given as a 64-bit integer
};
// Why a login file gives no request, with the plan when it was read before the failure.
struct LoginFailure {
    std::optional<std::string> plan;
    std::string error;
};
// Reads the text of the login file.
std::expected<Login, LoginFailure> read_login(std::string_view text);

struct Endpoint {
    std::string base_url = "https://api.anthropic.com";
    std::optional<std::filesystem::path> ca_file;  // tests trust their own certificate through this
};

class Claude {
public:
    explicit Claude(Endpoint endpoint = {}) : endpoint_(std::move(endpoint)) {}

    // The login file, when it exists. The keychain option has no meaning on Linux.
    std::optional<std::filesystem::path> detect(bool use_keychain) const;
    // One reading; every failure is the entry's error, never an exception.
    ProviderUsage fetch(const std::filesystem::path& login_file) const;

private:
    Endpoint endpoint_;
};

}  // namespace claude
}  // namespace bl_ai_usage

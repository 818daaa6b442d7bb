#pragma once
// The state the AI tab, the tray ring and the settings share: the merged readings with the ring's choice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_ai_usage/records.hpp"
#include "bl_core/settings.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"

namespace bl_ai_usage {

// A usage window picked for the tray ring.
struct RingChoice {
    std::string provider;  // a provider id
    std::string window;    // a window id

    support::json::Json to_json() const;
    // An object with both keys (others ignored) or the array [provider, window].
    static support::Outcome<RingChoice> from_json(const support::json::Json& j);
    // The same from JSON text, where an object that names a key twice is refused as well.
    static support::Outcome<RingChoice> parse(std::string_view text);
    bool operator==(const RingChoice&) const = default;
};

struct UsageSnapshot {
    std::vector<ProviderUsage> providers;    // live providers first
    std::optional<std::int64_t> updated_at;  // end of the last refresh; none before the first
    std::optional<double> headline;          // the percentage the ring shows
    std::optional<RingChoice> ring_shows;    // the window behind the headline
    std::optional<RingChoice> ring;          // the user's choice; none is automatic
    bool tray_enabled = true;
    // True while the option is on; none while it is off, except that switching it off shows false until the
    // next refresh.
    std::optional<bool> claude_keychain;

    support::json::Json to_json() const;
};

}  // namespace bl_ai_usage

template <>
struct support::json::Codec<bl_ai_usage::RingChoice> {
    static support::Outcome<bl_ai_usage::RingChoice> decode(const support::json::Json& j) {
        return bl_ai_usage::RingChoice::from_json(j);
    }
    static support::json::Json encode(const bl_ai_usage::RingChoice& v) { return v.to_json(); }
};

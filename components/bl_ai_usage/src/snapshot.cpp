/*
 * Converts the ring choice and the whole usage snapshot to JSON, and reads a ring choice back.
 * Reading reports bad input as an error text, and parse goes through from_json once the text
 * itself is valid JSON.
 */
#include "bl_ai_usage/snapshot.hpp"

#include <fmt/format.h>

namespace bl_ai_usage {

using support::json::Json;
using support::json::or_null;

Json RingChoice::to_json() const {
    Json j;
    j["provider"] = provider;
    j["window"] = window;
    return j;
}

support::Outcome<RingChoice> RingChoice::from_json(const Json& j) {
    // Both accepted shapes, an object with two named fields and an array of two, only set these
    // pointers, so the string checks below are shared. They point into j, which is not copied.
    const Json* provider = nullptr;
    const Json* window = nullptr;
    if (j.is_object()) {
        auto p = support::json::field(j, "provider");
        if (!p) return std::unexpected(p.error());
        auto w = support::json::field(j, "window");
        if (!w) return std::unexpected(w.error());
        provider = *p;
        window = *w;
    } else if (j.is_array()) {
        // ["claude", "five_hour"] is accepted; a third element is an error, not ignored.
        if (j.size() != 2)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct RingChoice with 2 elements", j.size()));
        provider = &j[0];
        window = &j[1];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct RingChoice", j.type_name()));
    }
    auto p = support::json::read_string(*provider);
    if (!p) return std::unexpected(p.error());
    auto w = support::json::read_string(*window);
    if (!w) return std::unexpected(w.error());
    return RingChoice{std::move(*p), std::move(*w)};
}

support::Outcome<RingChoice> RingChoice::parse(std::string_view text) {
    auto j = support::json::parse_unique(text);
    if (!j) return std::unexpected(j.error());
    return from_json(*j);
}

Json UsageSnapshot::to_json() const {
    // An unset choice becomes null, so both keys are written either way.
    auto choice = [](const std::optional<RingChoice>& c) { return c ? c->to_json() : Json(nullptr); };
    Json j;
    j["providers"] = Json::array();
    for (const auto& p : providers) j["providers"].push_back(p.to_json());
    j["updatedAt"] = or_null(updated_at);
    j["headline"] = or_null(headline);
    j["ringShows"] = choice(ring_shows);
    j["ring"] = choice(ring);
    j["trayEnabled"] = tray_enabled;
    j["claudeKeychain"] = or_null(claude_keychain);
    return j;
}

}  // namespace bl_ai_usage

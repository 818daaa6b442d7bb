/*
 * Turns the text of a release manifest into a ReleaseManifest and decides whether one version is
 * later than another. read_manifest insists on a `version` text and a `platforms` object, and
 * hands each platform entry to a helper that yields a package or nothing. is_newer splits both
 * versions into numbers and compares those. Both return failures as an error text and keep no
 * state between calls.
 */
#include "framework/update_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/log.hpp"

namespace framework {

namespace {

// "1.10.2" gives {1, 10, 2}. One bad part fails the whole text: "v1.2", "1..2", "1.2-beta" and a
// part too large for 64 bits all give nullopt.
std::optional<std::vector<std::uint64_t>> dotted(std::string_view text) {
    std::vector<std::uint64_t> parts;
    while (true) {
        std::size_t end = text.find('.');
        std::string_view part = text.substr(0, end);
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        parts.push_back(n);
        // Has to come before remove_prefix: npos + 1 wraps to 0, so the last part would be read
        // again without end.
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

std::optional<ReleasePackage> package(const support::json::Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto url = entry.find("url");
    auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string())
        return std::nullopt;
    return ReleasePackage{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

support::Outcome<ReleaseManifest> read_manifest(std::string_view text) {
    auto json = support::json::parse(text);
    if (!json) {
        support::log::debug("framework::updater", "the release manifest does not read", {{"error", json.error()}});
        return std::unexpected(std::string("the update server sent a page that is not a release manifest"));
    }
    if (!json->is_object()) return std::unexpected(std::string("the release JSON is not an object"));
    ReleaseManifest m;
    auto version = json->find("version");
    if (version == json->end() || !version->is_string())
        return std::unexpected(std::string("the release JSON has no `version` text"));
    m.version = version->get<std::string>();
    for (auto [key, out] : {std::pair{"notes", &m.notes}, std::pair{"pub_date", &m.date}}) {
        auto it = json->find(key);
        if (it == json->end() || it->is_null()) continue;
        if (!it->is_string()) return std::unexpected(fmt::format("the release JSON's `{}` is not a text", key));
        *out = it->get<std::string>();
    }
    auto platforms = json->find("platforms");
    if (platforms == json->end() || !platforms->is_object())
        return std::unexpected(std::string("the release JSON has no `platforms` object"));
    // An entry without its url or signature is kept as an empty optional, so another platform's
    // bad entry does not reject the manifest.
    for (const auto& [key, entry] : platforms->items()) m.platforms[key] = package(entry);
    return m;
}

support::Outcome<bool> is_newer(std::string_view version, std::string_view current) {
    auto a = dotted(version);
    if (!a) return std::unexpected(fmt::format("the version `{}` is not dotted numbers", version));
    auto b = dotted(current);
    if (!b) return std::unexpected(fmt::format("the version `{}` is not dotted numbers", current));
    // Missing parts count as 0, so 1.2 and 1.2.0 are equal and neither is newer; 1.10 beats 1.9
    // because numbers are compared, not text.
    a->resize(std::max(a->size(), b->size()));
    b->resize(a->size());
    return *a > *b;
}

}  // namespace framework

/*
 * Builds the object keys used in the store and reads keys from listings back into their parts. The
 * constructor reduces the user's prefix to a root, and every key and folder starts with that root.
 * The parsers skip foreign objects by returning nothing, so a listing may hold other things.
 */
#include "bl_sync/layout.hpp"

#include <charconv>

#include <fmt/format.h>

#include "bl_notes/images.hpp"

namespace bl_sync::engine {

namespace {

constexpr std::string_view white = " \t\n\r\f\v";

// The standard unsigned decimal parse: digits with an optional leading "+", and no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // std::from_chars takes no plus sign, so one is dropped first: "+5" gives 5, while "++5" and a
    // lone "+" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first non-digit, so "12a" is caught only by the end check.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Blanks go first, then slashes: " /backup/ " gives "backup/v1/", and "/" gives "v1/".
Layout::Layout(std::string_view prefix) {
    auto first = prefix.find_first_not_of(white);
    prefix = first == std::string_view::npos ? std::string_view() : prefix.substr(first);
    // For an empty prefix find_last_not_of returns npos, and adding 1 wraps to 0, which keeps the
    // text empty.
    prefix = prefix.substr(0, prefix.find_last_not_of(white) + 1);
    while (prefix.starts_with('/')) prefix.remove_prefix(1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    root_ = prefix.empty() ? std::string("v1/") : fmt::format("{}/v1/", prefix);
}

std::string Layout::keyring() const { return root_ + "keyring.json"; }
std::string Layout::logs() const { return root_ + "log/"; }
std::string Layout::log_folder(std::string_view device) const { return fmt::format("{}log/{}/", root_, device); }
// Twenty digits fit the largest 64-bit number, so keys of one device sort as text in numeric
// order. The folder part must stay equal to logs(), which parse_log_key strips.
std::string Layout::log_key(std::string_view device, std::uint64_t seq) const {
    return fmt::format("{}log/{}/{:020}.bin", root_, device, seq);
}
std::string Layout::devices() const { return root_ + "devices/"; }
std::string Layout::device_key(std::string_view device) const { return fmt::format("{}devices/{}.bin", root_, device); }
std::string Layout::snapshots() const { return root_ + "snapshots/"; }
std::string Layout::snapshot_key(std::string_view clock_text) const {
    return fmt::format("{}snapshots/{}.bin", root_, clock_text);
}
std::string Layout::blobs() const { return root_ + "blobs/"; }
std::string Layout::blob_key(std::string_view hash) const { return fmt::format("{}blobs/{}.bin", root_, hash); }

// Reverses log_key: under the root "v1/", "v1/log/abc/00000000000000000007.bin" gives "abc" and 7.
// Padding is not required, and a further slash makes the number fail to parse.
std::optional<std::pair<std::string, std::uint64_t>> Layout::parse_log_key(std::string_view key) const {
    const std::string folder = logs();
    if (!key.starts_with(folder)) return std::nullopt;
    key.remove_prefix(folder.size());
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view rest = key.substr(slash + 1);
    if (!rest.ends_with(".bin")) return std::nullopt;
    rest.remove_suffix(4);
    auto seq = parse_u64(rest);
    if (!seq) return std::nullopt;
    return std::pair(std::string(key.substr(0, slash)), *seq);
}

std::optional<std::string> Layout::parse_blob_key(std::string_view key) const {
    const std::string folder = blobs();
    if (!key.starts_with(folder) || !key.ends_with(".bin")) return std::nullopt;
    key.remove_prefix(folder.size());
    // The folder ends in a slash and the suffix has none, so the two cannot overlap and four
    // characters are left to remove.
    key.remove_suffix(4);
    if (!bl_notes::images::is_hash(key)) return std::nullopt;
    return std::string(key);
}

// Ids come out in listing order; keys that do not fit are skipped without failing the whole list.
std::vector<std::string> Layout::device_ids(std::span<const transport::ObjectInfo> listing) const {
    const std::string folder = devices();
    std::vector<std::string> out;
    for (const auto& object : listing) {
        std::string_view key = object.key;
        if (!key.starts_with(folder) || !key.ends_with(".bin") || key.size() < folder.size() + 4) continue;
        key.remove_prefix(folder.size());
        key.remove_suffix(4);
        // Such an id could not name a log folder of its own: its batches would be read as another device's.
        if (key.empty() || key.find('/') != std::string_view::npos) continue;
        out.emplace_back(key);
    }
    return out;
}

}  // namespace bl_sync::engine

// Searching the history: short queries scan the newest entries, longer ones go through the trigram index.
#include <algorithm>

#include <fmt/format.h>

#include "bl_clipboard/store.hpp"
#include "rows.hpp"
#include "support/text.hpp"

namespace bl_clipboard {

using bl_core::Stmt;
using namespace detail;

namespace {

constexpr std::size_t short_scan_rows = 500;
// A phrase is judged by this many of its first matches, and is sparse when they promise fewer than this many
// times the limit over the whole history.
constexpr std::size_t sparse_sample = 16;
constexpr std::int64_t sparse_total = 4;
// Phrases of up to this many characters (two trigrams) skip that judgement: the trigram index gives their matches
// in descending id about as fast as in ascending, however few there are, so the probe would only add its own cost.
constexpr std::size_t unjudged_chars = 4;

using support::text::trim;

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A long phrase's first matches in ascending id, a read that costs a fraction of the descending one a walk needs.
// Fewer than the sample are all there are; a full sample tells how thinly the matches lie over the history.
struct FirstMatches {
    std::vector<std::int64_t> ids;
    bool sparse = false;  // likely few enough over the whole history for all of them to be read and sorted

    bool all_read() const { return ids.size() < sparse_sample; }
};

Result<FirstMatches> first_matches(bl_core::Conn& conn, std::string_view pattern, std::uint32_t limit) {
    auto first = Stmt::cached(conn,
                              "SELECT rowid, (SELECT max(id) FROM clip_entries) FROM clip_fts "
                              "WHERE clip_fts MATCH ?1 ORDER BY rowid LIMIT ?2");
    if (!first) return std::unexpected(Error::db(first.error()));
    first->bind(1, pattern).bind(2, static_cast<std::int64_t>(sparse_sample));
    FirstMatches out;
    std::int64_t newest_id = 0;
    for (;;) {
        auto row = first->step();
        if (!row) return std::unexpected(Error::db(row.error()));
        if (!*row) break;
        out.ids.push_back(first->int64(0));
        newest_id = first->int64(1);
    }
    if (out.ids.size() == sparse_sample) {
        // The matches expected over the whole history at the density of the first ones.
        const std::int64_t span = out.ids.back() - out.ids.front() + 1;
        const std::int64_t sample = static_cast<std::int64_t>(sparse_sample);
        out.sparse = sample * (newest_id - out.ids.front() + 1) <= sparse_total * std::int64_t{limit} * span;
    }
    return out;
}

// The newest matches of a sparse phrase: every match is read in ascending id and only their sort keys are sorted,
// which costs less than walking the recency index between them.
Result<std::vector<ClipEntry>> sorted_matches(bl_core::Conn& conn, std::string_view pattern,
                                              std::optional<std::string_view> kind, std::uint32_t limit) {
    static const std::string sql = fmt::format(
        "SELECT {0} FROM clip_entries WHERE id IN ("
        "SELECT id FROM clip_entries "
        "WHERE id IN (SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?1) "
        "AND (?2 IS NULL OR kind = ?2) "
        "ORDER BY pinned DESC, last_copied_at DESC, id LIMIT ?3) "
        "ORDER BY pinned DESC, last_copied_at DESC, id",
        entry_columns);
    auto all = Stmt::cached(conn, sql);
    if (!all) return std::unexpected(Error::db(all.error()));
    all->bind(1, pattern).bind(2, kind).bind(3, std::int64_t{limit});
    return collect(*all);
}

// A row's place in the clip_recent order, which ties in copy time go to the older id.
struct RecentKey {
    std::int64_t pinned = 0, last_copied_at = 0, id = 0;

    bool operator<(const RecentKey& other) const {
        if (pinned != other.pinned) return pinned > other.pinned;
        if (last_copied_at != other.last_copied_at) return last_copied_at > other.last_copied_at;
        return id < other.id;
    }
};

// The newest matches of an FTS5 phrase of `chars` characters, in the clip_recent order. A long phrase whose first
// matches in ascending id are all there are, or lie thinly, is read whole. Otherwise the `limit` matches of the highest ids are read with their
// rows in one pass, as the trigram index gives them; recency follows the id but for re-copied and pinned entries,
// so they are nearly always the answer. Only an older match that ranks before the last of them can
// displace one, and those are looked for in the cheaper of two places: the recency index above that last one, or
// the older matches themselves when the phrase is spread so thinly that they are fewer.
Result<std::vector<ClipEntry>> newest_matches(bl_core::Conn& conn, std::string_view pattern, std::size_t chars,
                                              std::optional<std::string_view> kind, std::uint32_t limit) {
    if (limit == 0) return std::vector<ClipEntry>{};
    std::optional<FirstMatches> first;
    if (chars > unjudged_chars) {
        auto judged = first_matches(conn, pattern, limit);
        if (!judged) return std::unexpected(judged.error());
        if (judged->sparse) return sorted_matches(conn, pattern, kind, limit);
        first = std::move(*judged);
    }
    const bool all_read = first && first->all_read();
    // Each statement's text is made once, as everywhere here: a search takes well under a millisecond.
    static const std::string by_id = fmt::format(
        "SELECT {0}, 0 FROM clip_entries WHERE id = ?1 AND (?2 IS NULL OR kind = ?2)", entry_columns);
    static const std::string by_index = fmt::format(
        "SELECT {0}, (SELECT max(id) FROM clip_entries) "
        "FROM clip_fts JOIN clip_entries ON clip_entries.id = clip_fts.rowid "
        "WHERE clip_fts MATCH ?1 AND (?2 IS NULL OR kind = ?2) "
        "ORDER BY clip_fts.rowid DESC LIMIT ?3",
        entry_columns);
    auto highest = Stmt::cached(conn, all_read ? by_id : by_index);
    if (!highest) return std::unexpected(Error::db(highest.error()));
    // The rows as read, and their keys, which are sorted instead of the rows.
    std::vector<ClipEntry> found;
    std::vector<std::pair<RecentKey, std::size_t>> keys;
    found.reserve(limit);
    keys.reserve(limit);
    auto take = [&](const Stmt& row) {
        const ClipEntry& entry = found.emplace_back(entry_from_row(row));
        keys.emplace_back(RecentKey{row.int64(pinned_column), entry.last_copied_at, entry.id}, found.size() - 1);
    };
    std::int64_t newest_id = 0;
    auto read = [&]() -> Result<void> {
        for (;;) {
            auto row = highest->step();
            if (!row) return std::unexpected(Error::db(row.error()));
            if (!*row) return {};
            take(*highest);
            newest_id = highest->int64(entry_column_count);
        }
    };
    if (all_read) {
        // Every match is among the first ones: each row is read by its id.
        for (std::int64_t id : first->ids) {
            highest->reset();
            highest->bind(1, id).bind(2, kind);
            if (auto r = read(); !r) return std::unexpected(r.error());
        }
    } else {
        highest->bind(1, pattern).bind(2, kind).bind(3, std::int64_t{limit});
        if (auto r = read(); !r) return std::unexpected(r.error());
    }
    if (!all_read && found.size() == limit) {
        auto [low, high] = std::minmax_element(found.begin(), found.end(),
                                               [](const ClipEntry& a, const ClipEntry& b) { return a.id < b.id; });
        const std::int64_t lowest = low->id;
        const RecentKey last = std::max_element(keys.begin(), keys.end())->first;
        // The rows above the lowest id, about as many as the recency index holds above the last key, against the
        // older matches, about as many as the ids below the lowest at the density of those read.
        const double above = static_cast<double>(newest_id - lowest + 1);
        const double span = static_cast<double>(high->id - lowest + 1);
        const bool walk_recent = above * span <= static_cast<double>(lowest) * limit;
        // Pinned is any value but 0 (an import keeps the old file's), in the index as it is stored.
        static const std::string in_recent = fmt::format(
            "SELECT {0} FROM clip_entries WHERE clip_entries.id IN ("
            "SELECT id FROM clip_entries INDEXED BY clip_recent WHERE pinned > ?4 AND id < ?6 "
            "UNION ALL SELECT id FROM clip_entries INDEXED BY clip_recent "
            "WHERE pinned = ?4 AND last_copied_at >= ?5 AND id < ?6) "
            "AND EXISTS (SELECT 1 FROM clip_fts WHERE clip_fts MATCH ?1 AND rowid = clip_entries.id) "
            "AND (?2 IS NULL OR kind = ?2)",
            entry_columns);
        static const std::string in_older = fmt::format(
            "SELECT {0} FROM clip_entries WHERE clip_entries.id IN ("
            "SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?1 AND rowid < ?6) "
            "AND (pinned > ?4 OR (pinned = ?4 AND last_copied_at >= ?5)) AND (?2 IS NULL OR kind = ?2)",
            entry_columns);
        auto older = Stmt::cached(conn, walk_recent ? in_recent : in_older);
        if (!older) return std::unexpected(Error::db(older.error()));
        older->bind(1, pattern).bind(2, kind).bind(4, last.pinned).bind(5, last.last_copied_at).bind(6, lowest);
        for (;;) {
            auto row = older->step();
            if (!row) return std::unexpected(Error::db(row.error()));
            if (!*row) break;
            take(*older);
        }
    }
    const std::size_t shown = std::min<std::size_t>(keys.size(), limit);
    // Read in descending id, the rows are mostly in their order already.
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(keys.begin(), keys.end(), by_key)) {
        found.resize(shown);
        return found;
    }
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(shown), keys.end(), by_key);
    std::vector<ClipEntry> out;
    out.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) out.push_back(std::move(found[keys[i].second]));
    return out;
}

}  // namespace

Result<std::vector<ClipEntry>> search(bl_core::Conn& conn, std::string_view query, std::optional<std::string_view> kind,
                                      std::uint32_t limit) {
    auto trimmed = trim(query);
    if (trimmed.empty()) return list(conn, kind, limit);
    if (const std::size_t chars = code_points(trimmed); chars > 2) {
        // One FTS5 string: every operator, star or colon in what the user typed is matched as plain text.
        std::string phrase = "\"";
        for (char c : trimmed) {
            if (c == '"') phrase += '"';
            phrase += c;
        }
        phrase += '"';
        return newest_matches(conn, phrase, chars, kind, limit);
    }
    std::string pattern = "%";
    for (char c : trimmed) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    // The newest rows of each pinned state come from the clip_recent index; the newest of those two runs
    // are the newest of the whole history, so no sort of the table by copy time is needed. Pinned is any
    // value but 0 (an import keeps the old file's), written as two ranges the index can seek.
    static const std::string sql = fmt::format(
        "SELECT {0} FROM clip_entries WHERE id IN ("
        "SELECT id FROM (SELECT id, last_copied_at FROM (SELECT id, last_copied_at FROM clip_entries "
        "WHERE pinned > 0 OR pinned < 0 ORDER BY last_copied_at DESC LIMIT {1}) "
        "UNION ALL SELECT id, last_copied_at FROM (SELECT id, last_copied_at FROM clip_entries "
        "WHERE pinned = 0 ORDER BY last_copied_at DESC LIMIT {1})) "
        "ORDER BY last_copied_at DESC LIMIT {1}) "
        "AND content LIKE ?1 ESCAPE '\\' AND (?2 IS NULL OR kind = ?2) "
        "ORDER BY pinned DESC, last_copied_at DESC LIMIT ?3",
        entry_columns, short_scan_rows);
    auto stmt = Stmt::cached(conn, sql);
    if (!stmt) return std::unexpected(Error::db(stmt.error()));
    stmt->bind(1, pattern).bind(2, kind).bind(3, static_cast<std::int64_t>(limit));
    return collect(*stmt);
}

}  // namespace bl_clipboard

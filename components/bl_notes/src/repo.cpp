#include "bl_notes/repo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "bl_core/clock.hpp"
#include "bl_core/ids.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/fts.hpp"
#include "failure.hpp"
#include "support/text.hpp"

namespace bl_notes::repo {
namespace {

using bl_core::Conn;
using bl_core::Stmt;
using bl_core::hlc::Clock;

constexpr std::string_view columns = "id, title, body, pinned, created_at, updated_at, conflict_of";

using detail::core;

using bl_core::now_ms;

struct Normalized {
    std::string title;
    std::string body;
};

Result<Normalized> normalize(std::string_view title, std::string_view body) {
    Normalized out{std::string(support::text::trim(title)), std::string(support::text::trim(body))};
    if (out.title.empty() && out.body.empty()) return std::unexpected(Error::empty());
    std::replace(out.title.begin(), out.title.end(), '\n', ' ');
    return out;
}

Note note_from_row(const Stmt& row) {
    return Note{row.text(0), row.text(1), row.text(2), row.int64(3) != 0, row.int64(4), row.int64(5), row.opt_text(6)};
}

// The row of the list from the same columns: the body is cut where the library holds it, never copied whole.
NoteRow list_row(const Stmt& row) {
    return NoteRow{row.text(0),  row.text(1),    body_start(row.text_view(2)), row.int64(3) != 0, row.int64(4),
                   row.int64(5), row.opt_text(6)};
}

Result<std::vector<NoteRow>> collect(Stmt& stmt) {
    std::vector<NoteRow> rows;
    for (;;) {
        auto more = stmt.step();
        if (!more) return core(more.error());
        if (!*more) return rows;
        rows.push_back(list_row(stmt));
    }
}

// Runs one assignment on the row together with the version stamp: base_hlc takes the previous version only when
// the row was clean (that version was pushed), so it keeps naming the first unpushed edit's starting point. The
// row is matched by id alone, tombstones included. `bind` binds the assignment's own `n` parameters.
Result<void> touch(Conn& conn, Clock& clock, std::string_view id, std::string_view assignment, int n,
                   const std::function<void(Stmt&)>& bind) {
    const std::string sql = fmt::format(
        "UPDATE notes SET {},\n"
        "    base_hlc = CASE WHEN dirty = 0 THEN hlc ELSE base_hlc END,\n"
        "    hlc = ?{}, updated_at = ?{}, dirty = 1\n"
        "    WHERE id = ?{}",
        assignment, n + 1, n + 2, n + 3);
    const std::string hlc = clock.now().text();
    auto stmt = Stmt::cached(conn, sql);
    if (!stmt) return core(stmt.error());
    bind(*stmt);
    stmt->bind(n + 1, hlc).bind(n + 2, now_ms()).bind(n + 3, id);
    auto ran = stmt->run();
    if (!ran) return core(ran.error());
    if (bl_core::changes(conn) == 0) return std::unexpected(Error::not_found(std::string(id)));
    return {};
}

}  // namespace

Result<Note> get(Conn& conn, std::string_view id) {
    auto stmt = Stmt::cached(conn, fmt::format("SELECT {} FROM notes WHERE id = ?1 AND deleted_at IS NULL", columns));
    if (!stmt) return core(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return core(row.error());
    if (!*row) return std::unexpected(Error::not_found(std::string(id)));
    return note_from_row(*stmt);
}

Result<Note> create_note(Conn& conn, Clock& clock, std::string_view title, std::string_view body) {
    auto normalized = normalize(title, body);
    if (!normalized) return std::unexpected(normalized.error());
    const std::string id = bl_core::ids::new_id();
    const std::int64_t now = now_ms();
    const std::string hlc = clock.now().text();
    auto stmt = Stmt::cached(conn,
                             "INSERT INTO notes (id, title, body, created_at, updated_at, hlc, dirty) "
                             "VALUES (?1, ?2, ?3, ?4, ?4, ?5, 1)");
    if (!stmt) return core(stmt.error());
    stmt->bind(1, id).bind(2, normalized->title).bind(3, normalized->body).bind(4, now).bind(5, hlc);
    auto ran = stmt->run();
    if (!ran) return core(ran.error());
    return get(conn, id);
}

Result<Note> update_note(Conn& conn, Clock& clock, std::string_view id, const NoteChange& change) {
    auto current = get(conn, id);
    if (!current) return current;
    auto normalized = normalize(change.title.value_or(current->title), change.body.value_or(current->body));
    if (!normalized) return std::unexpected(normalized.error());
    const bool pinned = change.pinned.value_or(current->pinned);
    if (normalized->title == current->title && normalized->body == current->body && pinned == current->pinned)
        return current;
    auto touched = touch(conn, clock, id, "title = ?1, body = ?2, pinned = ?3", 3, [&](Stmt& stmt) {
        stmt.bind(1, normalized->title).bind(2, normalized->body).bind(3, std::int64_t{pinned ? 1 : 0});
    });
    if (!touched) return std::unexpected(touched.error());
    return get(conn, id);
}

Result<std::vector<NoteRow>> list(Conn& conn, std::uint32_t limit) {
    auto stmt = Stmt::cached(
        conn,
        fmt::format("SELECT {} FROM notes WHERE deleted_at IS NULL\nORDER BY pinned DESC, updated_at DESC LIMIT ?1",
                    columns));
    if (!stmt) return core(stmt.error());
    stmt->bind(1, std::int64_t{limit});
    return collect(*stmt);
}

namespace {

// A match with its sort keys, and its note once read.
struct Hit {
    std::int64_t seq;
    std::int64_t pinned;
    double rank;
    std::int64_t updated_at;
    std::optional<NoteRow> note;
};

// Most notes are neither pinned nor deleted, and those are ordered by rank and then change time. So FTS5 ranks the
// matches alone, as far as the limit plus the notes set aside (pinned or deleted) can need, with every later match
// of the last candidate's rank; only those candidates are read, and the pinned matches are ranked on their own.
// Nothing when more notes are set aside than the limit, or more ranks tie than the room left for them: the whole
// ranking decides then.
Result<std::optional<std::vector<NoteRow>>> search_by_rank(Conn& conn, const std::string& match, std::uint32_t limit) {
    auto aside = Stmt::cached(conn,
                              "SELECT (SELECT count(*) FROM notes WHERE deleted_at IS NOT NULL) + "
                              "(SELECT count(*) FROM notes WHERE deleted_at IS NULL AND pinned > 0) + "
                              "(SELECT count(*) FROM notes WHERE deleted_at IS NULL AND pinned < 0)");
    if (!aside) return core(aside.error());
    if (auto row = aside->step(); !row) return core(row.error());
    const std::int64_t set_aside = aside->int64(0);
    if (set_aside > std::int64_t{limit}) return std::nullopt;
    const auto wanted = static_cast<std::size_t>(limit + set_aside);
    // Room for as many rows again whose rank ties with the last candidate's, so that the change time decides among
    // all of them: ranks tie often, as notes of one length using a word as often rank alike.
    const std::size_t tie_room = wanted;

    auto ranked = Stmt::cached(conn,
                               "SELECT rowid, bm25(notes_fts, 3.0, 1.0) FROM notes_fts WHERE notes_fts MATCH ?1 "
                               "ORDER BY bm25(notes_fts, 3.0, 1.0) LIMIT ?2");
    if (!ranked) return core(ranked.error());
    ranked->bind(1, match).bind(2, static_cast<std::int64_t>(wanted + tie_room + 1));
    std::vector<Hit> candidates;
    for (;;) {
        auto row = ranked->step();
        if (!row) return core(row.error());
        if (!*row) break;
        candidates.push_back({ranked->int64(0), 0, ranked->real(1), 0, std::nullopt});
    }
    // The cut after the last candidate's rank holds when every match came too: each match past it ranks after at
    // least `limit` notes that are neither pinned nor deleted, so only a pinned one could still be kept, and the
    // pinned matches are ranked on their own below.
    const std::size_t fetched = candidates.size();
    const bool all_fetched = fetched <= wanted + tie_room;
    if (fetched > wanted) {
        std::size_t end = wanted;
        while (end < fetched && candidates[end].rank == candidates[wanted - 1].rank) ++end;
        if (end == fetched && !all_fetched) return std::nullopt;
        candidates.resize(end);
    }
    const bool every_match = all_fetched && candidates.size() == fetched;

    auto read = Stmt::cached(conn, fmt::format("SELECT {} FROM notes WHERE seq = ?1 AND deleted_at IS NULL", columns));
    if (!read) return core(read.error());
    std::vector<Hit> hits;
    for (Hit& hit : candidates) {
        read->reset();
        read->bind(1, hit.seq);
        auto row = read->step();
        if (!row) return core(row.error());
        if (!*row) continue;
        hit.pinned = read->int64(3);
        hit.updated_at = read->int64(5);
        hit.note = list_row(*read);
        // Beyond the candidates a pinned match can still come first: those are all ranked below.
        if (every_match || hit.pinned == 0) hits.push_back(std::move(hit));
    }
    if (!every_match) {
        auto pinned = Stmt::cached(
            conn,
            "SELECT n.seq, n.pinned, bm25(notes_fts, 3.0, 1.0), n.updated_at FROM "
            "(SELECT seq, pinned, updated_at FROM notes WHERE deleted_at IS NULL AND pinned > 0 UNION ALL "
            " SELECT seq, pinned, updated_at FROM notes WHERE deleted_at IS NULL AND pinned < 0) n "
            "CROSS JOIN notes_fts f ON f.rowid = n.seq WHERE notes_fts MATCH ?1");
        if (!pinned) return core(pinned.error());
        pinned->bind(1, match);
        for (;;) {
            auto row = pinned->step();
            if (!row) return core(row.error());
            if (!*row) break;
            hits.push_back({pinned->int64(0), pinned->int64(1), pinned->real(2), pinned->int64(3), std::nullopt});
        }
    }
    auto before = [](const Hit& a, const Hit& b) {
        if (a.pinned != b.pinned) return a.pinned > b.pinned;
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.seq < b.seq;
    };
    std::sort(hits.begin(), hits.end(), before);
    if (hits.size() > limit) hits.resize(limit);
    std::vector<NoteRow> notes;
    for (Hit& hit : hits) {
        if (!hit.note) {
            read->reset();
            read->bind(1, hit.seq);
            auto row = read->step();
            if (!row) return core(row.error());
            if (!*row) continue;
            hit.note = list_row(*read);
        }
        notes.push_back(std::move(*hit.note));
    }
    return notes;
}

}  // namespace

Result<std::vector<NoteRow>> search(Conn& conn, std::string_view query, std::uint32_t limit) {
    const auto match = fts::prefix_query(query);
    if (!match) return list(conn, limit);
    if (limit == 0) return std::vector<NoteRow>{};
    auto by_rank = search_by_rank(conn, *match, limit);
    if (!by_rank) return std::unexpected(by_rank.error());
    if (*by_rank) return std::move(**by_rank);
    // The whole ranking: the inner query ranks every match but carries only its sort keys; the rows of the few
    // hundred notes kept are read afterwards. Sorting whole rows made a common word cost far more, as every
    // matching body went through the sorter. The outer order repeats the inner one, so the result is the same.
    // The keys come from notes_rank, which the planner would pass over for the rowid lookup into the table.
    constexpr std::string_view sql =
        "SELECT n.id, n.title, n.body, n.pinned, n.created_at, n.updated_at, n.conflict_of\n"
        "FROM (SELECT f.rowid AS seq, n.pinned AS pinned, bm25(notes_fts, 3.0, 1.0) AS rank,\n"
        "             n.updated_at AS updated_at\n"
        "      FROM notes_fts f JOIN notes n INDEXED BY notes_rank ON n.seq = f.rowid\n"
        "      WHERE notes_fts MATCH ?1 AND n.deleted_at IS NULL\n"
        "      ORDER BY n.pinned DESC, bm25(notes_fts, 3.0, 1.0), n.updated_at DESC LIMIT ?2) hit\n"
        "JOIN notes n ON n.seq = hit.seq\n"
        "ORDER BY hit.pinned DESC, hit.rank, hit.updated_at DESC";
    auto stmt = Stmt::cached(conn, sql);
    if (!stmt) return core(stmt.error());
    stmt->bind(1, *match).bind(2, std::int64_t{limit});
    return collect(*stmt);
}

Result<void> delete_note(Conn& conn, Clock& clock, std::string_view id) {
    auto current = get(conn, id);
    if (!current) return std::unexpected(current.error());
    const std::int64_t now = now_ms();
    return touch(conn, clock, id, "deleted_at = ?1", 1, [&](Stmt& stmt) { stmt.bind(1, now); });
}

Result<Note> restore(Conn& conn, Clock& clock, std::string_view id) {
    auto touched = touch(conn, clock, id, "deleted_at = NULL", 0, [](Stmt&) {});
    if (!touched) return std::unexpected(touched.error());
    return get(conn, id);
}

}  // namespace bl_notes::repo

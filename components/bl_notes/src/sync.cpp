#include "bl_notes/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "bl_core/ids.hpp"
#include "bl_core/sql.hpp"
#include "failure.hpp"

namespace bl_notes::sync {
namespace {

namespace json = support::json;
using bl_core::Conn;
using bl_core::Stmt;
using bl_core::hlc::Clock;
using json::Json;

using detail::core;

// The JSON keys in field order; the array form follows the same order.
enum Field { Id, Hlc, BaseHlc, Title, Body, Pinned, CreatedAt, UpdatedAt, DeletedAt, ConflictOf, FieldCount };
constexpr std::array<std::string_view, FieldCount> keys = {
    "id", "hlc", "baseHlc", "title", "body", "pinned", "createdAt", "updatedAt", "deletedAt", "conflictOf"};
// Reported in this order when absent; the other four have a value of their own when absent.
constexpr Field required[] = {Id, Hlc, Body, Pinned, CreatedAt, UpdatedAt};

template <class T>
support::Outcome<void> assign(T& target, support::Outcome<T> value) {
    if (!value) return std::unexpected(value.error());
    target = std::move(*value);
    return {};
}

template <class T>
support::Outcome<void> assign_opt(std::optional<T>& target, const Json& v, support::Outcome<T> (*read)(const Json&)) {
    if (v.is_null()) {
        target.reset();
        return {};
    }
    return assign(target.emplace(), read(v));
}

support::Outcome<void> read_field(NoteOp& op, Field field, const Json& v) {
    switch (field) {
        case Id: return assign(op.id, json::read_string(v));
        case Hlc: return assign(op.hlc, json::read_string(v));
        case BaseHlc: return assign_opt(op.base_hlc, v, json::read_string);
        case Title: return assign(op.title, json::read_string(v));
        case Body: return assign(op.body, json::read_string(v));
        case Pinned: return assign(op.pinned, json::read_bool(v));
        case CreatedAt: return assign(op.created_at, json::read_i64(v));
        case UpdatedAt: return assign(op.updated_at, json::read_i64(v));
        case DeletedAt: return assign_opt(op.deleted_at, v, json::read_i64);
        case ConflictOf: return assign_opt(op.conflict_of, v, json::read_string);
        case FieldCount: break;
    }
    return {};
}

constexpr std::string_view columns =
    "id, hlc, base_hlc, title, body, pinned, created_at, updated_at, deleted_at, conflict_of";

NoteOp op_from_row(const Stmt& row) {
    return NoteOp{row.text(0),       row.text(1),  row.opt_text(2), row.text(3),      row.text(4),
                  row.int64(5) != 0, row.int64(6), row.int64(7),    row.opt_int64(8), row.opt_text(9)};
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return *text;
}

struct Row {
    NoteOp op;
    bool dirty;
};

// Rows gathered for one statement that writes them all into the notes (see Pending). A table of the connection's
// own: it never reaches the file, and the rows go before the transaction ends.
constexpr std::string_view stage_table =
    "CREATE TEMP TABLE IF NOT EXISTS merged_notes (id TEXT NOT NULL, hlc TEXT NOT NULL, base_hlc TEXT, "
    "title TEXT NOT NULL, body TEXT NOT NULL, pinned INTEGER NOT NULL, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, deleted_at INTEGER, conflict_of TEXT, dirty INTEGER NOT NULL)";
constexpr std::string_view clear_stage = "DELETE FROM temp.merged_notes";
constexpr std::string_view stage_row =
    "INSERT INTO temp.merged_notes VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// Inserts the rows or replaces every replicated column and the dirty flag of the row with its id; seq is kept.
// In the order they were staged, so new rows take the seq they would have taken one by one.
constexpr std::string_view upsert_staged =
    "INSERT INTO main.notes (id, hlc, base_hlc, title, body, pinned, created_at, updated_at, deleted_at, conflict_of, "
    "dirty)\n"
    "SELECT id, hlc, base_hlc, title, body, pinned, created_at, updated_at, deleted_at, conflict_of, dirty\n"
    "FROM temp.merged_notes WHERE true ORDER BY rowid\n"
    "ON CONFLICT (id) DO UPDATE SET\n"
    "hlc = excluded.hlc, base_hlc = excluded.base_hlc, title = excluded.title, body = excluded.body,\n"
    "pinned = excluded.pinned, created_at = excluded.created_at, updated_at = excluded.updated_at,\n"
    "deleted_at = excluded.deleted_at, conflict_of = excluded.conflict_of, dirty = excluded.dirty";

// The row with its dirty flag, which the merge needs and the replicated state leaves out. The merge of a
// pulled batch runs this once per note, so it keeps its statement prepared.
Result<std::optional<Row>> load_row(Conn& conn, std::string_view id) {
    static const std::string sql = fmt::format("SELECT {}, dirty FROM notes WHERE id = ?1", columns);
    auto stmt = Stmt::cached(conn, sql);
    if (!stmt) return core(stmt.error());
    stmt->bind(1, id);
    auto found = stmt->step();
    if (!found) return core(found.error());
    if (!*found) return std::optional<Row>();
    return Row{op_from_row(*stmt), stmt->int64(10) != 0};
}

// Sorted here rather than by the query: the library's sorter copies every row, bodies and all, through its own
// buffers, which took longer than reading the rows.
Result<std::vector<NoteOp>> query_ops(Conn& conn, std::string_view condition) {
    auto stmt = Stmt::prepare(conn, fmt::format("SELECT {} FROM notes {}", columns, condition));
    if (!stmt) return core(stmt.error());
    std::vector<NoteOp> ops;
    for (;;) {
        auto more = stmt->step();
        if (!more) return core(more.error());
        if (!*more) break;
        ops.push_back(op_from_row(*stmt));
    }
    std::stable_sort(ops.begin(), ops.end(), [](const NoteOp& a, const NoteOp& b) { return a.hlc < b.hlc; });
    return ops;
}

// Whether the newer remote version was made from the local one. A clean row holds a version other devices have,
// so a remote version whose base is at least as new contains it even when a snapshot skipped the versions in
// between. A dirty row holds an edit that no other device is known to have; only a version started from exactly
// that edit (its push was stored but not yet marked) was built on it. Any other newer version is concurrent, and
// the merge keeps the local text instead of overwriting an edit that was never pushed.
bool built_on(const NoteOp& remote, const Row& local) {
    const std::string_view base = remote.base_hlc ? std::string_view(*remote.base_hlc) : std::string_view();
    return local.dirty ? base == local.op.hlc : base >= local.op.hlc;
}

// The table as the merge of a batch sees it: the rows the batch has written so far are held here, and written
// together at the end by one statement. Every statement that writes the notes makes the full-text index write out
// what it has gathered as a segment of its own, so one statement per note left a snapshot of 10,000 notes as
// 10,000 tiny segments merged over and over; statements of 500 rows still wrote twenty.
class Pending {
public:
    explicit Pending(Conn& conn) : conn_(conn) {}

    Result<std::optional<Row>> load_row(std::string_view id) {
        if (auto at = written_.find(id); at != written_.end()) return rows_[at->second];
        return bl_notes::sync::load_row(conn_, id);
    }

    void write(NoteOp op, bool dirty) {
        auto [at, fresh] = written_.try_emplace(op.id, rows_.size());
        if (fresh) {
            rows_.push_back(Row{std::move(op), dirty});
        } else {
            rows_[at->second] = Row{std::move(op), dirty};
        }
    }

    // In the order each row was first written.
    Result<void> flush() {
        if (rows_.empty()) return {};
        // Emptied first too: rows a failed flush left outside a transaction must not be written again.
        if (auto made = run({stage_table, clear_stage}); !made) return made;
        auto stage = Stmt::cached(conn_, stage_row);
        if (!stage) return core(stage.error());
        for (const Row& row : rows_) {
            const NoteOp& op = row.op;
            stage->reset();
            stage->bind(1, op.id)
                .bind(2, op.hlc)
                .bind(3, view(op.base_hlc))
                .bind(4, op.title)
                .bind(5, op.body)
                .bind(6, std::int64_t{op.pinned ? 1 : 0})
                .bind(7, op.created_at)
                .bind(8, op.updated_at)
                .bind(9, op.deleted_at)
                .bind(10, view(op.conflict_of))
                .bind(11, std::int64_t{row.dirty ? 1 : 0});
            if (auto ran = stage->run(); !ran) return core(ran.error());
        }
        return run({upsert_staged, clear_stage});
    }

private:
    Result<void> run(std::initializer_list<std::string_view> statements) {
        for (std::string_view sql : statements) {
            auto stmt = Stmt::cached(conn_, sql);
            if (!stmt) return core(stmt.error());
            if (auto ran = stmt->run(); !ran) return core(ran.error());
        }
        return {};
    }

    Conn& conn_;
    std::vector<Row> rows_;
    std::map<std::string, std::size_t, std::less<>> written_;  // id → its place in rows_
};

bool same_text(const NoteOp& a, const NoteOp& b) { return a.title == b.title && a.body == b.body; }

// Two versions, neither built on the other: the newer wins, and the older text lives on where it would be lost.
Result<ApplyOutcome> settle(Pending& table, Clock& clock, const NoteOp& local, const NoteOp& remote) {
    const bool remote_wins = remote.hlc > local.hlc;
    const NoteOp& winner = remote_wins ? remote : local;
    const NoteOp& loser = remote_wins ? local : remote;
    const ApplyOutcome merged{ApplyOutcome::Kind::Merged, {}};

    // A local winner is pushed again as built on the remote version, so the other devices fast-forward to it.
    auto resolve = [&] {
        if (remote_wins) return table.write(remote, false);
        NoteOp kept = local;
        kept.base_hlc = remote.hlc;
        table.write(std::move(kept), true);
    };
    auto resolved = [&] {
        resolve();
        return merged;
    };

    const bool local_deleted = local.deleted_at.has_value();
    const bool remote_deleted = remote.deleted_at.has_value();
    if (same_text(local, remote) && local.pinned == remote.pinned && local_deleted == remote_deleted &&
        local.conflict_of == remote.conflict_of)
        return resolved();
    if (local_deleted != remote_deleted) {
        const NoteOp& live = local_deleted ? remote : local;
        if (&live == &winner) return resolved();
        // A concurrent deletion never removes a live edit: the live text comes back as a new version after both.
        NoteOp kept = live;
        kept.hlc = clock.now().text();
        kept.base_hlc = winner.hlc;
        table.write(std::move(kept), true);
        return merged;
    }
    if (local_deleted || same_text(local, remote)) return resolved();

    resolve();
    // The copy's id depends only on the note and the losing version, so every device that settles this conflict
    // makes the same copy, and one the user deleted is not brought back.
    NoteOp copy{bl_core::ids::derived_id({remote.id, loser.hlc}),
                loser.hlc,
                std::nullopt,
                loser.title,
                loser.body,
                false,
                loser.created_at,
                loser.updated_at,
                std::nullopt,
                remote.id};
    auto existing = table.load_row(copy.id);
    if (!existing) return std::unexpected(existing.error());
    std::string copy_id = copy.id;
    if (!*existing) table.write(std::move(copy), true);
    return ApplyOutcome{ApplyOutcome::Kind::Conflict, std::move(copy_id)};
}


Result<ApplyOutcome> merge(Pending& table, Clock& clock, const NoteOp& remote) {
    auto stamp = bl_core::hlc::Hlc::parse(remote.hlc);
    if (!stamp) return core(stamp.error());
    clock.observe(*stamp);
    auto local = table.load_row(remote.id);
    if (!local) return std::unexpected(local.error());
    if (!*local) {
        table.write(remote, false);
        return ApplyOutcome{ApplyOutcome::Kind::Inserted, {}};
    }
    const Row& row = **local;
    if (remote.hlc == row.op.hlc) return ApplyOutcome{ApplyOutcome::Kind::Unchanged, {}};
    if (remote.hlc > row.op.hlc) {
        if (built_on(remote, row)) {
            table.write(remote, false);
            return ApplyOutcome{ApplyOutcome::Kind::FastForward, {}};
        }
    } else if (row.op.base_hlc.value_or("") >= remote.hlc) {
        return ApplyOutcome{ApplyOutcome::Kind::Unchanged, {}};
    }
    return settle(table, clock, row.op, remote);
}

}  // namespace

Json to_json(const NoteOp& op) {
    Json out = Json::object();
    out["id"] = op.id;
    out["hlc"] = op.hlc;
    out["baseHlc"] = json::or_null(op.base_hlc);
    out["title"] = op.title;
    out["body"] = op.body;
    out["pinned"] = op.pinned;
    out["createdAt"] = op.created_at;
    out["updatedAt"] = op.updated_at;
    out["deletedAt"] = json::or_null(op.deleted_at);
    out["conflictOf"] = json::or_null(op.conflict_of);
    return out;
}

support::Outcome<NoteOp> op_from_json(const Json& value) {
    NoteOp op;
    if (value.is_array()) {
        if (value.size() != FieldCount)
            return std::unexpected(
                fmt::format("invalid length {}, expected an array of {} values", value.size(), +FieldCount));
        for (int f = 0; f < FieldCount; ++f)
            if (auto r = read_field(op, Field(f), value[f]); !r) return std::unexpected(r.error());
        return op;
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: expected a note state, found {}", value.type_name()));
    std::array<bool, FieldCount> seen{};
    for (const auto& [key, v] : value.items()) {
        const auto at = std::find(keys.begin(), keys.end(), key);
        if (at == keys.end()) continue;
        const auto field = Field(at - keys.begin());
        seen[field] = true;
        if (auto r = read_field(op, field, v); !r) return std::unexpected(r.error());
    }
    for (Field f : required)
        if (!seen[f]) return std::unexpected(fmt::format("missing field `{}`", keys[f]));
    return op;
}

Result<std::optional<NoteOp>> load(Conn& conn, std::string_view id) {
    auto row = load_row(conn, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<NoteOp>();
    return std::move((*row)->op);
}

Result<void> write(Conn& conn, const NoteOp& op, bool dirty) {
    Pending table(conn);
    table.write(op, dirty);
    return table.flush();
}

Result<std::vector<NoteOp>> all_ops(Conn& conn) { return query_ops(conn, ""); }

Result<std::vector<NoteOp>> dirty_ops(Conn& conn) { return query_ops(conn, "WHERE dirty = 1"); }

Result<void> mark_pushed(Conn& conn, std::span<const NoteOp> pushed) {
    auto stmt = Stmt::cached(conn, "UPDATE notes SET dirty = 0 WHERE id = ?1 AND hlc = ?2");
    if (!stmt) return core(stmt.error());
    for (const NoteOp& op : pushed) {
        stmt->reset();
        stmt->bind(1, op.id).bind(2, op.hlc);
        if (auto ran = stmt->run(); !ran) return core(ran.error());
    }
    return {};
}

Result<std::vector<ApplyOutcome>> apply_remote_all(Conn& conn, Clock& clock, std::span<const NoteOp> remotes) {
    Pending table(conn);
    std::vector<ApplyOutcome> outcomes;
    outcomes.reserve(remotes.size());
    for (const NoteOp& remote : remotes) {
        auto outcome = merge(table, clock, remote);
        if (!outcome) return std::unexpected(outcome.error());
        outcomes.push_back(std::move(*outcome));
    }
    if (auto w = table.flush(); !w) return std::unexpected(w.error());
    return outcomes;
}

}  // namespace bl_notes::sync

// Compaction: a snapshot of every note replaces the older log batches and snapshots in the store.
#include <string>

#include <fmt/format.h>

#include "bl_notes/sync.hpp"
#include "bl_sync/engine.hpp"
#include "bl_sync/state.hpp"
#include "pass_support.hpp"
#include "support/log.hpp"

namespace bl_sync::engine {

using namespace detail;
namespace log = support::log;
namespace notes = bl_notes::sync;
using bl_core::hlc::Clock;
using transport::ObjectInfo;

// True only when a new snapshot was stored and the old objects were gone through; false when the
// step was not due, found too few logs or could not store its snapshot. An error can also come
// late, from a failed removal, with the snapshot already in place.
Result<bool> SyncEngine::maybe_compact(bl_core::Db& db, Clock& clock) {
    const std::int64_t now = now_ms();
    {
        auto conn = hold(db);
        if (!conn) return std::unexpected(conn.error());
        auto last = get_setting<std::int64_t>(*conn, setting::last_compaction);
        if (!last) return std::unexpected(last.error());
        if (now - last->value_or(0) < interval_ms) return false;
        // Written first, so a compaction that fails is tried again only after the interval.
        if (auto r = set_setting(*conn, setting::last_compaction, now); !r) return std::unexpected(r.error());
    }
    // Listed before the notes are read, so a batch that arrives later is not in this list and
    // cannot be deleted below.
    auto logs = transport.list(layout.logs(), std::nullopt);
    if (!logs) return std::unexpected(logs.error());
    if (logs->size() < compact_min_logs) return false;

    Snapshot snapshot{device_id, {}, {}};
    {
        // Ops and cursors are read under one borrow of the connection. A cursor ahead of the ops
        // would claim batches the snapshot lacks, and the loop below would delete them.
        auto conn = hold(db);
        if (!conn) return std::unexpected(conn.error());
        auto ops = notes::all_ops(*conn);
        if (!ops) return notes_error(ops.error());
        snapshot.ops = std::move(*ops);
        auto read = cursors(*conn);
        if (!read) return std::unexpected(read.error());
        snapshot.cursors = std::move(*read);
    }
    const std::string key = layout.snapshot_key(clock.now().text());
    auto sealed = write(key, snapshot);
    if (!sealed) return std::unexpected(sealed.error());
    auto taken = transport.put_if_absent(key, *sealed);
    if (!taken) {
        // The store takes no object that large; the logs then simply stay, and every other step still runs.
        if (taken.error().status != 413) return std::unexpected(taken.error());
        log::warn(target, "snapshot not stored", {{"error", taken.error().message()}, {"snapshot", key}});
        return false;
    }
    // The key already held an object, so this snapshot is not in the store and nothing may be
    // deleted on its account.
    if (*taken) return false;
    {
        auto conn = hold(db);
        if (!conn) return std::unexpected(conn.error());
        // pull_snapshot looks only past this key, so the device does not fetch its own snapshot
        // back.
        if (auto r = set_setting<std::string>(*conn, setting::snapshot, key); !r) return std::unexpected(r.error());
    }

    const std::int64_t cutoff = now - retention_ms;
    // An upload time of 0 would lie before a positive cutoff, so it is treated as not old.
    auto old = [&](const ObjectInfo& object) { return object.uploaded > 0 && object.uploaded < cutoff; };
    std::size_t deleted = 0;
    for (const auto& object : *logs) {
        auto parsed = layout.parse_log_key(object.key);
        if (!parsed || !old(object)) continue;
        auto cursor = snapshot.cursors.find(parsed->first);
        // A log goes only if the snapshot's cursor for its device has reached it: with the cursor
        // at batch 7, old batches up to 7 go and batch 8 stays.
        if (cursor == snapshot.cursors.end() || object.key > cursor->second) continue;
        if (auto r = transport.remove(object.key); !r) return std::unexpected(r.error());
        ++deleted;
    }
    auto snapshots = transport.list(layout.snapshots(), std::nullopt);
    if (!snapshots) return std::unexpected(snapshots.error());
    for (const auto& object : *snapshots)
        if (object.key != key && old(object))
            if (auto r = transport.remove(object.key); !r) return std::unexpected(r.error());
    log::info(target, "compacted sync log", {{"snapshot", key}, {"deleted", deleted}});
    return true;
}

}  // namespace bl_sync::engine

#pragma once
// One sync pass: pull what other devices wrote (the newest snapshot, then every device's log batches), exchange
// note pictures both ways, push the notes changed here, and now and then compact the store into a snapshot and
// remove pictures no note uses. The application builds an engine for each pass and drops it afterwards; what
// must survive is in the settings (state.hpp) and the notes' dirty marks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bl_core/db.hpp"
#include "bl_core/hlc.hpp"
#include "bl_sync/crypto.hpp"
#include "bl_sync/error.hpp"
#include "bl_sync/layout.hpp"
#include "bl_sync/records.hpp"
#include "bl_sync/transport.hpp"
#include "support/json.hpp"

namespace bl_sync::engine {

struct SyncReport {
    std::uint64_t pulled = 0;     // note states applied, changed or not
    std::uint64_t pushed = 0;     // note states stored in this pass's batches
    std::uint64_t conflicts = 0;  // applied states that left a conflict copy
    bool compacted = false;       // this pass wrote a snapshot
    std::uint64_t pictures_pulled = 0;
    std::uint64_t pictures_pushed = 0;

    // {"pulled", "pushed", "conflicts", "compacted", "picturesPulled", "picturesPushed"}.
    support::json::Json to_json() const;
    // SyncReport { pulled: 1, ... } for the log.
    std::string debug() const;
    bool operator==(const SyncReport&) const = default;
};

// Per device, the key of its last log batch applied here.
using Cursors = std::map<std::string, std::string>;

// What one pushed batch may hold at most. A service refuses bodies above some size, and a batch of every row after
// a reset would otherwise never get through; sealing adds 44 bytes to the text.
inline constexpr std::size_t max_batch_ops = 1000;
inline constexpr std::size_t max_batch_bytes = 4u << 20;

struct SyncEngine {
    Layout layout;
    transport::BlobTransport& transport;
    crypto::Dek dek;
    std::string device_id;                      // names this device's log folder and record
    std::string device_name;                    // written into the record
    std::uint64_t compact_min_logs = 500;       // compaction waits for this many log objects in the store
    std::int64_t retention_ms = 2'592'000'000;  // nothing younger is deleted (30 days)
    std::int64_t interval_ms = 21'600'000;      // between two compactions, and two picture clean-ups (6 hours)
    std::optional<std::filesystem::path> pictures_dir{};  // without it pictures are left alone
    // Asked each time the pass takes the database connection, with the connection held: false means the local
    // sync state was reset since the pass began, and the pass ends with Error::superseded before it writes
    // anything of the old setup into the new one. Empty: always current.
    std::function<bool()> still_current{};

    Result<SyncReport> sync_once(bl_core::Db& db, bl_core::hlc::Clock& clock);

    // The opened bytes of a sealed object: nothing when the key has no object.
    Result<std::optional<transport::Bytes>> open(std::string_view key);
    // A sealed record: nothing when the key has no object.
    template <class T>
    Result<std::optional<T>> read(std::string_view key);
    // The sealed bytes of a record, for the caller to store.
    template <class T>
    Result<transport::Bytes> write(std::string_view key, const T& record) const;
    // Picture hash to upload time, of every picture in the store.
    Result<std::map<std::string, std::int64_t>> remote_pictures();
    // Whether a snapshot was written.
    Result<bool> maybe_compact(bl_core::Db& db, bl_core::hlc::Clock& clock);
    Result<void> collect_pictures(bl_core::Db& db);

    static Result<Cursors> cursors(bl_core::Conn& conn);
    // The database connection for one section of the pass, refused once the pass is no longer current.
    Result<bl_core::Conn> hold(bl_core::Db& db) const;
};

inline Result<std::optional<transport::Bytes>> SyncEngine::open(std::string_view key) {
    auto bytes = transport.get(key);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto plain = dek.open(key, **bytes);
    if (!plain) return std::unexpected(plain.error());
    return std::move(*plain);
}

template <class T>
Result<std::optional<T>> SyncEngine::read(std::string_view key) {
    auto plain = open(key);
    if (!plain) return std::unexpected(plain.error());
    if (!*plain) return std::optional<T>();
    auto record = T::parse(std::string_view(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size()));
    if (!record) return std::unexpected(Error::json(std::string(key) + ": " + record.error()));
    return std::optional<T>(std::move(*record));
}

template <class T>
Result<transport::Bytes> SyncEngine::write(std::string_view key, const T& record) const {
    const std::string text = support::json::dump(record.to_json());
    return dek.seal(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace bl_sync::engine

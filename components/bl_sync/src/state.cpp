/*
 * Resets the sync state kept in the local database, and creates, fetches and unlocks the keyring
 * kept in remote storage. The reset works in one transaction, so its deletions and the marking of
 * notes take effect together. The keyring functions share one object, at the path the layout
 * gives: create_keyring writes it only if none is there, and unlock reads it through fetch_keyring
 * on each call.
 */
#include "bl_sync/state.hpp"

#include <fmt/format.h>

#include "bl_core/sql.hpp"

namespace bl_sync::engine {

namespace {

Error db_error(const bl_core::Error& error) { return Error::db(error.detail); }

}  // namespace

Result<void> reset_local_state(bl_core::Conn& conn) {
    auto tx = bl_core::Tx::begin(conn);
    if (!tx) return std::unexpected(db_error(tx.error()));
    // The statement's placeholders and the keys must agree in number, so a setting added to one of
    // the lists below needs a new placeholder too.
    auto forget = [&](std::string_view sql, std::span<const std::string_view> keys) -> Result<void> {
        auto stmt = bl_core::Stmt::prepare(conn, sql);
        if (!stmt) return std::unexpected(db_error(stmt.error()));
        // SQL parameters count from 1, so keys[0] is bound to ?1.
        for (std::size_t i = 0; i < keys.size(); ++i) stmt->bind(static_cast<int>(i) + 1, keys[i]);
        if (auto ran = stmt->run(); !ran) return std::unexpected(db_error(ran.error()));
        return {};
    };
    if (auto r = forget(
            "DELETE FROM settings WHERE key IN (?1, ?2, ?3, ?4, ?5)",
            std::array{setting::seq, setting::cursors, setting::snapshot, setting::last_compaction, setting::revision});
        !r)
        return r;
    if (auto r = forget("DELETE FROM settings WHERE key IN (?1, ?2, ?3)",
                        std::array{setting::pictures_retry, setting::last_picture_gc, setting::pictures_checked});
        !r)
        return r;
    // There is no WHERE clause, so each note is marked, whatever its state; the empty key list
    // binds nothing.
    if (auto r = forget("UPDATE notes SET dirty = 1", {}); !r) return r;
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
    return {};
}

// Three results are kept apart: an error, an empty optional when no keyring is stored, and the
// parsed keyring. A stored keyring that cannot be parsed is an error, not an absence.
Result<std::optional<crypto::Keyring>> fetch_keyring(transport::BlobTransport& transport, const Layout& layout) {
    auto bytes = transport.get(layout.keyring());
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<crypto::Keyring>();
    const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    auto ring = crypto::Keyring::parse(text);
    if (!ring) return std::unexpected(Error::storage(fmt::format("corrupt keyring.json: {}", ring.error())));
    return std::optional(std::move(*ring));
}

Result<NewKeyring> create_keyring(transport::BlobTransport& transport, const Layout& layout,
                                  std::string_view passphrase, const crypto::KdfParams& params) {
    NewKeyring made{crypto::Dek::random(), crypto::RecoveryKey::random()};
    auto ring = crypto::Keyring::create(made.dek, passphrase, made.recovery, params);
    if (!ring) return std::unexpected(ring.error());
    std::string text;
    try {
        text = ring->to_json().dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(Error::json(e.what()));
    }
    // The conditional write decides between two devices that set up at once: a true result means
    // the key was already taken, and the keys made here are then dropped instead of returned.
    auto taken = transport.put_if_absent(layout.keyring(), transport::Bytes(text.begin(), text.end()));
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(Error::already_initialized());
    return made;
}

Result<crypto::Dek> unlock(transport::BlobTransport& transport, const Layout& layout, std::string_view secret) {
    auto ring = fetch_keyring(transport, layout);
    if (!ring) return std::unexpected(ring.error());
    if (!*ring) return std::unexpected(Error::not_initialized());
    return (*ring)->unlock(secret);
}

}  // namespace bl_sync::engine

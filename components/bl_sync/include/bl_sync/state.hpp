#pragma once
// What this device remembers of its exchange with the store, kept in the settings table beside each note's dirty
// mark, and the keyring operations that set a device up or unlock it.
#include <array>
#include <string_view>

#include "bl_core/db.hpp"
#include "bl_sync/crypto.hpp"
#include "bl_sync/error.hpp"
#include "bl_sync/layout.hpp"
#include "bl_sync/transport.hpp"

namespace bl_sync::engine {

namespace setting {
inline constexpr std::string_view seq = "sync.seq";                            // unsigned: the last stored batch
inline constexpr std::string_view cursors = "sync.cursors";                    // device id to last applied log key
inline constexpr std::string_view snapshot = "sync.snapshot";                  // last snapshot applied or written
inline constexpr std::string_view last_compaction = "sync.last_compaction";    // Unix ms of the last attempt
inline constexpr std::string_view revision = "sync.revision";                  // store revision of the last pass
inline constexpr std::string_view pictures_retry = "sync.pictures_retry";      // a picture waits for another try
inline constexpr std::string_view pictures_checked = "sync.pictures_checked";  // pictures compared since a reset
inline constexpr std::string_view last_picture_gc = "sync.last_picture_gc";    // Unix ms of the last clean-up

inline constexpr std::array<std::string_view, 8> all = {seq,      cursors,        snapshot,         last_compaction,
                                                        revision, pictures_retry, pictures_checked, last_picture_gc};
}  // namespace setting

// Forgets all of the above and marks every note row, tombstones and conflict copies included, to be pushed again.
// All or nothing: a reset that stopped half-way could leave rows unmarked that the new account then never gets.
Result<void> reset_local_state(bl_core::Conn& conn);

// The account's keyring, or nothing when the account has none yet.
Result<std::optional<crypto::Keyring>> fetch_keyring(transport::BlobTransport& transport, const Layout& layout);

struct NewKeyring {
    crypto::Dek dek;
    crypto::RecoveryKey recovery;
};
// Makes a data key and a recovery key and stores the keyring made from them, unless the account has one already.
Result<NewKeyring> create_keyring(transport::BlobTransport& transport, const Layout& layout,
                                  std::string_view passphrase, const crypto::KdfParams& params);
// Opens the account's keyring with the recovery key or the passphrase.
Result<crypto::Dek> unlock(transport::BlobTransport& transport, const Layout& layout, std::string_view secret);

}  // namespace bl_sync::engine

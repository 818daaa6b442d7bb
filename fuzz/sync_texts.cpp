// What a user types or another device stores for sync: the sync code, the recovery key, the keyring record,
// a wrapped key and a sealed object. Texts that read must write back to the same value; nothing opens under a
// key it was not sealed with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "bl_sync/cloud.hpp"
#include "bl_sync/crypto.hpp"
#include "support/json.hpp"

namespace crypto = bl_sync::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto account = bl_sync::cloud::Account::from_sync_code(text)) {
        auto again = bl_sync::cloud::Account::from_sync_code(account->sync_code());
        if (!again || again->account != account->account || again->token != account->token) std::abort();
    }
    if (auto recovery = crypto::RecoveryKey::parse(text)) {
        auto again = crypto::RecoveryKey::parse(recovery->display());
        if (!again || *again != *recovery) std::abort();
    }
    if (auto keyring = crypto::Keyring::parse(text)) {
        auto again = crypto::Keyring::parse(support::json::dump(keyring->to_json()));
        if (!again || again->to_json() != keyring->to_json()) std::abort();
    }

    static const std::array<std::uint8_t, crypto::Key::size> fixed{7};
    static const crypto::Dek dek{crypto::Key(std::span<const std::uint8_t, crypto::Key::size>(fixed))};
    if (crypto::unwrap(dek.key(), "passphrase", text)) std::abort();
    if (dek.open("notes/n1", std::span<const std::uint8_t>(data, size))) std::abort();
    return 0;
}

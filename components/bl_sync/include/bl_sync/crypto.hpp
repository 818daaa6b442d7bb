#pragma once
// Every key and cipher decision of note sync. One random data key (the Dek) encrypts everything that leaves the
// device; the service stores it only wrapped, once by a key derived from the user's passphrase and once by a
// random recovery key the user keeps. All functions are pure and safe on any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bl_sync/error.hpp"
#include "support/codec.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"

namespace bl_sync::crypto {

using support::codec::Bytes;

// 32 key bytes that are overwritten with zeros when they go out of scope, copies included.
class Key {
public:
    static constexpr std::size_t size = 32;
    Key() = default;
    explicit Key(std::span<const std::uint8_t, size> bytes);
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key();

    static Key random();
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t, size> bytes() const { return bytes_; }
    bool operator==(const Key& other) const;

private:
    std::array<std::uint8_t, size> bytes_{};
};

// The Argon2id costs of the passphrase key: memory in KiB, passes, lanes.
struct KdfParams {
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;

    bool operator==(const KdfParams&) const = default;
};

// The costs this program gives a new keyring. A keyring asking for more than four times any of them is refused
// when unlocked: it comes from the service, and each unlock or join would spend its costs.
inline constexpr KdfParams new_keyring_kdf{65536, 3, 1};

// The data encryption key.
class Dek {
public:
    explicit Dek(Key key) : key_(std::move(key)) {}
    static Dek random() { return Dek(Key::random()); }

    const Key& key() const { return key_; }
    bool operator==(const Dek&) const = default;

    // "BL1", the byte 1, a fresh 24-byte nonce, then ciphertext and tag; the object's store key is the
    // associated data, so an object copied to another key does not open.
    Result<Bytes> seal(std::string_view object_key, std::span<const std::uint8_t> plaintext) const;
    Result<Bytes> open(std::string_view object_key, std::span<const std::uint8_t> sealed) const;

    // Padded standard base64, 44 characters: the form cached in the desktop secret store.
    std::string to_base64() const;
    static Result<Dek> from_base64(std::string_view text);

private:
    Key key_;
};

class RecoveryKey {
public:
    explicit RecoveryKey(Key key) : key_(std::move(key)) {}
    static RecoveryKey random() { return RecoveryKey(Key::random()); }

    const Key& key() const { return key_; }
    bool operator==(const RecoveryKey&) const = default;

    // Base32 without padding in 13 groups of 4 joined by "-".
    std::string display() const;
    // Any case, any separators: only ASCII letters and digits count.
    static std::optional<RecoveryKey> parse(std::string_view text);

private:
    Key key_;
};

Result<Key> derive_kek(std::string_view passphrase, std::span<const std::uint8_t> salt, const KdfParams& params);
// Base64 of a fresh nonce and the sealed 32 key bytes, with the label as associated data.
Result<std::string> wrap(const Key& key, std::string_view label, const Dek& dek);
// Nothing when the text does not decode or does not open with this key and label.
std::optional<Dek> unwrap(const Key& key, std::string_view label, std::string_view wrapped);

// The record "keyring.json" at the account.
struct Keyring {
    std::uint32_t version = 1;
    KdfParams kdf;
    std::string salt;  // base64 of 16 random bytes
    std::string wrapped_by_passphrase;
    std::string wrapped_by_recovery;

    // Refuses a passphrase of fewer than 8 characters.
    static Result<Keyring> create(const Dek& dek, std::string_view passphrase, const RecoveryKey& recovery,
                                  const KdfParams& params);
    // The secret is tried as a recovery key first, then as the passphrase exactly as typed.
    Result<Dek> unlock(std::string_view secret) const;

    support::json::Json to_json() const;
    // Every field is required and may appear once; unknown fields are ignored.
    static support::Outcome<Keyring> parse(std::string_view text);
};

}  // namespace bl_sync::crypto

#pragma once
// Signatures in minisign's file format, checked with libsodium: Ed25519 over the file itself ("Ed", the legacy
// form) or over its BLAKE2b-512 hash ("ED", the prehashed form), then the global signature over the signature and
// its trusted comment, so the comment cannot be changed either.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace framework::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    KeyId id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global{};
};

// Each takes the Base64 text of a whole minisign file (a public key file, a .minisig file); the error is a
// sentence saying what is wrong with it.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file);
std::expected<Signature, std::string> read_signature(std::string_view base64_file);

// The key id as minisign prints it: a number in upper-case hexadecimal digits, without leading zeros.
std::string key_id_text(const KeyId& id);

// Whether the signature was made over `data` by `key`, trusted comment included.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data);

// The value of the trusted comment's "version:" field, or empty when it has none.
std::string signed_version(std::string_view trusted_comment);

}  // namespace framework::minisign

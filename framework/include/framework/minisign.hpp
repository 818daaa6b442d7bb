#pragma once
// Signatures in minisign's file format, checked with libsodium: Ed25519 over the file itself ("Ed", the legacy
// form) or over its BLAKE2b-512 hash ("ED", the prehashed form), then the global signature over the signature and
// its trusted comment, so the comment cannot be changed either.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "support/outcome.hpp"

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
support::Outcome<PublicKey> read_public_key(std::string_view base64_file);
support::Outcome<Signature> read_signature(std::string_view base64_file);

// The key id as minisign prints it: a number in upper-case hexadecimal digits, without leading zeros.
std::string key_id_text(const KeyId& id);

// The check of a package that arrives in pieces. A prehashed signature's hash takes each piece as it comes, so
// once the last has arrived only the key's check is left; a legacy signature signs the bytes themselves, so it is
// checked over the whole package at the end.
class Verifier {
public:
    Verifier(const PublicKey& key, const Signature& signature);
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // The package's next piece; nothing is kept of it.
    void add(std::span<const std::uint8_t> piece);
    // Whether the signature was made over the package by the key, trusted comment included. `whole` is the package
    // the pieces make up, read only for a legacy signature.
    support::Outcome<void> finish(std::span<const std::uint8_t> whole);

private:
    const PublicKey& key_;
    const Signature& signature_;
    crypto_generichash_state hash_{};
};

// The value of the trusted comment's "version:" field, or empty when it has none.
std::string signed_version(std::string_view trusted_comment);

}  // namespace framework::minisign

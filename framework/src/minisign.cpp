/*
 * Checks an update package against a minisign public key and signature with libsodium.
 * read_public_key() and read_signature() unpack the Base64-wrapped files, a Verifier made from
 * both takes the package in pieces through add(), and finish() gives the verdict. A prehashed
 * signature is checked against the hash of those pieces, the other kind against the `whole` handed
 * to finish(). signed_version() reads a field of the trusted comment, which is vouched for only
 * once finish() has succeeded.
 */
#include "framework/minisign.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "support/codec.hpp"

namespace framework::minisign {

namespace {

// minisign's own prefixes, each with its blank.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives `a` and `b`: a line
// end at the very end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> decoded_text(std::string_view base64) {
    auto bytes = support::codec::unbase64(base64);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Copies as many bytes as `out` holds, so callers check the length of `from` beforehand.
template <std::size_t N>
void take(std::array<std::uint8_t, N>& out, const support::codec::Bytes& from, std::size_t at) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

bool init_sodium() {
    // sodium_init() returns 1 when the library was already started, so only a negative result is a
    // failure. The static keeps the first result for later calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

support::Outcome<PublicKey> read_public_key(std::string_view base64_file) {
    auto file = decoded_text(base64_file);
    if (!file) return std::unexpected(std::string("the update public key is not valid Base64"));
    // minisign takes the key file's first line for a comment whatever it says; the key is the second.
    auto lines = lines_of(*file);
    if (lines.size() < 2)
        return std::unexpected(std::string("the update public key is not a minisign public key file"));
    auto bytes = support::codec::unbase64(lines[1]);
    // Two letters for the algorithm, 8 bytes of key id and 32 bytes of key make 42.
    if (!bytes || bytes->size() != 42) return std::unexpected(std::string("the update public key is malformed"));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(std::string("the update public key is not an Ed25519 key"));
    PublicKey key;
    take(key.id, *bytes, 2);
    take(key.key, *bytes, 10);
    return key;
}

support::Outcome<Signature> read_signature(std::string_view base64_file) {
    auto file = decoded_text(base64_file);
    if (!file) return std::unexpected(std::string("the update signature is not valid Base64"));
    auto lines = lines_of(*file);
    // The order is fixed: untrusted comment, signature, trusted comment, global signature.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("the update signature is not a minisign signature file"));
    auto bytes = support::codec::unbase64(lines[1]);
    auto global = support::codec::unbase64(lines[3]);
    // Algorithm, key id and signature make 2 + 8 + 64 = 74 bytes; the global signature is 64 bytes
    // with nothing before it.
    if (!bytes || bytes->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string("the update signature is malformed"));
    Signature sig;
    if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
        return std::unexpected(std::string("the update signature uses an unsupported algorithm"));
    // `ED` signs a hash of the package, `Ed` the package itself.
    sig.prehashed = (*bytes)[1] == 'D';
    take(sig.id, *bytes, 2);
    take(sig.signature, *bytes, 10);
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    take(sig.global, *global, 0);
    return sig;
}

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as a little-endian number, without leading zeros.
    std::uint64_t number = 0;
    // Goes from the last byte to the first, so the first ends up lowest: 01 02 and six zero bytes
    // make 0x0201, printed as 201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) number = number << 8 | *it;
    return fmt::format("{:X}", number);
}

Verifier::Verifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
    if (init_sodium()) crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::add(std::span<const std::uint8_t> piece) {
    // Pieces must come in the package's order, as the hash depends on it. Without prehashing they
    // are ignored.
    if (signature_.prehashed) crypto_generichash_update(&hash_, piece.data(), piece.size());
}

support::Outcome<void> Verifier::finish(std::span<const std::uint8_t> whole) {
    if (!init_sodium()) return std::unexpected(std::string("the signature library could not start"));
    // Compared first, so that a wrong key is reported by its id and not as a package that does not
    // match.
    if (signature_.id != key_.id)
        return std::unexpected(fmt::format("the update was signed with key {} but the update key is {}",
                                           key_id_text(signature_.id), key_id_text(key_.id)));
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    std::span<const std::uint8_t> message = whole;
    if (signature_.prehashed) {
        // The length must be the one given to crypto_generichash_init(). This also ends the hash
        // state, so a Verifier can finish only once.
        crypto_generichash_final(&hash_, hash.data(), hash.size());
        message = hash;
    }
    if (crypto_sign_verify_detached(signature_.signature.data(), message.data(), message.size(), key_.key.data()) != 0)
        return std::unexpected(std::string("the update signature does not match the package"));
    // The global signature covers the signature's bytes followed by the trusted comment without
    // its prefix, which ties the comment to this very signature.
    std::vector<std::uint8_t> covered(signature_.signature.begin(), signature_.signature.end());
    covered.insert(covered.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
    if (crypto_sign_verify_detached(signature_.global.data(), covered.data(), covered.size(), key_.key.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment does not match its signature"));
    return {};
}

// Takes the first word that starts with the field's name: "timestamp:1 version:2.0.1" skips the
// word at 0, goes on at 12 and gives "2.0.1". Double blanks only make empty words, and a comment
// without the field gives an empty string.
std::string signed_version(std::string_view comment) {
    constexpr std::string_view kField = "version:";
    std::size_t at = 0;
    while (at < comment.size()) {
        std::size_t end = comment.find_first_of(" \t", at);
        std::string_view word = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (word.starts_with(kField)) return std::string(word.substr(kField.size()));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return {};
}

}  // namespace framework::minisign

/*
 * Encrypts the objects of the sync store and guards the key that does it. One data key, the Dek,
 * seals and opens objects, each tied to the key it is stored under. A Keyring carries that Dek
 * wrapped twice, once under a key derived from the passphrase with Argon2id and once under the
 * recovery key, so either secret gives it back. Creating a keyring derives, then wraps; unlocking
 * tries the recovery key first and derives only when that fails. Code that encrypts, decrypts or
 * draws random bytes initialises libsodium beforehand.
 */
#include "bl_sync/crypto.hpp"

#include "fields.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <sodium.h>

namespace bl_sync::crypto {

namespace {

namespace json = support::json;
using json::Json;

constexpr std::string_view magic = "BL1";
constexpr std::uint8_t format_version = 1;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// 3 bytes of magic, 1 of version and 24 of nonce make 28. With the 16-byte tag, a sealed object is
// 44 bytes longer than its plaintext; push_batches subtracts the same 44 from its byte budget, so
// the two must change together.
constexpr std::size_t header_size = magic.size() + 1 + nonce_size;
constexpr std::size_t salt_size = 16;
constexpr std::size_t min_passphrase_chars = 8;

// Every device of an account must use these same two texts, or its keyrings do not open elsewhere.
constexpr std::string_view passphrase_label = "brimlatch keyring v1: data key wrapped by the passphrase";
constexpr std::string_view recovery_label = "brimlatch keyring v1: data key wrapped by the recovery key";

// A keyring comes from the service, so its costs are not trusted: a hostile or damaged one could make every
// unlock take minutes and a gigabyte. What this program writes, with room for a device that wrote a little more,
// is all that is accepted.
constexpr std::uint32_t cost_factor = 4;
// The limits follow the costs of new keyrings. Lowering those costs also lowers the limits, and a
// keyring already written with more than four times the new value would then no longer unlock by
// passphrase.
constexpr std::uint32_t max_memory_kib = new_keyring_kdf.memory_kib * cost_factor;
constexpr std::uint32_t max_iterations = new_keyring_kdf.iterations * cost_factor;
constexpr std::uint32_t max_parallelism = new_keyring_kdf.parallelism * cost_factor;

// Initialises libsodium once; this also picks the fastest cipher code for this processor.
void ensure_sodium() {
    // C++ runs the initialiser of a local static once even when threads arrive together, which
    // matters because batches are sealed and opened on background threads.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

const std::uint8_t* as_bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For the two
// bytes C3 A9, C3 counts and A9 does not, which gives 1.
std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// The checks Argon2id itself makes, in its own order and with its own texts.
std::optional<int> argon2_params_error(std::span<const std::uint8_t> salt, const KdfParams& p) {
    if (salt.size() < ARGON2_MIN_SALT_LENGTH) return ARGON2_SALT_TOO_SHORT;
    // Argon2 needs 8 KiB for each lane, so 4 lanes need at least 32 KiB. The 8ull makes the
    // product 64 bits wide, so a huge lane count cannot wrap round to a small one.
    if (p.memory_kib < ARGON2_MIN_MEMORY || p.memory_kib < 8ull * p.parallelism) return ARGON2_MEMORY_TOO_LITTLE;
    if (p.iterations < ARGON2_MIN_TIME) return ARGON2_TIME_TOO_SMALL;
    if (p.parallelism < ARGON2_MIN_LANES) return ARGON2_LANES_TOO_FEW;
    if (p.parallelism > ARGON2_MAX_LANES) return ARGON2_LANES_TOO_MANY;
    return std::nullopt;
}

// Describes the first cost above its limit; a cost equal to the limit passes.
std::optional<std::string> over_ceiling(const KdfParams& p) {
    if (p.memory_kib > max_memory_kib)
        return fmt::format("memory cost of {} KiB is above the limit of {} KiB", p.memory_kib, max_memory_kib);
    if (p.iterations > max_iterations)
        return fmt::format("time cost of {} passes is above the limit of {} passes", p.iterations, max_iterations);
    if (p.parallelism > max_parallelism)
        return fmt::format("parallelism of {} lanes is above the limit of {} lanes", p.parallelism, max_parallelism);
    return std::nullopt;
}

// The length is checked first because the fixed-size span takes it on faith: built over fewer
// bytes, it would read past their end.
Result<Key> key_from(const Bytes& bytes) {
    if (bytes.size() != Key::size) return std::unexpected(Error::crypto("bad key length"));
    return Key(std::span<const std::uint8_t, Key::size>(bytes.data(), Key::size));
}

}  // namespace

Key::Key(std::span<const std::uint8_t, size> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

// A plain memset before the memory is given up may be dropped by the compiler; sodium_memzero is
// not.
Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

Key Key::random() {
    ensure_sodium();
    Key key;
    randombytes_buf(key.bytes_.data(), key.bytes_.size());
    return key;
}

// sodium_memcmp takes the same time wherever the keys differ, so timing tells nothing about their
// bytes.
bool Key::operator==(const Key& other) const { return sodium_memcmp(data(), other.data(), size) == 0; }

// Writes magic, version, nonce, then ciphertext with its tag. The object key goes in as associated
// data: it is not stored in the result, but open must be given the same one, so an object copied
// to another key does not open there.
Result<Bytes> Dek::seal(std::string_view object_key, std::span<const std::uint8_t> plaintext) const {
    ensure_sodium();
    Bytes out(header_size + plaintext.size() + tag_size);
    std::copy(magic.begin(), magic.end(), out.begin());
    out[magic.size()] = format_version;
    // Drawn afresh on each call, since two objects under one key and one nonce would give away how
    // their plaintexts relate. 24 random bytes are enough to make a repeat negligible.
    std::uint8_t* nonce = out.data() + magic.size() + 1;
    randombytes_buf(nonce, nonce_size);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + header_size, &written, plaintext.data(),
                                                   plaintext.size(), as_bytes(object_key), object_key.size(), nullptr,
                                                   nonce, key_.data()) != 0)
        return std::unexpected(Error::crypto("encryption failed"));
    return out;
}

Result<Bytes> Dek::open(std::string_view object_key, std::span<const std::uint8_t> sealed) const {
    ensure_sodium();
    // The size test comes first, so that the comparison and the read of the version byte stay
    // inside the buffer.
    if (sealed.size() < header_size || !std::equal(magic.begin(), magic.end(), sealed.begin()))
        return std::unexpected(Error::crypto(fmt::format("{}: not a Brimlatch object", object_key)));
    if (sealed[magic.size()] != format_version)
        return std::unexpected(
            Error::crypto(fmt::format("{}: unsupported format v{}", object_key, sealed[magic.size()])));
    auto body = sealed.subspan(header_size);
    auto failed = [&] {
        return std::unexpected(Error::crypto(fmt::format("{}: decryption failed (wrong key or tampered)", object_key)));
    };
    // Without this test the unsigned subtraction below would wrap for a body shorter than the tag.
    // A body of exactly 16 bytes is valid and opens to an empty plaintext.
    if (body.size() < tag_size) return failed();
    Bytes plain(body.size() - tag_size);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, body.data(), body.size(),
                                                   as_bytes(object_key), object_key.size(),
                                                   sealed.data() + magic.size() + 1, key_.data()) != 0)
        return failed();
    return plain;
}

std::string Dek::to_base64() const { return support::codec::base64(key_.bytes()); }

Result<Dek> Dek::from_base64(std::string_view text) {
    auto bytes = support::codec::unbase64(text);
    if (!bytes) return std::unexpected(Error::crypto("bad cached key"));
    auto key = key_from(*bytes);
    // Wiped before the result is looked at, so the decoded bytes are cleared whether or not their
    // length was right.
    sodium_memzero(bytes->data(), bytes->size());
    if (!key) return std::unexpected(Error::crypto("bad cached key length"));
    return Dek(std::move(*key));
}

// Splits the text into groups of four joined by dashes, so ABCDEFGHIJ would become ABCD-EFGH-IJ;
// substr shortens the last group by itself.
std::string RecoveryKey::display() const {
    std::string body = support::codec::base32(key_.bytes());
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += 4) {
        if (i > 0) out += '-';
        out += body.substr(i, 4);
    }
    sodium_memzero(body.data(), body.size());
    return out;
}

// Answers nothing instead of an error, because unlock tries every secret here first, and a
// passphrase is expected to fail.
std::optional<RecoveryKey> RecoveryKey::parse(std::string_view text) {
    std::string kept = detail::letters_and_digits_upper(text);
    auto bytes = support::codec::unbase32(kept);
    sodium_memzero(kept.data(), kept.size());
    if (!bytes) return std::nullopt;
    auto key = key_from(*bytes);
    sodium_memzero(bytes->data(), bytes->size());
    if (!key) return std::nullopt;
    return RecoveryKey(std::move(*key));
}

// Both branches must give the same key for the same input, or a keyring made through one would not
// open through the other. Parameters are checked up front because libsodium reports only that it
// failed, not why.
Result<Key> derive_kek(std::string_view passphrase, std::span<const std::uint8_t> salt, const KdfParams& params) {
    ensure_sodium();
    if (auto code = argon2_params_error(salt, params))
        return std::unexpected(Error::crypto(fmt::format("kdf params: {}", argon2_error_message(*code))));
    std::array<std::uint8_t, Key::size> out{};
    // With one lane libsodium computes the same Argon2id output about twice as fast as libargon2; it only takes
    // salts of its own fixed length, which is the length this program writes.
    if (params.parallelism == 1 && salt.size() == crypto_pwhash_SALTBYTES) {
        // libsodium takes memory in bytes, libargon2 in KiB: 65536 KiB becomes 67108864 bytes. The
        // cast comes before the multiplication, so the product is not cut to 32 bits where size_t
        // is wider.
        if (crypto_pwhash(out.data(), out.size(), passphrase.data(), passphrase.size(), salt.data(), params.iterations,
                          static_cast<std::size_t>(params.memory_kib) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
            return std::unexpected(
                Error::crypto(fmt::format("kdf: {}", argon2_error_message(ARGON2_MEMORY_ALLOCATION_ERROR))));
    } else {
        int rc = argon2id_hash_raw(params.iterations, params.memory_kib, params.parallelism, passphrase.data(),
                                   passphrase.size(), salt.data(), salt.size(), out.data(), out.size());
        if (rc != ARGON2_OK) return std::unexpected(Error::crypto(fmt::format("kdf: {}", argon2_error_message(rc))));
    }
    Key key{std::span<const std::uint8_t, Key::size>(out)};
    sodium_memzero(out.data(), out.size());
    return key;
}

// The result is base64 of nonce, encrypted key and tag: 24 + 32 + 16 = 72 bytes, or 96 characters.
// The label is associated data, so a copy wrapped for one secret cannot pass as the copy for the
// other.
Result<std::string> wrap(const Key& key, std::string_view label, const Dek& dek) {
    ensure_sodium();
    std::array<std::uint8_t, nonce_size + Key::size + tag_size> out{};
    randombytes_buf(out.data(), nonce_size);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + nonce_size, &written, dek.key().data(), Key::size,
                                                   as_bytes(label), label.size(), nullptr, out.data(), key.data()) != 0)
        return std::unexpected(Error::crypto("wrap failed"));
    return support::codec::base64(out);
}

// Bad base64, a wrong length and a wrong key all give the same empty answer, so the caller cannot
// tell damage from a wrong secret.
std::optional<Dek> unwrap(const Key& key, std::string_view label, std::string_view wrapped) {
    ensure_sodium();
    auto bytes = support::codec::unbase64(wrapped);
    if (!bytes || bytes->size() <= nonce_size) return std::nullopt;
    std::span<const std::uint8_t> body(bytes->data() + nonce_size, bytes->size() - nonce_size);
    // Decryption writes the body less its tag into a fixed array of Key::size bytes, so any other
    // length must stop here.
    if (body.size() != Key::size + tag_size) return std::nullopt;
    std::array<std::uint8_t, Key::size> plain{};
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, body.data(), body.size(),
                                                   as_bytes(label), label.size(), bytes->data(), key.data()) != 0)
        return std::nullopt;
    Dek dek{Key(plain)};
    sodium_memzero(plain.data(), plain.size());
    return dek;
}

Result<Keyring> Keyring::create(const Dek& dek, std::string_view passphrase, const RecoveryKey& recovery,
                                const KdfParams& params) {
    // Characters count, not bytes: four two-byte letters fill 8 bytes but are refused as 4
    // characters.
    if (count_chars(passphrase) < min_passphrase_chars)
        return std::unexpected(
            Error::invalid(fmt::format("passphrase must be at least {} characters", min_passphrase_chars)));
    ensure_sodium();
    std::array<std::uint8_t, salt_size> salt{};
    // A fresh salt gives the same passphrase a different key in each keyring. It is stored in the
    // clear because unlock needs it to derive that key again.
    randombytes_buf(salt.data(), salt.size());
    auto kek = derive_kek(passphrase, salt, params);
    if (!kek) return std::unexpected(kek.error());
    auto by_passphrase = wrap(*kek, passphrase_label, dek);
    if (!by_passphrase) return std::unexpected(by_passphrase.error());
    // The recovery key wraps directly, without Argon2id, so opening with it needs neither the salt
    // nor the costs.
    auto by_recovery = wrap(recovery.key(), recovery_label, dek);
    if (!by_recovery) return std::unexpected(by_recovery.error());
    return Keyring{1, params, support::codec::base64(salt), std::move(*by_passphrase), std::move(*by_recovery)};
}

Result<Dek> Keyring::unlock(std::string_view secret) const {
    // A passphrase may happen to read as a recovery key. Its unwrap then fails and the same text
    // goes on to be tried as a passphrase.
    if (auto recovery = RecoveryKey::parse(secret)) {
        if (auto dek = unwrap(recovery->key(), recovery_label, wrapped_by_recovery)) return std::move(*dek);
    }
    auto salt_bytes = support::codec::unbase64(salt);
    if (!salt_bytes) return std::unexpected(Error::crypto("bad salt"));
    // Must come before derive_kek, whose own checks leave high memory and iteration counts alone
    // and which would start the costly work.
    if (auto why = over_ceiling(kdf)) return std::unexpected(Error::crypto(fmt::format("kdf params: {}", *why)));
    auto kek = derive_kek(secret, *salt_bytes, kdf);
    if (!kek) return std::unexpected(kek.error());
    if (auto dek = unwrap(*kek, passphrase_label, wrapped_by_passphrase)) return std::move(*dek);
    return std::unexpected(Error::wrong_secret());
}

// The field names must match those parse reads. The costs are stored along with the salt, so a
// keyring still opens after the defaults for new ones change.
Json Keyring::to_json() const {
    Json kdf_json = Json::object();
    kdf_json["memoryKib"] = kdf.memory_kib;
    kdf_json["iterations"] = kdf.iterations;
    kdf_json["parallelism"] = kdf.parallelism;
    Json out = Json::object();
    out["version"] = version;
    out["kdf"] = std::move(kdf_json);
    out["salt"] = salt;
    out["wrappedByPassphrase"] = wrapped_by_passphrase;
    out["wrappedByRecovery"] = wrapped_by_recovery;
    return out;
}

// Checks shape only: fields, their types and the nested object. Costs and base64 are judged in
// unlock, so a keyring that parses may still fail there.
support::Outcome<Keyring> Keyring::parse(std::string_view text) {
    auto doc = json::parse_unique(text);
    if (!doc) return std::unexpected(doc.error());
    Keyring ring;
    auto version = detail::u32_field(*doc, "version");
    if (!version) return std::unexpected(version.error());
    ring.version = *version;
    auto kdf = json::field(*doc, "kdf");
    if (!kdf) return std::unexpected(kdf.error());
    if (!(*kdf)->is_object())
        return std::unexpected(fmt::format("invalid type: expected struct KdfParams, found {}", (*kdf)->type_name()));
    auto memory = detail::u32_field(**kdf, "memoryKib");
    if (!memory) return std::unexpected(memory.error());
    auto iterations = detail::u32_field(**kdf, "iterations");
    if (!iterations) return std::unexpected(iterations.error());
    auto parallelism = detail::u32_field(**kdf, "parallelism");
    if (!parallelism) return std::unexpected(parallelism.error());
    ring.kdf = {*memory, *iterations, *parallelism};
    // Each name is paired with a pointer to the member of ring it fills; the first field that
    // fails ends the parse, and the half-filled ring is dropped.
    for (auto [key, target] : {std::pair<std::string_view, std::string*>{"salt", &ring.salt},
                               {"wrappedByPassphrase", &ring.wrapped_by_passphrase},
                               {"wrappedByRecovery", &ring.wrapped_by_recovery}}) {
        auto value = detail::string_field(*doc, key);
        if (!value) return std::unexpected(value.error());
        *target = std::move(*value);
    }
    return ring;
}

}  // namespace bl_sync::crypto

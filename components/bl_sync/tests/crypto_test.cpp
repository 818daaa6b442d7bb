/*
 * Pins down the byte formats and the refusals of the sync cryptography: key derivation, sealed
 * objects, the text forms of keys, and the keyring that wraps one data key twice. Published
 * vectors and direct calls to libargon2 and libsodium serve as outside references, so a change
 * made alike to sealing and opening still shows. A keyring is followed from creation to unlocking:
 * a passphrase passes through Argon2id to reach the key that unwraps the data key, while a
 * recovery key unwraps it directly. The tests share no state beyond small helpers, and much of the
 * key material is random per run, so those checks rest on lengths, relations and error texts.
 */
#include "bl_sync/crypto.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "support/codec.hpp"

using namespace bl_sync::crypto;
using bl_sync::Error;

namespace {

// Dereferences the decoder's result without a check, so the argument has to be well-formed hex.
Bytes unhex(std::string_view text) { return *support::codec::unhex(text); }
// Copies the characters without a terminator. A literal reaches the string_view through its length
// up to the first NUL, so a zero byte written inside a literal would cut the data short there.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
// Reads exactly Key::size bytes with no length check, so the hex must decode to at least that
// many.
Key key_of(std::string_view hex) {
    Bytes b = unhex(hex);
    return Key(std::span<const std::uint8_t, Key::size>(b.data(), Key::size));
}

// Cheap costs keep the keyring tests quick; the parameters the program uses are measured in the benchmark.
constexpr KdfParams quick{1024, 1, 1};

}  // namespace

// RFC 9106, section 5.3: checks that the installed libargon2 is Argon2id version 0x13 as the keyring needs.
TEST(Argon2id, Rfc9106Vector) {
    Bytes pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
    // The context call is needed because argon2id_hash_raw has no parameters for a secret or
    // associated data. Value-initialising the struct leaves the allocator callbacks null, which
    // makes libargon2 use its own allocation.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = 32;
    ctx.pwd = pwd.data();
    ctx.pwdlen = 32;
    ctx.salt = salt.data();
    ctx.saltlen = 16;
    ctx.secret = secret.data();
    ctx.secretlen = 8;
    ctx.ad = ad.data();
    ctx.adlen = 12;
    ctx.t_cost = 3;
    // Argon2 demands at least 8 KiB per lane, so 32 KiB is the smallest memory that four lanes
    // accept.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
    EXPECT_EQ(support::codec::hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// One lane goes through libsodium, more lanes through libargon2; both must give what libargon2 gives.
TEST(Argon2id, DeriveKekMatchesLibargon2ForEveryLaneCount) {
    const std::string pass = "correct horse battery staple";
    const Bytes salt = unhex("000102030405060708090a0b0c0d0e0f");
    for (std::uint32_t lanes : {1u, 2u, 4u}) {
        // 256 KiB is above the 8 KiB per lane that Argon2 asks for, even with four lanes (32 KiB),
        // so no lane count is refused.
        KdfParams p{256, 2, lanes};
        std::array<std::uint8_t, 32> expect{};
        // libargon2 takes the passes before the memory, while KdfParams lists the memory first:
        // {256, 2, lanes} means 256 KiB and two passes.
        ASSERT_EQ(argon2id_hash_raw(p.iterations, p.memory_kib, lanes, pass.data(), pass.size(), salt.data(),
                                    salt.size(), expect.data(), expect.size()),
                  ARGON2_OK);
        auto kek = derive_kek(pass, salt, p);
        ASSERT_TRUE(kek) << kek.error().message();
        EXPECT_EQ(*kek, Key(expect)) << lanes;
    }
}

TEST(Argon2id, ParametersArgon2RefusesAreReportedWithItsText) {
    const Bytes salt(16, 7);
    struct Case {
        KdfParams params;
        int code;
    };
    // The first row is under Argon2's floor of 8 KiB; the second passes that floor but not 8 KiB
    // for each of its four lanes, which is 32. In the last row 1u << 24 lanes is one above the
    // maximum, and the memory of 1u << 30 KiB exceeds the 2^27 those lanes need, so the lane count
    // is what gets refused. The keyring's own lower cost limits do not apply at this level.
    const Case cases[] = {
        {{4, 1, 1}, ARGON2_MEMORY_TOO_LITTLE},
        {{16, 1, 4}, ARGON2_MEMORY_TOO_LITTLE},
        {{1024, 0, 1}, ARGON2_TIME_TOO_SMALL},
        {{1024, 1, 0}, ARGON2_LANES_TOO_FEW},
        {{1u << 30, 1, 1u << 24}, ARGON2_LANES_TOO_MANY},
    };
    for (const auto& c : cases) {
        auto kek = derive_kek("passphrase", salt, c.params);
        ASSERT_FALSE(kek);
        EXPECT_EQ(kek.error().kind, Error::Kind::Crypto);
        EXPECT_EQ(kek.error().message(), std::string("kdf params: ") + argon2_error_message(c.code));
    }
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1, laid out as a sealed object whose store key is the AAD.
TEST(SealedObject, OpensTheXChaCha20Poly1305Vector) {
    Dek dek(key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
    Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    // The parts are appended in the order of the sealed layout: 4 header bytes, 24 of nonce, 114
    // of ciphertext and 16 of tag. Opening finds them by position, so the order cannot change.
    Bytes sealed = bytes_of("BL1\x01");
    for (auto part : {unhex("404142434445464748494a4b4c4d4e4f5051525354555657"),
                      unhex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
                            "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
                            "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"),
                      unhex("c0875924c1c7987947deafd8780acf49")})
        sealed.insert(sealed.end(), part.begin(), part.end());
    // The associated data is binary, not text, so it is passed with its explicit length as if it
    // were a store key.
    auto plain = dek.open(std::string_view(reinterpret_cast<const char*>(aad.data()), aad.size()), sealed);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(std::string(plain->begin(), plain->end()),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              "sunscreen would be it.");
}

TEST(SealedObject, RoundTripAndLayout) {
    Dek dek = Dek::random();
    // The overhead is 4 header bytes, 24 of nonce and 16 of tag, 44 in all, and the ciphertext is
    // as long as the plaintext: "a note" seals to 50 bytes.
    for (std::string_view text : {"", "a note", "x"}) {
        auto sealed = dek.seal("v1/log/dev/1", bytes_of(text));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), 44 + text.size());
        EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), std::string("BL1\x01", 4));
        auto plain = dek.open("v1/log/dev/1", *sealed);
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(*plain, bytes_of(text));
    }
    // A fresh nonce each time: the same plaintext never seals to the same bytes.
    EXPECT_NE(*dek.seal("k", bytes_of("same")), *dek.seal("k", bytes_of("same")));
}

TEST(SealedObject, AnyChangedByteWrongKeyOrOtherStoreKeyRefuses) {
    Dek dek = Dek::random();
    const Bytes sealed = *dek.seal("v1/snap/a", bytes_of("secret note body"));
    // The 16-byte plaintext seals to 60 bytes, so the loop passes over the header, the nonce, the
    // ciphertext and the tag, and proves that no position goes unchecked.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes changed = sealed;
        // Flipping the lowest bit turns the version byte from 1 to 0, which is where "v0" in the
        // expected text comes from.
        changed[i] ^= 0x01;
        auto opened = dek.open("v1/snap/a", changed);
        ASSERT_FALSE(opened) << i;
        // Magic and version are judged before decryption, so damage in bytes 0 to 3 gets a message
        // of its own. From byte 4 on, a changed nonce, ciphertext or tag ends in the same failed
        // authentication.
        std::string expect = i < 3    ? "v1/snap/a: not a Brimlatch object"
                             : i == 3 ? "v1/snap/a: unsupported format v0"
                                      : "v1/snap/a: decryption failed (wrong key or tampered)";
        EXPECT_EQ(opened.error().message(), expect) << i;
    }
    EXPECT_EQ(Dek::random().open("v1/snap/a", sealed).error().message(),
              "v1/snap/a: decryption failed (wrong key or tampered)");
    // The store key is authenticated along with the content, so an object moved to another key
    // does not open. The message names the key given to open, not the one used for sealing.
    EXPECT_EQ(dek.open("v1/snap/b", sealed).error().message(), "v1/snap/b: decryption failed (wrong key or tampered)");
}

TEST(SealedObject, MalformedInputs) {
    Dek dek = Dek::random();
    Bytes v2 = *dek.seal("k", bytes_of("x"));
    // Byte 3 holds the version. The rest stays as sealed, so the version alone causes the refusal.
    v2[3] = 2;
    struct Case {
        Bytes bytes;
        std::string expect;
    };
    // Input without the full magic and version is called a foreign object. With a correct header,
    // a short body counts as a failed decryption instead: 4 + 24 bytes hold a nonce but no tag,
    // and 4 + 39 bytes are one short of the 44 that an empty plaintext needs.
    const Case cases[] = {
        {Bytes(27, 0), "k: not a Brimlatch object"},
        {bytes_of("BL1"), "k: not a Brimlatch object"},
        {bytes_of("XYZ\x01" + std::string(40, 'a')), "k: not a Brimlatch object"},
        {v2, "k: unsupported format v2"},
        {bytes_of("BL1\x01" + std::string(24, 'n')), "k: decryption failed (wrong key or tampered)"},
        {bytes_of("BL1\x01" + std::string(39, 'n')), "k: decryption failed (wrong key or tampered)"},
    };
    for (const auto& c : cases) {
        auto opened = dek.open("k", c.bytes);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.expect);
    }
}

TEST(DekText, RoundTripAndRefusals) {
    Dek dek = Dek::random();
    std::string text = dek.to_base64();
    // 32 bytes make eleven base64 groups of four characters, the last one padded with a single
    // "=".
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(*Dek::from_base64(text), dek);
    struct Case {
        std::string text, expect;
    };
    // Keys of 31 and 33 bytes also encode to 44 characters, so the length has to be checked after
    // decoding. Text that does not decode at all gets the shorter message, and that includes the
    // 43 characters left once the padding sign is cut off.
    const Case cases[] = {
        {support::codec::base64(Bytes(31, 9)), "bad cached key length"},
        {support::codec::base64(Bytes(33, 9)), "bad cached key length"},
        {"!" + text.substr(1), "bad cached key"},
        {text.substr(0, 43), "bad cached key"},
        {"", "bad cached key length"},
    };
    for (const auto& c : cases) EXPECT_EQ(Dek::from_base64(c.text).error().message(), c.expect) << c.text;
}

TEST(RecoveryKeyText, DisplayFormAndTheFormsParseAccepts) {
    for (int round = 0; round < 20; ++round) {
        RecoveryKey key = RecoveryKey::random();
        std::string shown = key.display();
        // The 256 bits of a key need 52 base32 symbols at five bits each. In 13 groups of four
        // with 12 dashes between them that makes 64 characters.
        ASSERT_EQ(shown.size(), 64u);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            // Counting from zero, the dashes stand at 4, 9 and so on up to 59.
            if (i % 5 == 4) EXPECT_EQ(shown[i], '-') << shown;
            else EXPECT_TRUE((shown[i] >= 'A' && shown[i] <= 'Z') || (shown[i] >= '2' && shown[i] <= '7')) << shown;
        }
        std::string lower = shown, spaced = shown, bare;
        // The cast to unsigned char matters because std::tolower is undefined for negative values
        // other than EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : spaced)
            if (c == '-') c = ' ';
        for (char c : shown)
            if (c != '-') bare += c;
        for (const auto& form : {shown, lower, spaced, bare, "\n " + shown + "\n"})
            EXPECT_EQ(RecoveryKey::parse(form), key) << form;
    }
    std::string good = RecoveryKey::random().display();
    // The first two are one symbol short and one symbol too long, and the third ends in "1", which
    // is not in the alphabet of A to Z and 2 to 7.
    for (const std::string& bad : {good.substr(0, 63), good + "A", good.substr(0, 62) + "1", std::string()})
        EXPECT_FALSE(RecoveryKey::parse(bad)) << bad;
}

TEST(KeyringTest, OpensWithThePassphraseOrTheRecoveryKeyInAnyForm) {
    Dek dek = Dek::random();
    RecoveryKey recovery = RecoveryKey::random();
    auto ring = Keyring::create(dek, "correct horse", recovery, quick);
    ASSERT_TRUE(ring) << ring.error().message();
    EXPECT_EQ(ring->version, 1u);
    EXPECT_EQ(ring->kdf, quick);
    EXPECT_EQ(ring->salt.size(), 24u);
    // A wrapped key is 24 bytes of nonce, 32 of key and 16 of tag. Those 72 bytes are 96 base64
    // characters without padding.
    EXPECT_EQ(ring->wrapped_by_passphrase.size(), 96u);
    EXPECT_EQ(ring->wrapped_by_recovery.size(), 96u);

    std::string shown = recovery.display(), lower = shown, bare;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Unlike in the display test, the dashes become spaces here instead of being dropped.
    for (char c : shown) bare += c == '-' ? ' ' : c;
    for (const auto& secret : {std::string("correct horse"), shown, lower, bare}) {
        auto opened = ring->unlock(secret);
        ASSERT_TRUE(opened) << secret << ": " << opened.error().message();
        EXPECT_EQ(*opened, dek);
    }
    // A passphrase has to match exactly: neither a trailing space nor a different case is
    // forgiven, although the recovery key allows both. One shared message covers a wrong
    // passphrase and a wrong recovery key.
    for (const auto& wrong :
         {std::string("correct horse "), std::string("Correct horse"), RecoveryKey::random().display()}) {
        auto opened = ring->unlock(wrong);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, Error::Kind::WrongSecret);
        EXPECT_EQ(opened.error().message(), "wrong passphrase or recovery key");
    }
}

TEST(KeyringTest, ASecretThatParsesAsARecoveryKeyIsStillTriedAsThePassphrase) {
    Dek dek = Dek::random();
    std::string passphrase = RecoveryKey::random().display();
    // The passphrase has the form of a recovery key but differs from the one this keyring was made
    // with. A failed unwrap as a recovery key must therefore not end the unlock, or the owner of
    // such a passphrase would be locked out.
    auto ring = Keyring::create(dek, passphrase, RecoveryKey::random(), quick);
    ASSERT_TRUE(ring);
    EXPECT_EQ(*ring->unlock(passphrase), dek);
}

TEST(KeyringTest, PassphraseLengthCountsCharactersNotBytes) {
    Dek dek = Dek::random();
    RecoveryKey recovery = RecoveryKey::random();
    auto short_one = Keyring::create(dek, "seven c", recovery, quick);
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().kind, Error::Kind::Invalid);
    EXPECT_EQ(short_one.error().message(), "passphrase must be at least 8 characters");
    // Seven accented letters are 14 bytes and still too short; eight are enough.
    EXPECT_FALSE(Keyring::create(dek, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", recovery, quick));
    // Eight different letters of two bytes each: 16 bytes, 8 characters, exactly the minimum.
    auto accented = Keyring::create(dek, "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00e7", recovery, quick);
    ASSERT_TRUE(accented);
    EXPECT_EQ(*accented->unlock("\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00e7"), dek);
}

TEST(KeyringTest, DamagedSaltOrHostileCostsStillOpenWithTheRecoveryKey) {
    Dek dek = Dek::random();
    RecoveryKey recovery = RecoveryKey::random();
    Keyring ring = *Keyring::create(dek, "correct horse", recovery, quick);
    struct Case {
        std::string salt;
        KdfParams kdf;
        std::string expect;
    };
    // The first row for each cost is one above its limit. Memory is judged first, so the row that
    // exceeds all three limits reports memory. The last two rows sit exactly on the limits and are
    // derived, but other costs give another key, hence the answer for a wrong secret.
    const Case cases[] = {
        {"not base64!", quick, "bad salt"},
        {ring.salt, {262145, 3, 1}, "kdf params: memory cost of 262145 KiB is above the limit of 262144 KiB"},
        {ring.salt, {65536, 13, 1}, "kdf params: time cost of 13 passes is above the limit of 12 passes"},
        {ring.salt, {65536, 3, 5}, "kdf params: parallelism of 5 lanes is above the limit of 4 lanes"},
        // Costs of over a minute and a gigabyte for each unlock.
        {ring.salt, {1u << 20, 32, 64}, "kdf params: memory cost of 1048576 KiB is above the limit of 262144 KiB"},
        // Up to four times the costs a new keyring gets are derived (and then do not open this one).
        {ring.salt, {262144, 1, 1}, "wrong passphrase or recovery key"},
        {ring.salt, {64, 12, 4}, "wrong passphrase or recovery key"},
    };
    for (const auto& c : cases) {
        // Each case damages its own copy, so the wrapped keys and the original salt stay intact
        // for the next one.
        Keyring damaged = ring;
        damaged.salt = c.salt;
        damaged.kdf = c.kdf;
        auto opened = damaged.unlock("correct horse");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.expect);
        // The recovery key is used as it is, without salt or key derivation, so damage to either
        // must not keep it from opening the keyring.
        EXPECT_EQ(*damaged.unlock(recovery.display()), dek);
    }
}

TEST(KeyringTest, WrappedKeyOpensOnlyWithItsKeyAndLabel) {
    Dek dek = Dek::random();
    Key key = Key::random();
    auto wrapped = wrap(key, "label a", dek);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(unwrap(key, "label a", *wrapped), dek);
    EXPECT_FALSE(unwrap(key, "label b", *wrapped));
    EXPECT_FALSE(unwrap(Key::random(), "label a", *wrapped));
    // The full value is 72 bytes. The first 24 are the nonce alone, and 71 is one byte short of a
    // complete tag, so both cuts must be refused.
    Bytes raw = *support::codec::unbase64(*wrapped);
    for (const auto& bad : {std::string("***"), support::codec::base64(std::span(raw).first(24)),
                            support::codec::base64(std::span(raw).first(71))})
        EXPECT_FALSE(unwrap(key, "label a", bad)) << bad;
}

// A keyring from the server is outside input: a wrapped key that opens with the right key and label but holds
// more than one key's bytes is refused before it is decrypted into a key-sized buffer.
TEST(KeyringTest, AWrappedKeyLongerThanOneKeyIsRefused) {
    Dek dek = Dek::random();
    RecoveryKey recovery = RecoveryKey::random();
    Keyring ring = *Keyring::create(dek, "correct horse", recovery, quick);
    // This has to equal the keyring's own label byte for byte. With any other text the refusal
    // would come from failed authentication, and the length check would go untested.
    const std::string_view label = "brimlatch keyring v1: data key wrapped by the recovery key";
    Bytes plain(Key::size + (64u << 10), 0x5a);
    Bytes sealed(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                 crypto_aead_xchacha20poly1305_ietf_ABYTES);
    // The nonce goes in front of the ciphertext and tag, the same layout wrap produces, so apart
    // from its length this value is a valid wrapped key.
    randombytes_buf(sealed.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                         nullptr, plain.data(), plain.size(),
                                                         reinterpret_cast<const std::uint8_t*>(label.data()),
                                                         label.size(), nullptr, sealed.data(), recovery.key().data()),
              0);
    // Only the recovery copy is replaced. The copy wrapped by the passphrase still opens at the
    // end, so one bad entry does not spoil the other.
    ring.wrapped_by_recovery = support::codec::base64(sealed);
    EXPECT_FALSE(unwrap(recovery.key(), label, ring.wrapped_by_recovery));
    auto opened = ring.unlock(recovery.display());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Error::Kind::WrongSecret);
    EXPECT_EQ(*ring.unlock("correct horse"), dek);
}

TEST(KeyringJson, WritesTheFieldsInOrderAndReadsThemStrictly) {
    Keyring ring = *Keyring::create(Dek::random(), "correct horse", RecoveryKey::random(), {65536, 3, 1});
    auto json = ring.to_json();
    std::string text = json.dump(2);
    // Compares the text itself and not a parsed value, because parsing would hide the order of the
    // fields.
    EXPECT_TRUE(
        text.starts_with("{\n  \"version\": 1,\n  \"kdf\": {\n    \"memoryKib\": 65536,\n    \"iterations\": 3,\n"
                         "    \"parallelism\": 1\n  },\n  \"salt\": \""))
        << text;
    EXPECT_LT(text.find("\"wrappedByPassphrase\""), text.find("\"wrappedByRecovery\""));
    auto back = Keyring::parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->to_json(), json);

    // Applies the change to a fresh copy, so the cases do not build on one another.
    auto with = [&](auto change) {
        auto copy = json;
        change(copy);
        return copy.dump();
    };
    struct Case {
        std::string text, expect;
    };
    // 4294967296 is 2^32, one above the largest u32. The duplicates are raw text because a JSON
    // object value cannot hold a name twice. Both of those texts also lack other fields, so a
    // duplicate is reported ahead of a missing field.
    const Case cases[] = {
        {with([](auto& j) { j.erase("salt"); }), "missing field `salt`"},
        {with([](auto& j) { j["kdf"].erase("iterations"); }), "missing field `iterations`"},
        {with([](auto& j) { j["version"] = 4294967296; }), "invalid value: integer 4294967296, expected u32"},
        {R"({"version":1,"version":1})", "duplicate field `version`"},
        {R"({"version":1,"kdf":{"memoryKib":1,"memoryKib":2}})", "duplicate field `memoryKib`"},
    };
    for (const auto& c : cases) {
        auto read = Keyring::parse(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.expect);
    }
    // An unknown field is accepted but not kept: writing the keyring again gives the JSON without
    // it.
    auto extra = Keyring::parse(with([](auto& j) { j["comment"] = "kept by a newer version"; }));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->to_json(), json);
}

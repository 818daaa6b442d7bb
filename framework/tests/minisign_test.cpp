/*
 * Checks the framework's minisign reader against the minisign program itself, on keys and
 * signatures the program makes during the test. One test edits the comment lines of both files and
 * expects the same verdict from each side. The other swaps the key id in a public key file and
 * compares how each side names it in its refusal. The program reads the files as they are, while
 * the framework's readers take them in base64.
 */
#include "framework/minisign.hpp"

#include <gtest/gtest.h>

#include "release_channel.hpp"

namespace {

namespace fs = std::filesystem;
namespace minisign = framework::minisign;
using framework::testing::SigningKey;
using framework::testing::base64_of;
using framework::testing::read_text;
using framework::testing::write_text;

// What minisign -V says of a package, its signature file and a public key file: whether it verifies, and its
// error output.
std::pair<bool, std::string> minisign_verify(const fs::path& pub, const fs::path& file, const fs::path& sig) {
    support::process::Options o;
    o.program = "minisign";
    o.args = {"-V", "-q", "-p", pub.string(), "-m", file.string(), "-x", sig.string()};
    auto ran = support::process::capture(o);
    // A program that could not be run counts as not verified, with the reason in place of its
    // error output.
    if (!ran) return {false, ran.error().message()};
    return {ran->exit.success(), ran->err};
}

// A view of the text without a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lines count from 0 and the line break stays in place. Index 2 skips two breaks and so replaces
// the third line, which in a signature file is the trusted comment. The index must name a line the
// file has.
std::string replaced_line(std::string file, std::size_t index, std::string_view line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
    file.replace(start, file.find('\n', start) - start, line);
    return file;
}

}  // namespace

// Each edited file is read the way minisign -V reads it: taken, or refused.
TEST(Minisign, CommentLinesAsMinisignReadsThem) {
    support::TempDir dir;
    SigningKey signing(dir.path(), "release");
    const auto package = dir / "package";
    write_text(package, std::string(3000, 'p'));
    (void)signing.sign(package, "version:1.1.0");
    // Read from disk because sign returns the base64 form, and the cases edit the plain text.
    const std::string signature = read_text(package.string() + ".minisig");
    const std::string key_file = read_text(signing.pub);
    std::string crlf;
    for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    // ok is the one verdict expected of both the framework and the program.
    struct Case {
        std::string name, signature, key;
        bool ok;
    };
    // The untrusted comment is not covered by the signature, so its text may change but its prefix
    // may not. The trusted comment is covered; its case keeps the text and drops only the blank,
    // so the prefix is what gets it refused.
    const Case cases[] = {
        {"as written", signature, key_file, true},
        {"untrusted comment without its blank", replaced_line(signature, 0, "untrusted comment:x"), key_file, false},
        {"untrusted comment prefix alone", replaced_line(signature, 0, "untrusted comment:"), key_file, false},
        {"empty untrusted comment", replaced_line(signature, 0, "untrusted comment: "), key_file, true},
        {"untrusted comment in capitals", replaced_line(signature, 0, "Untrusted comment: x"), key_file, false},
        {"trusted comment without its blank", replaced_line(signature, 2, "trusted comment:version:1.1.0"), key_file,
         false},
        {"carriage returns", crlf, key_file, true},
        // The key file's first line is a comment to minisign, whatever it holds.
        {"key comment without its blank", signature, replaced_line(key_file, 0, "untrusted comment:x"), true},
        {"key comment of any text", signature, replaced_line(key_file, 0, "my release key"), true},
    };
    const std::string content = read_text(package);
    for (const auto& c : cases) {
        const auto sig_file = dir / "case.minisig";
        const auto pub_file = dir / "case.pub";
        write_text(sig_file, c.signature);
        write_text(pub_file, c.key);
        auto key = minisign::read_public_key(base64_of(c.key));
        auto sig = minisign::read_signature(base64_of(c.signature));
        bool ours = false;
        // A refusal may come from either reader or from finish; all of them leave ours false.
        if (key && sig) {
            minisign::Verifier verifier(*key, *sig);
            verifier.add(bytes_of(content));
            ours = verifier.finish(bytes_of(content)).has_value();
        }
        EXPECT_EQ(ours, c.ok) << c.name;
        EXPECT_EQ(minisign_verify(pub_file, package, sig_file).first, c.ok) << c.name;
    }
}

// A key id is written as minisign writes it in its own message about a signature made with another key.
TEST(Minisign, KeyIdTextAsMinisignPrintsIt) {
    support::TempDir dir;
    SigningKey signing(dir.path(), "release");
    const auto package = dir / "package";
    write_text(package, "data");
    const std::string signature = signing.sign(package, "version:1.1.0");
    const std::string key_file = read_text(signing.pub);
    auto real = minisign::read_public_key(base64_of(key_file));
    ASSERT_TRUE(real) << real.error();

    struct Case {
        minisign::KeyId id;
        std::string text;
    };
    // The id is printed from its last byte to its first, in hex without leading zeros. The first
    // case reads 01 3E B3 and so on backwards, and its text starts at 13EB. An id of all zeros
    // still prints one digit.
    const Case cases[] = {
        {{0x7A, 0x12, 0x18, 0xAE, 0x11, 0xB3, 0x3E, 0x01}, "13EB311AE18127A"},
        {{0x7A, 0, 0, 0, 0, 0, 0, 0}, "7A"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "EFCDAB8967452301"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(minisign::key_id_text(c.id), c.text);
        // A key file that differs from the signing key in its id alone.
        auto line = support::codec::unbase64(key_file.substr(key_file.find('\n') + 1, 56));
        // The key line's 56 base64 characters decode to 42 bytes: two for the algorithm, eight for
        // the id and 32 for the key.
        ASSERT_TRUE(line && line->size() == 42);
        // Overwrites bytes 2 to 9, leaving the algorithm and the key itself as they were.
        std::copy(c.id.begin(), c.id.end(), line->begin() + 2);
        const std::string other = key_file.substr(0, key_file.find('\n') + 1) + support::codec::base64(*line) + "\n";
        const auto pub_file = dir / "other.pub";
        write_text(pub_file, other);
        auto [ok, said] = minisign_verify(pub_file, package, package.string() + ".minisig");
        ASSERT_FALSE(ok);
        // The line break in the expected text ends the id, so a longer id that merely starts the
        // same does not match.
        EXPECT_NE(said.find("but the key id in the public key is " + c.text + "\n"), std::string::npos) << said;

        auto key = minisign::read_public_key(base64_of(other));
        auto sig = minisign::read_signature(signature);
        // Both files still parse; the differing ids are reported only by finish.
        ASSERT_TRUE(key && sig);
        minisign::Verifier verifier(*key, *sig);
        const std::string content = read_text(package);
        verifier.add(bytes_of(content));
        auto refused = verifier.finish(bytes_of(content));
        ASSERT_FALSE(refused);
        // The signing key's id comes first, then the id of the edited key file.
        EXPECT_EQ(refused.error(), "the update was signed with key " + minisign::key_id_text(real->id) +
                                       " but the update key is " + c.text);
    }
}

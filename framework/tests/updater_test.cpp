/*
 * Tests the updater from manifest to installed program: signature checks, version order, manifest
 * parsing, the choice between endpoints, then download, install and restart. A `ReleaseChannel`
 * supplies the signing key, the endpoint answers, the published packages and a scratch folder, and
 * the updater under test is built from its config. The `Install` tests share a fixture which puts
 * an old program on disk, signs and publishes a package, and lets a test compare the program file
 * before and after. Outcomes are mostly flattened to one line of text, so that a table row can
 * state success and the exact error alike. Some tests change the process environment or mount over
 * a file, and undo that before they end.
 */
#include "framework/updater.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/minisign.hpp"
#include "release_channel.hpp"
#include "support/testing/as_root.hpp"
#include "support/thread.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Installed;
using framework::plugins::CheckError;
using framework::plugins::Update;
using framework::testing::ReleaseChannel;
using framework::testing::read_text;
using framework::testing::write_text;

// A stand-in for an AppImage: the ELF magic, then a text naming the release.
std::string elf(std::string_view release) {
    // The literal is split because a hex escape takes every hex digit that follows: written as one
    // piece, the `E` of `ELF` would be read as part of `\x7f`.
    return std::string(
               "\x7f"
               "ELF") +
           "release " + std::string(release);
}

// Runs the real `minisign` program and takes its exit status as the verdict. A program that cannot
// be started also counts as a refusal, so without `minisign` installed the rows that expect
// acceptance fail while the others still pass.
bool minisign_accepts(const fs::path& pub, const fs::path& file, const fs::path& sig) {
    support::process::Options o;
    o.program = "minisign";
    o.args = {"-V", "-q", "-p", pub.string(), "-m", file.string(), "-x", sig.string()};
    auto ran = support::process::capture(o);
    return ran && ran->exit.success();
}

// Flattens the three outcomes of a check into one line: an error becomes its kind and message, an
// empty optional becomes `none`, and an update becomes version, url and notes, with `-` for absent
// notes.
std::string describe(const std::expected<std::optional<Update>, CheckError>& r) {
    if (!r) {
        const char* kind = r.error().kind == CheckError::Kind::Failed             ? "failed"
                           : r.error().kind == CheckError::Kind::PlatformNotFound ? "platform"
                                                                                  : "fallbacks";
        return fmt::format("{}: {}", kind, r.error().message);
    }
    // The outer `expected` holds a value here, but the optional inside may still be empty, so this
    // has to come before the `(*r)->` accesses.
    if (!*r) return "none";
    return fmt::format("{} {} {}", (*r)->version, (*r)->url, (*r)->notes.value_or("-"));
}

// Our check and minisign's own -V say the same of every signature over one package.
TEST(Minisign, AgreesWithMinisignOverOnePackage) {
    ReleaseChannel channel;
    const auto package = channel.dir / "package";
    write_text(package, elf("1.1.0") + std::string(5000, 'p'));
    framework::testing::SigningKey other(channel.dir.path(), "other");
    struct Case {
        // The signature is kept as the base64 text that `sign` returns, the form `read_signature`
        // takes; `ok` is the one verdict both implementations must reach.
        std::string name;
        std::string signature;
        bool ok;
    };
    std::vector<Case> cases;
    cases.push_back({"prehashed", channel.key.sign(package, "timestamp:1\tversion:1.1.0"), true});
    cases.push_back({"legacy", channel.key.sign(package, "version:1.1.0", true), true});
    // A well-formed signature over the right bytes, refused only because it is checked against
    // `channel.key` and not the key that made it.
    cases.push_back({"another key", other.sign(package, "version:1.1.0"), false});
    {
        (void)channel.key.sign(package, "version:1.1.0");
        // Signing also leaves the signature beside the package as `.minisig`. The package is
        // signed once more just before this read because the earlier calls used other comments,
        // keys or forms.
        std::string file = read_text(package.string() + ".minisig");
        // Both texts are 13 characters long, so only the version inside the trusted comment
        // changes and the file keeps its layout. The signature over the package bytes stays
        // intact, which leaves the signature over the comment to expose the edit.
        file.replace(file.find("version:1.1.0"), 13, "version:9.9.9");
        cases.push_back({"changed trusted comment", framework::testing::base64_of(file), false});
    }
    cases.push_back({"none", "", false});
    auto key = framework::minisign::read_public_key(channel.key.public_key());
    ASSERT_TRUE(key) << key.error();

    const std::string content = read_text(package);
    // The span only borrows from `content`, which therefore has to stay alive and unchanged
    // through the loop.
    const std::span bytes_of(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    for (const auto& c : cases) {
        auto sig = framework::minisign::read_signature(c.signature);
        // Stays false when the signature cannot even be parsed, so an unreadable signature counts
        // as a refusal, just as it does for the command line tool.
        bool ours = false;
        if (sig) {
            // A verifier carries the state of one check, so each case gets a new one; the bytes go
            // in through `add`, and `finish` gives the verdict.
            framework::minisign::Verifier verifier(*key, *sig);
            verifier.add(bytes_of);
            ours = verifier.finish(bytes_of).has_value();
        }
        const auto sig_file = channel.dir / "case.minisig";
        // `minisign` reads the plain signature file, so the base64 layer is removed first. Text
        // that does not decode leads to an empty file, which still puts the question to the tool.
        auto decoded = support::codec::unbase64(c.signature);
        write_text(sig_file, decoded ? std::string(decoded->begin(), decoded->end()) : "");
        EXPECT_EQ(ours, c.ok) << c.name;
        EXPECT_EQ(minisign_accepts(channel.key.pub, package, sig_file), c.ok) << c.name;
    }

    // A flipped byte of the package.
    auto good = framework::minisign::read_signature(channel.key.sign(package, "version:1.1.0"));
    ASSERT_TRUE(good);
    std::string bytes = read_text(package);
    bytes[100] ^= 1;
    const std::span flipped_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    framework::minisign::Verifier flipped_check(*key, *good);
    flipped_check.add(flipped_bytes);
    auto flipped = flipped_check.finish(flipped_bytes);
    ASSERT_FALSE(flipped);
    EXPECT_EQ(flipped.error(), "the update signature does not match the package");
    // Overwrites the package only after `good` was signed, so the `.minisig` beside it still
    // belongs to the unflipped bytes and the tool has to refuse the pair.
    write_text(package, bytes);
    EXPECT_FALSE(minisign_accepts(channel.key.pub, package, package.string() + ".minisig"));
    // The fields of a trusted comment may be parted by a tab or a space; here `version:` follows a
    // space and is still found.
    EXPECT_EQ(framework::minisign::signed_version("timestamp:1\tfile:x version:2.0.1"), "2.0.1");
}

// Both refusals come from `signed_updater` itself, so a bad configuration is reported before any
// check is made.
TEST(SignedUpdater, RefusesWhatCannotServe) {
    framework::UpdaterConfig none;
    none.current_version = "0.9.0";
    auto a = framework::signed_updater(none);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Updater does not have any endpoints set.");
    // The first endpoint is acceptable and the second is not: one insecure entry is enough to
    // refuse the whole list, even when it would serve only as the fallback.
    none.endpoints = {"https://example.org/update.json", "http://example.org/update.json"};
    auto b = framework::signed_updater(none);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST(SignedUpdater, VersionsAreDottedNumbers) {
    struct Case {
        std::string version, current;
        std::string expect;
    };
    const Case cases[] = {
        {"0.10.0", "0.9.0", "1"},
        {"0.9.0", "0.9.0", "0"},
        {"0.8.9", "0.9.0", "0"},
        {"1", "0.9.0", "1"},
        {"0.9.0.1", "0.9.0", "1"},
        {"0.9", "0.9.0", "0"},
        {"1.x", "0.9.0", "the version `1.x` is not dotted numbers"},
        {"", "0.9.0", "the version `` is not dotted numbers"},
    };
    for (const auto& c : cases) {
        auto r = framework::is_newer(c.version, c.current);
        // There are two layers to tell apart: `r` says whether the versions could be compared, and
        // `*r` whether the first is newer. Testing `r` alone would take "not newer" for "newer".
        EXPECT_EQ(r ? std::string(*r ? "1" : "0") : r.error(), c.expect) << c.version;
    }
}

// Each field as read, or the reason the text is refused; an entry without both texts is kept as lacking them.
TEST(ReleaseManifest, ReadsItsFieldsOrSaysWhatIsWrong) {
    // Puts a parsed manifest on one line, or returns the parser's error as it is, so that both
    // kinds of row compare against a single text.
    auto describe_manifest = [](std::string_view text) -> std::string {
        auto m = framework::read_manifest(text);
        if (!m) return m.error();
        std::string out = fmt::format("{} notes={} date={}", m->version, m->notes.value_or("-"), m->date.value_or("-"));
        // The expected texts list the platforms as `a`, `b`, `c`, so they depend on the order in
        // which this map is walked. An entry without a usable package still appears with its key.
        for (const auto& [key, package] : m->platforms)
            out += package ? fmt::format(" {}={},{}", key, package->url, package->signature)
                           : fmt::format(" {}=lacking", key);
        return out;
    };
    struct Case {
        std::string text, expect;
    };
    // A null `notes` is read as absent, but a value of another type refuses the whole manifest.
    // Platform entries are treated more gently: a missing signature, a non-object or a numeric
    // signature spoils that entry alone.
    const Case cases[] = {
        {R"({"version":"1.1.0","notes":"n","pub_date":"d","platforms":{"a":{"url":"u","signature":"s"}}})",
         "1.1.0 notes=n date=d a=u,s"},
        {R"({"version":"1.1.0","notes":null,"platforms":{"a":{"url":"u"},"b":"x","c":{"url":"u","signature":1}}})",
         "1.1.0 notes=- date=- a=lacking b=lacking c=lacking"},
        {R"([1])", "the release JSON is not an object"},
        {R"({"version":1,"platforms":{}})", "the release JSON has no `version` text"},
        {R"({"version":"1","notes":["x"],"platforms":{}})", "the release JSON's `notes` is not a text"},
        {R"({"version":"1","pub_date":5,"platforms":{}})", "the release JSON's `pub_date` is not a text"},
        {R"({"version":"1","platforms":[]})", "the release JSON has no `platforms` object"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_manifest(c.text), c.expect) << c.text;
    // Text cut off in the middle of the JSON. Only the refusal is checked here, not its wording.
    EXPECT_FALSE(framework::read_manifest("{\"version\":"));
}

TEST(SignedUpdater, ReadsTheManifestFromTheFirstEndpointThatServesOne) {
    ReleaseChannel channel;
    const std::string target = *framework::platform_target();
    // This test only calls `check`, which reports the package url without fetching it, so nothing
    // needs to answer at this address.
    const std::string url = "https://127.0.0.1:1/pkg/app";
    // `good` lists the package under the key for the install kind and `plain` under the bare
    // target. Together they show that an AppImage install accepts either key.
    const std::string good = ReleaseChannel::manifest("1.1.0", target + "-appimage", url, "c2ln");
    const std::string plain = ReleaseChannel::manifest("0.10.0", target, url, "c2ln");
    struct Case {
        std::string name;
        // These are the answers of endpoints 0 and 1. A row that leaves `fallback` as `{}` expects
        // the primary to settle the matter.
        framework::testing::Answer primary, fallback;
        // The kind decides which platform keys are tried: a Deb install looks for `<target>-deb`
        // and then `<target>`, while Unknown looks only for `<target>`. That is why `good`, which
        // has just the `-appimage` key, yields a different error for Unknown.
        Installed::Kind kind;
        std::string expect;
    };
    // A bad status, text that is not a manifest or an undotted version moves the check on to the
    // fallback; a 204 or a version that is not newer ends it with no update. When both endpoints
    // fail, a reason found in a document outlives a later bad status: a web page followed by 503
    // reports the page. Of two unusable documents, the later one is reported.
    const Case cases[] = {
        {"newer", {200, good}, {500, ""}, Installed::Kind::AppImage, "1.1.0 " + url + " What is new"},
        {"0.10.0 over 0.9.0 by the plain key",
         {200, plain},
         {},
         Installed::Kind::AppImage,
         "0.10.0 " + url + " What is new"},
        {"same version",
         {200, ReleaseChannel::manifest("0.9.0", target, url, "x")},
         {},
         Installed::Kind::AppImage,
         "none"},
        {"lower version",
         {200, ReleaseChannel::manifest("0.8.12", target, url, "x")},
         {},
         Installed::Kind::AppImage,
         "none"},
        {"no content", {204, ""}, {200, good}, Installed::Kind::AppImage, "none"},
        {"primary 500, fallback serves",
         {500, "oops"},
         {200, good},
         Installed::Kind::AppImage,
         "1.1.0 " + url + " What is new"},
        {"primary not JSON, fallback serves",
         {200, "<html>"},
         {200, good},
         Installed::Kind::AppImage,
         "1.1.0 " + url + " What is new"},
        {"primary's version not dotted numbers, fallback serves",
         {200, ReleaseChannel::manifest("1.0.0-rc1", target, url, "x")},
         {200, good},
         Installed::Kind::AppImage,
         "1.1.0 " + url + " What is new"},
        {"no dotted version anywhere",
         {200, ReleaseChannel::manifest("1.0.0-rc1", target, url, "x")},
         {200, ReleaseChannel::manifest("v1.0.0", target, url, "x")},
         Installed::Kind::AppImage,
         "failed: the version `v1.0.0` is not dotted numbers"},
        {"both 500",
         {500, ""},
         {503, ""},
         Installed::Kind::AppImage,
         "failed: Could not fetch a valid release JSON from the remote"},
        {"a web page where the manifest should be",
         {200, "<html><body>Moved</body></html>"},
         {503, ""},
         Installed::Kind::AppImage,
         "failed: the update server sent a page that is not a release manifest"},
        {"both invalid",
         {200, "{\"version\":1}"},
         {200, "{\"version\":\"1.0.0\"}"},
         Installed::Kind::AppImage,
         "failed: the release JSON has no `platforms` object"},
        {"no entry, with a package kind",
         {200, ReleaseChannel::manifest("1.1.0", "darwin-aarch64", url, "x")},
         {},
         Installed::Kind::Deb,
         fmt::format(
             "fallbacks: None of the fallback platforms `[{0}-deb, {0}]` were found in the response `platforms` object",
             target)},
        {"entry without its signature",
         {200, fmt::format(R"({{"version":"1.1.0","platforms":{{"{}":{{"url":"u"}}}}}})", target)},
         {},
         Installed::Kind::Unknown,
         fmt::format("failed: the release JSON's platform `{}` lacks its `url` or `signature`", target)},
        {"no entry, without one",
         {200, good},
         {},
         Installed::Kind::Unknown,
         fmt::format("platform: the platform `{}` was not found in the response `platforms` object", target)},
    };
    for (const auto& c : cases) {
        // Both answers are set anew for each row, so nothing from the previous row is still being
        // served.
        channel.answer(0, c.primary);
        channel.answer(1, c.fallback);
        auto config = channel.config();
        config.installed.kind = c.kind;
        auto updater = framework::signed_updater(config);
        ASSERT_TRUE(updater) << updater.error();
        EXPECT_EQ(describe((*updater)->check()), c.expect) << c.name;
    }

    // The whole document comes back as received, keys the facility does not read included.
    const std::string extra = ReleaseChannel::manifest("1.1.0", target, url, "x", "\"notes_vi\":\"\",");
    channel.answer(0, {200, extra});
    auto found = (*framework::signed_updater(channel.config()))->check();
    // Checks for an error and then for an empty result, as the line below reaches through both
    // layers.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->manifest, extra);

    auto config = channel.config();
    // Replaces the whole list, so no fallback can rescue the check. A failed connection must
    // surface as `Failed`, with the address in its message so that a user can see which server was
    // meant.
    config.endpoints = {"https://127.0.0.1:1/update.json"};
    auto down = (*framework::signed_updater(config))->check();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, CheckError::Kind::Failed);
    EXPECT_NE(down.error().message.find("127.0.0.1"), std::string::npos) << down.error().message;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own channel, an old
// program on disk and a counter at zero.
struct Install : ::testing::Test {
    ReleaseChannel channel;
    // Initialized from `channel.dir`, so `channel` has to be declared first. The program has a
    // folder to itself, which lets tests count the entries there and notice a temporary file left
    // behind.
    fs::path app = channel.dir / "apps" / "Brimlatch.AppImage";
    // What the restart tried to run: the program path first, then the argument vector it was
    // given.
    std::vector<std::string> exec_seen;
    int offered = 0;

    void SetUp() override {
        fs::create_directories(app.parent_path());
        write_text(app, elf("0.9.0"));
        // The mode differs from the common 0755, so a replacement that merely set a default mode
        // would show in the permission check.
        fs::permissions(app, fs::perms(0751));
    }

    // Builds the channel's config for one install kind. The `exec` callback captures `this`, so
    // neither the config nor an updater made from it may be used after the fixture is gone.
    framework::UpdaterConfig config(Installed::Kind kind = Installed::Kind::AppImage) {
        auto c = channel.config();
        // Only an AppImage install has a file of its own to replace; the other kinds get an empty
        // path.
        c.installed = {kind, kind == Installed::Kind::AppImage ? app : fs::path()};
        c.args = {"brimlatch", "--background", "a b"};
        c.temp_folder = channel.dir / "tmp";
        fs::create_directories(c.temp_folder);
        c.exec = [this](const std::string& program, std::vector<std::string> argv) {
            exec_seen = argv;
            exec_seen.insert(exec_seen.begin(), program);
            return std::string("exec stood in for");
        };
        return c;
    }

    // The package published and signed for `signed_for`, as the check would hand it over.
    Update offer(const std::string& bytes, const std::string& signed_for, framework::testing::Package how = {}) {
        // Each offer overwrites this one file, so it holds the package offered last; the pkexec
        // test relies on that when it compares the installer's package with it.
        const auto file = channel.dir / "upload";
        write_text(file, bytes);
        // Replaces whatever bytes the caller put in `how`, whose other settings only shape the way
        // the package is sent.
        how.bytes = bytes;
        Update u;
        // The announced version is fixed, so any other `signed_for` gives an update whose
        // signature is genuine but names a different release.
        u.version = "1.1.0";
        // The counter gives each package its own name, `app1`, `app2` and so on, so an earlier
        // package is not served in place of a later one.
        u.url = channel.publish("app" + std::to_string(++offered), how);
        u.signature = channel.key.sign(file, "timestamp:1\tversion:" + signed_for);
        return u;
    }
};

TEST_F(Install, AnAppImageIsReplacedInPlaceAndRestartedWithTheOriginalArguments) {
    auto updater = *framework::signed_updater(config());
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    // Noted inside the finish callback and compared with the final count afterwards: the two are
    // equal only if no piece was reported after the finish.
    std::size_t chunks_at_finish = 0;
    const std::string next = elf("1.1.0") + std::string(200'000, 'n');
    auto done = updater->download_and_install(
        offer(next, "1.1.0"),
        [&](std::size_t n, std::optional<std::uint64_t> total) {
            chunks.push_back(n);
            totals.push_back(total);
        },
        [&] {
            ++finished;
            chunks_at_finish = chunks.size();
        });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(app), next);
    EXPECT_EQ(fs::status(app).permissions(), fs::perms(0751));
    // One entry means that the new file took the old one's place and no temporary file stayed
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator()), 1);
    std::size_t sum = 0;
    for (auto n : chunks) sum += n;
    EXPECT_EQ(sum, next.size());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(chunks_at_finish, chunks.size());
    // The server announced the length, so every progress call must carry the full size and not
    // just the last one.
    for (auto t : totals) EXPECT_EQ(t, next.size());

    auto restarted = updater->restart();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "exec stood in for");
    // The image path appears twice, as the program to run and as its first argument, where it
    // replaces the configured `brimlatch`. The rest is passed on unchanged, and `a b` remains one
    // argument.
    EXPECT_EQ(exec_seen, (std::vector<std::string>{app.string(), app.string(), "--background", "a b"}));
}

// The package is hashed piece by piece as it arrives: a signature in either of minisign's forms holds over all of
// it, and a change in its last piece is still seen.
TEST_F(Install, TheSignatureCoversEveryPieceOfThePackage) {
    const std::string next = elf("1.1.0") + std::string(300'000, 'n');
    std::string last_changed = next;
    // Changes only the very last byte, so the size and everything hashed before it are the same as
    // in the signed package.
    last_changed.back() = 'm';
    struct Case {
        std::string name;
        bool legacy;
        std::string served;
        bool installed;
    };
    const Case cases[] = {
        {"prehashed", false, next, true},
        {"legacy", true, next, true},
        {"prehashed, last piece changed", false, last_changed, false},
        {"legacy, last piece changed", true, last_changed, false},
    };
    auto updater = *framework::signed_updater(config());
    const auto file = channel.dir / "upload";
    // The signature is made over this file in every row, even where `served` differs from it; that
    // difference is what the changed rows test.
    write_text(file, next);
    for (const auto& c : cases) {
        // A row that succeeds replaces the program, so the old one is put back; otherwise a
        // refused row would find the new bytes there and fail.
        write_text(app, elf("0.9.0"));
        framework::testing::Package how;
        how.bytes = c.served;
        Update u;
        u.version = "1.1.0";
        u.url = channel.publish("app" + std::to_string(++offered), how);
        u.signature = channel.key.sign(file, "timestamp:1\tversion:1.1.0", c.legacy);
        auto done = updater->download_and_install(u, {}, {});
        EXPECT_EQ(done.has_value(), c.installed) << c.name;
        if (!done) {
            EXPECT_EQ(done.error(), "the update signature does not match the package") << c.name;
        }
        // Compares inside `EXPECT_TRUE`, so a failure does not print two texts of some 300,000
        // characters.
        EXPECT_TRUE(read_text(app) == (c.installed ? next : elf("0.9.0"))) << c.name;
    }
}

TEST_F(Install, AFailedRenameLeavesTheOldAppImage) {
    // A file that is a mount point cannot be renamed over, so the rename fails after the new file was written
    // beside it.
    BL_RUN_AS_ROOT({.other_users = false, .own_mounts = true});
    ASSERT_EQ(::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    auto done = (*framework::signed_updater(config()))->download_and_install(offer(elf("1.1.0"), "1.1.0"), {}, {});
    // Unmounts before looking at the result: a failing `ASSERT` returns from the test at once and
    // would leave the mount in place.
    ASSERT_EQ(::umount(app.c_str()), 0) << std::strerror(errno);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("rename"), std::string::npos) << done.error();
    EXPECT_EQ(read_text(app), elf("0.9.0"));
    // The new file written beside the program must be gone again after the failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Install, RefusedDownloadsLeaveTheProgramAsItWas) {
    const std::string next = elf("1.1.0");
    auto updater = *framework::signed_updater(config());
    struct Case {
        std::string name;
        Update update;
        std::string expect;
    };
    std::vector<Case> cases;
    {
        Update u = offer(next, "1.1.0");
        // Nothing is published under the longer name, so the server answers 404.
        u.url += "-missing";
        cases.push_back({"404", u, "`Download request failed with status: 404 Not Found`"});
    }
    // The bytes and the signature match here, so only comparing the signed version with the
    // announced one can refuse this package. Without that comparison, an old but genuine release
    // could be passed off as a new one.
    cases.push_back({"signed for another version", offer(next, "0.8.0"),
                     "The update was signed for version 0.8.0 but the update endpoint announced version 1.1.0. The "
                     "endpoint response may have been tampered with to force installing a different release."});
    {
        Update u = offer(next, "1.1.0");
        // Dropping the five characters of `https` leaves `://...`, so the same address is asked
        // for over plain http.
        u.url = "http" + u.url.substr(5);
        cases.push_back(
            {"plain http package", u, "The configured updater endpoint must use a secure protocol like `https`."});
    }
    // Correctly signed for the announced version, so the refusal rests on the content alone: it
    // does not start like an AppImage.
    cases.push_back({"not an AppImage", offer("#!/bin/sh\n", "1.1.0"), "invalid updater binary format"});
    // One updater serves all the rows, which also shows that a refusal does not spoil the next
    // attempt.
    for (auto& c : cases) {
        auto done = updater->download_and_install(c.update, {}, {});
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error(), c.expect) << c.name;
        EXPECT_EQ(read_text(app), elf("0.9.0")) << c.name;
    }

    // A package without an announced length stops at the largest size, and one with a length at that length.
    auto small = config();
    small.max_package = 100'000;
    auto limited = *framework::signed_updater(small);
    framework::testing::Package chunked;
    // With no length announced there is nothing to compare up front, so the limit has to be
    // applied to the bytes as they arrive. The body is 200,017 bytes in pieces of 10,000, and the
    // eleventh piece passes 100,000.
    chunked.announce = false;
    chunked.piece = 10'000;
    auto over = limited->download_and_install(offer(elf("1.1.0") + std::string(200'000, 'x'), "1.1.0", chunked), {},
                                              {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the update package is larger than 100000 bytes");
}

TEST_F(Install, WithNoKnownInstallKindNothingIsDownloaded) {
    auto updater = *framework::signed_updater(config(Installed::Kind::Unknown));
    std::size_t chunks = 0;
    auto done = updater->download_and_install(offer(elf("1.1.0"), "1.1.0"),
                                              [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "The program cannot update itself in this install: it is neither an AppImage nor a deb or rpm package. "
              "Update it the way it was installed.");
    // No progress call at all shows that the install kind is judged before the download and not
    // after it.
    EXPECT_EQ(chunks, 0u);
    EXPECT_EQ(read_text(app), elf("0.9.0"));
}

// No administrator prompt can be answered here: a pkexec of the test's own on PATH stands in, saying what it was
// asked and how the folder of the package was made.
TEST_F(Install, PackagesGoThroughPkexecFromAPrivateFolder) {
    const auto bin = channel.dir / "bin";
    fs::create_directories(bin);
    const auto seen = channel.dir / "pkexec-seen";
    // Copied into a string because the pointer from `getenv` may no longer be valid once `setenv`
    // changes the variable; the copy is also what restores it at the end.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    const std::string deb = std::string("!<arch>\ndebian-binary   ") + std::string(1000, 'd');
    const std::string rpm = std::string("\xed\xab\xee\xdb") + std::string(1000, 'r');
    struct Case {
        Installed::Kind kind;
        std::string package;
        int code;
        std::string expect;
        std::string tool;
        bool hangs = false;
    };
    // Status 126 is reported as a refused prompt and other failures as a failed install, worded
    // differently for deb and rpm. The last row offers deb bytes to an rpm install, which has to
    // be refused before any prompt appears.
    const Case cases[] = {
        {Installed::Kind::Deb, deb, 0, "", "dpkg -i"},
        // A prompt nobody answers, or an installer that never ends, is ended at the installer's time.
        {Installed::Kind::Deb, deb, 0, "the installer did not finish within 2 seconds; it was ended", "dpkg -i", true},
        {Installed::Kind::Deb, deb, 126, "Authentication failed or was cancelled", "dpkg -i"},
        {Installed::Kind::Deb, deb, 1, "Failed to install .deb package", "dpkg -i"},
        {Installed::Kind::Rpm, rpm, 0, "", "rpm -U"},
        {Installed::Kind::Rpm, rpm, 2, "Failed to install package", "rpm -U"},
        {Installed::Kind::Rpm, deb, 0, "invalid updater binary format", ""},
    };
    for (const auto& c : cases) {
        // Removes the previous row's report, so a row in which pkexec is not started finds no file
        // instead of an old one.
        fs::remove(seen);
        // The script writes down its first two arguments, the mode of the folder holding the
        // package, and `same` if the package equals the upload; a good deb row gives `dpkg -i 700
        // same`. It reports before it sleeps, so the row that hangs leaves its report too.
        write_text(bin / "pkexec",
                   fmt::format("#!/bin/sh\n"
                               "dir=$(dirname \"$3\")\n"
                               "echo \"$1 $2 $(stat -c %a \"$dir\") $(cmp -s \"$3\" '{}' && echo same)\" > '{}'\n"
                               "{}exit {}\n",
                               (channel.dir / "upload").string(), seen.string(), c.hangs ? "sleep 60\n" : "", c.code));
        fs::permissions(bin / "pkexec", fs::perms(0755));
        auto cfg = config(c.kind);
        // Far shorter than the 60 seconds the hanging script sleeps, so that row ends by the
        // timeout and not by itself.
        cfg.install_timeout = std::chrono::seconds(2);
        auto done = (*framework::signed_updater(cfg))->download_and_install(offer(c.package, "1.1.0"), {}, {});
        const std::string row = c.tool + " " + std::to_string(c.code);
        EXPECT_EQ(done ? std::string() : done.error(), c.expect) << row;
        EXPECT_EQ(fs::exists(seen) ? read_text(seen) : "", c.tool.empty() ? "" : c.tool + " 700 same\n") << row;
        // The private folder must be removed whatever the outcome, including when the installer
        // was ended for taking too long.
        EXPECT_TRUE(fs::is_empty(cfg.temp_folder)) << row;
    }
    ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace

// An inherited APPIMAGE names another program's image unless this program runs from inside that image's mount.
TEST(Installed, AnAppImageOnlyWhenThisProgramRunsFromInsideIt) {
    struct Case {
        std::string name;
        // A null pointer stands for a variable that is not set.
        const char* appimage;
        const char* appdir;
        std::string program;
        std::string kind;
    };
    // Comparing the start of the text is not enough. `/tmp/.mount_Term/../../usr/bin/brimlatch`
    // begins with the mount but resolves to `/usr/bin/brimlatch`, and `/tmp/.mount_Terminal`
    // shares its first characters but is another folder. The path has to be normalized and
    // compared by whole components.
    const Case cases[] = {
        {"a deb build started from an AppImage's terminal", "/home/u/Terminal.AppImage", nullptr, "/usr/bin/brimlatch",
         "deb"},
        {"that terminal's mount named too", "/home/u/Terminal.AppImage", "/tmp/.mount_Term", "/usr/bin/brimlatch",
         "deb"},
        {"a path that only climbs out of the mount", "/home/u/Terminal.AppImage", "/tmp/.mount_Term",
         "/tmp/.mount_Term/../../usr/bin/brimlatch", "deb"},
        {"a neighbour of the mount", "/home/u/Terminal.AppImage", "/tmp/.mount_Term",
         "/tmp/.mount_Terminal/usr/bin/brimlatch", "deb"},
        {"our own image", "/home/u/Brimlatch.AppImage", "/tmp/.mount_Brim", "/tmp/.mount_Brim/usr/bin/brimlatch",
         "appimage /home/u/Brimlatch.AppImage"},
        {"no AppImage at all", nullptr, nullptr, "/usr/bin/brimlatch", "deb"},
    };
    // A null value has to go to `unsetenv`: `setenv` needs a real string, and the value from the
    // previous row must not linger.
    auto set = [](const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const auto& c : cases) {
        set("APPIMAGE", c.appimage);
        set("APPDIR", c.appdir);
        // Looks at the environment set just above. The first argument is the kind to fall back on
        // when the program does not run from inside an image.
        const Installed found = Installed::detect("deb", c.program);
        const std::string kind = found.kind == Installed::Kind::AppImage ? "appimage " + found.appimage.string()
                                 : found.kind == Installed::Kind::Deb    ? "deb"
                                                                         : "other";
        EXPECT_EQ(kind, c.kind) << c.name;
    }
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
}

// A package announced over the largest size is refused at its first piece, before any of it is taken.
TEST_F(Install, APackageAnnouncedTooLargeIsRefusedBeforeItsBodyIsRead) {
    auto small = config();
    small.max_package = 100'000;
    // Adds up what the progress callback reports; it stays zero only if the announced length was
    // judged before any piece was passed on.
    std::size_t taken = 0;
    auto over = (*framework::signed_updater(small))
                    ->download_and_install(offer(elf("1.1.0") + std::string(2'000'000, 'x'), "1.1.0"),
                                           [&](std::size_t n, std::optional<std::uint64_t>) { taken += n; }, {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the update package is larger than 100000 bytes");
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(read_text(app), elf("0.9.0"));
}

// A server that stops sending half-way without closing: the download ends at the low-speed limit, not after the
// hour the whole transfer may take.
TEST_F(Install, ADownloadThatStopsSendingEndsAtTheLowSpeedLimit) {
    auto slow = config();
    slow.low_speed = {1024, std::chrono::seconds(1)};
    // Shared with the pacing callback, which keeps its own reference, so the signal lives as long
    // as the server side may still be waiting on it.
    auto release = std::make_shared<support::StopSignal>();
    framework::testing::Package stalling;
    stalling.piece = 10'000;
    // After the first piece the server neither sends nor closes until the test is over (or long after the limit).
    stalling.pace = [release](std::size_t sent) {
        // Holds the sender back only up to the first 10,000 bytes; once it is released, the later
        // pieces go out without a pause.
        if (sent > 10'000) return;
        // The time limit keeps the server side from waiting forever if `stop` is not reached, and
        // is far longer than the one second after which the download should give up.
        release->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    };
    auto done = (*framework::signed_updater(slow))
                    ->download_and_install(offer(elf("1.1.0") + std::string(100'000, 'x'), "1.1.0", stalling), {}, {});
    // Comes before the assertions, as a failing one would return early and leave the server
    // waiting out its 20 seconds.
    release->stop();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the transfer stalled: less than 1024 bytes a second for 1 seconds");
    EXPECT_EQ(read_text(app), elf("0.9.0"));
}

// Release hosts answer with a redirect: followed to https, the signature checked at the end as ever; a redirect to
// plain http is not followed.
TEST_F(Install, ADownloadFollowsRedirectsToHttpsOnly) {
    auto updater = *framework::signed_updater(config());
    const std::string next = elf("1.1.0") + std::string(1000, 'n');
    Update moved = offer(next, "1.1.0");
    moved.url = channel.moved(moved.url);
    auto done = updater->download_and_install(moved, {}, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(app), next);

    // Carries the same bytes as the program just installed, so the file could not reveal a wrong
    // install; the error text is what proves the refusal after a redirect.
    Update forged = offer(next, "0.8.0");
    forged.url = channel.moved(forged.url);
    auto refused = updater->download_and_install(forged, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("The update was signed for version 0.8.0")) << refused.error();

    // Different bytes from the installed program, so the last comparison would show it if this
    // package had got through.
    Update plain = offer(elf("2.0.0"), "1.1.0");
    // The first address is still https and only the redirect leads to plain http, so checking the
    // package url alone would not catch it.
    plain.url = channel.moved("http" + plain.url.substr(5));
    auto insecure = updater->download_and_install(plain, {}, {});
    ASSERT_FALSE(insecure);
    EXPECT_EQ(read_text(app), next);
}

// The mise installer: real bash, curl and coreutils against a release site on loopback TLS with a certificate
// made for the test.
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>

#include <gtest/gtest.h>
#include <httplib.h>

#include "bl_runtimes/mise.hpp"
#include "fake_home.hpp"
#include "support/codec.hpp"
#include "support/testing/serving.hpp"

using namespace bl_runtimes;
using namespace bl_runtimes::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* tag = "v2024.12.6";
constexpr const char* file = "mise-v2024.12.6-linux-x64";
// What the site serves as the download; right_sums hashes these same bytes, and the installed file
// is compared with them.
const std::string binary = "#!/bin/sh\necho '2024.12.6 linux-x64'\n";

std::string sha256(const std::string& bytes) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return support::codec::hex(digest);
}

struct Certificate {
    support::TempDir dir;
    Certificate() {
        run::SystemRunner runner;
        auto made = runner.run(
            run::Cmd("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                 (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()}),
            [](const std::string&) {});
        EXPECT_TRUE(made) << made.error().message();
    }
};

// The release site: the latest-release page redirects to the tag's page; the tag has the file and its sums.
class Site {
public:
    explicit Site(std::string sums) : sums_(std::move(sums)) {
        // Counts each answered request, redirects included. The server answers on another thread
        // than the test's, hence the atomic counter.
        server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests; });
        // The target is read when the request comes, so a test can change latest_target after
        // building the site, as long as it does so before the installer runs.
        server_.Get("/releases/latest",
                    [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(latest_target); });
        server_.Get("/releases/tag/.*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("release page", "text/html");
        });
        server_.Get(std::string("/releases/download/") + tag + "/" + file,
                    [](const httplib::Request&, httplib::Response& res) {
                        res.set_content(binary, "application/octet-stream");
                    });
        server_.Get(std::string("/releases/download/") + tag + "/SHASUMS256.txt",
                    [this](const httplib::Request&, httplib::Response& res) { res.set_content(sums_, "text/plain"); });
        serving_.emplace(server_);
    }

    std::string url() const { return serving_->url("", "https"); }
    std::string cert() const { return (cert_.dir / "cert.pem").string(); }

    std::string latest_target = std::string("/releases/tag/") + tag;
    std::atomic<int> requests = 0;

private:
    // The order of these members matters: the certificate's files must exist before the server is
    // built from them, and serving_, being last, is destroyed before the server and the sums its
    // handlers use.
    Certificate cert_;
    httplib::SSLServer server_{(cert_.dir / "cert.pem").c_str(), (cert_.dir / "key.pem").c_str()};
    std::string sums_;
    std::optional<support::testing::Serving> serving_;  // started once the handlers are in place
};

// The first line is a sum for a different file, so the installer has to pick its line by name and
// not just take the first one.
std::string right_sums() {
    return sha256("another file") + "  ./mise-v2024.12.6-linux-arm64\n" + sha256(binary) + "  ./" + file + "\n";
}

// One installer run in a fresh home. The settings go through this process's environment, which the
// installer's shell and curl inherit: CURL_CA_BUNDLE makes curl accept the site's own certificate,
// and TMPDIR points to an empty folder where leftovers can be seen. The certificate file belongs
// to the Site, so that must outlive the run.
struct Installing {
    FakeHome h;
    fs::path folder = h.home() / ".local/bin";
    fs::path tmp = h.root() / "tmp";

    explicit Installing(const Site& site) {
        fs::create_directories(tmp);
        setenv("CURL_CA_BUNDLE", site.cert().c_str(), 1);
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    ~Installing() {
        unsetenv("CURL_CA_BUNDLE");
        unsetenv("TMPDIR");
    }

    // Gives the installer's result; when lines is set, it also collects each output line in order.
    Result<std::string> run(const Site& site, std::vector<std::string>* lines = nullptr) {
        run::SystemRunner runner(std::chrono::seconds(60));
        return runner.run(mise::installer(h.home(), folder, site.url()), [&](const std::string& line) {
            if (lines) lines->push_back(line);
        });
    }

    bool left_temporary_files() const { return !fs::is_empty(tmp); }
};

}  // namespace

TEST(MiseInstaller, TheScriptPassesShellcheck) {
    FakeHome h;
    auto cmd = mise::installer(h.home(), h.home() / ".local/bin");
    ASSERT_EQ(cmd.args.size(), 5u);
    EXPECT_EQ(cmd.program, "bash");
    EXPECT_EQ(cmd.args[0], "-c");
    // After bash -c and the script, the next argument becomes $0, so the folder reaches the script
    // as $1 and the site as $2.
    EXPECT_EQ(cmd.args[2], "brimlatch");
    EXPECT_EQ(cmd.args[3], (h.home() / ".local/bin").string());
    EXPECT_EQ(cmd.args[4], mise::release_site);
    EXPECT_TRUE(cmd.environment.empty());
    EXPECT_EQ(cmd.cwd, h.home());
    write_file(h.root() / "installer.sh", cmd.args[1]);
    run::SystemRunner runner;
    // The dialect is named with -s, so the check does not depend on the script having a shebang
    // line.
    auto checked = runner.run(run::Cmd("shellcheck", {"-s", "bash", (h.root() / "installer.sh").string()}),
                              [](const std::string&) {});
    EXPECT_TRUE(checked) << checked.error().message();
}

TEST(MiseInstaller, TheRightSumInstallsAnExecutable) {
    Site site(right_sums());
    Installing in(site);
    std::vector<std::string> lines;
    auto out = in.run(site, &lines);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(read_file(in.folder / "mise"), binary);
    struct stat st {};
    ASSERT_EQ(::stat((in.folder / "mise").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::string("Downloading ") + file);
    EXPECT_EQ(lines.back(), "Installed mise " + std::string(tag) + " in " + in.folder.string());
    EXPECT_FALSE(in.left_temporary_files());
    EXPECT_EQ(site.requests, 4);  // latest, its redirect, the file, the sums
}

TEST(MiseInstaller, AWrongOrMissingSumWritesNothing) {
    // First the file's own name with the sum of other bytes, then the right sum under another
    // file's name; both must fail the same way.
    for (const auto& sums : {sha256("tampered") + "  ./" + file + "\n", sha256(binary) + "  ./mise-other\n"}) {
        Site site(sums);
        Installing in(site);
        auto out = in.run(site);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, Error::Kind::Failed);
        EXPECT_TRUE(out.error().message().ends_with(std::string("\nchecksum does not match for ") + file))
            << out.error().message();
        // The target folder itself must be missing, so a failed check has to come before the
        // folder is made.
        EXPECT_FALSE(fs::exists(in.folder));
        EXPECT_FALSE(in.left_temporary_files());
    }
}

TEST(MiseInstaller, AMachineWithoutABuildMakesNoRequest) {
    Site site(right_sums());
    Installing in(site);
    write_file(in.h.root() / "arch/uname", "#!/bin/sh\ncase \"$1\" in -m) echo i686 ;; *) echo Linux ;; esac\n");
    fs::permissions(in.h.root() / "arch/uname", fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    std::string path = std::getenv("PATH");
    setenv("PATH", ((in.h.root() / "arch").string() + ":" + path).c_str(), 1);
    auto out = in.run(site);
    // Put back before the assertions, since a failing ASSERT leaves the test at once and later
    // tests would inherit the changed PATH.
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "mise has no build for i686");
    EXPECT_EQ(site.requests, 0);
    EXPECT_FALSE(fs::exists(in.folder));
}

TEST(MiseInstaller, OnlyHttpsEvenAcrossRedirects) {
    httplib::Server plain;
    std::atomic<int> plain_requests = 0;
    plain.set_logger([&](const httplib::Request&, const httplib::Response&) { ++plain_requests; });
    // Answers every path with success, so a request that got through would be counted and not
    // simply fail to connect.
    plain.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("v1", "text/plain"); });
    std::optional<support::testing::Serving> serving(plain);
    const int plain_port = serving->port();

    Site site(right_sums());
    // The path still ends in the real tag, so the redirect is a usable release page in all but its
    // scheme and host.
    site.latest_target = "http://127.0.0.1:" + std::to_string(plain_port) + "/releases/tag/" + tag;
    Installing in(site);
    auto redirected = in.run(site);
    // A site given as plain http is refused before any request too.
    run::SystemRunner runner;
    auto direct = runner.run(mise::installer(in.h.home(), in.folder, "http://127.0.0.1:" + std::to_string(plain_port)),
                             [](const std::string&) {});
    serving.reset();

    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().kind, Error::Kind::Failed);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, Error::Kind::Failed);
    EXPECT_EQ(plain_requests, 0);
    EXPECT_FALSE(fs::exists(in.folder));
}

TEST(MiseInstaller, ALatestPageWithoutAReleaseTag) {
    Site site(right_sums());
    // The site does answer this page, so the failure comes from "nightly" not being taken as a
    // release tag, not from a missing page.
    site.latest_target = "/releases/tag/nightly";
    Installing in(site);
    auto out = in.run(site);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "could not find the latest mise release");
}

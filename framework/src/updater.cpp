/*
 * Asks the release endpoints for a newer version, downloads the package that fits this install,
 * verifies it and puts it in place. signed_updater refuses a config without endpoints or with one
 * that is not https, then builds the updater. check returns an Update, which the caller hands to
 * download_and_install; that hashes the bytes as they arrive, checks the signature and the signed
 * version, and only then replaces the AppImage or runs the system's package installer. Starting
 * the new program is a separate call to restart. Installed::detect and platform_target give the
 * install kind and platform name that choose the package.
 */
#include "framework/updater.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "framework/minisign.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/process.hpp"

namespace framework {

namespace {

using plugins::CheckError;
using support::Outcome;
using plugins::Update;

constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kInsecure = "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kBadFormat = "invalid updater binary format";
constexpr std::string_view kNoInstallKind =
    "The program cannot update itself in this install: it is neither an AppImage nor a deb or rpm package. Update "
    "it the way it was installed.";
// 4 << 20 is 4,194,304 bytes, or 4 MiB: the largest manifest body a request accepts.
constexpr std::size_t kMaxManifest = std::size_t{4} << 20;
constexpr int kRedirects = 5;

// A code outside this list gives an empty text, and the caller then leaves out the space before it
// too.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// A URL that does not parse counts as not https, so callers refuse it with the same message.
bool is_https(std::string_view url) {
    auto parts = support::http::parse_url(url);
    return parts && parts->scheme == "https";
}

// A span as a person reads it: whole minutes, or seconds under two minutes.
std::string spoken(std::chrono::milliseconds span) {
    // The cast and the division below both round down: 119.9 s reads "119 seconds" and 150 s reads
    // "2 minutes".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    if (seconds < 120) return fmt::format("{} seconds", seconds);
    return fmt::format("{} minutes", seconds / 60);
}

// These names are the last part of a manifest's platform key, as in `linux-x86_64-deb`, so
// changing one breaks the match with published manifests.
std::string_view kind_name(Installed::Kind kind) {
    switch (kind) {
        case Installed::Kind::AppImage: return "appimage";
        case Installed::Kind::Deb: return "deb";
        case Installed::Kind::Rpm: return "rpm";
        case Installed::Kind::Unknown: break;
    }
    return "";
}

class SignedUpdater final : public plugins::Updater {
public:
    SignedUpdater(UpdaterConfig config, std::string target) : config_(std::move(config)), target_(std::move(target)) {}

    // Endpoints are tried in order and the first usable manifest decides. If its version is not
    // newer, the answer is "no update" and later endpoints are not asked; if it is newer but lacks
    // a package for this platform, that error is returned at once. Only a failed request, a status
    // outside 2xx or an unusable manifest moves on to the next endpoint.
    std::expected<std::optional<Update>, CheckError> check() override {
        std::optional<std::string> last_error;
        for (const auto& endpoint : config_.endpoints) {
            support::http::Request request;
            request.url = endpoint;
            request.headers = {{"Accept", "application/json"}};
            request.timeout = std::chrono::seconds(30);
            request.low_speed = config_.low_speed;
            request.ca_file = ca_file();
            request.max_body = kMaxManifest;
            auto reply = client_.send(request);
            if (!reply) {
                last_error = reply.error();
                continue;
            }
            // 204 means "No Content", the server's way to say there is no update. It has to be
            // taken out before the 2xx test, which would let it through to read_manifest with no
            // JSON to read.
            if (reply->status == 204) return std::nullopt;
            // last_error is left alone here, so when each endpoint answers 404 the caller gets the
            // general kNoRelease text, while an error noted for an earlier endpoint is still the
            // one reported.
            if (reply->status < 200 || reply->status > 299) continue;
            auto manifest = read_manifest(reply->body);
            if (!manifest) {
                last_error = manifest.error();
                continue;
            }
            // A version that is not dotted numbers cannot be compared, so that manifest is no valid one either.
            auto newer = is_newer(manifest->version, config_.current_version);
            if (!newer) {
                last_error = newer.error();
                continue;
            }
            if (!*newer) return std::nullopt;
            // The manifest holds its own copies of its strings, so the body can be moved away as
            // the raw text of the Update.
            return found(std::move(*manifest), std::move(reply->body));
        }
        return std::unexpected(CheckError{CheckError::Kind::Failed, last_error.value_or(std::string(kNoRelease))});
    }

    // Each step returns at its first failure, and install is reached only after check_signature
    // has succeeded; keep that order. on_finished marks the end of the download, not of the
    // update: it runs before the signature check, so an error can still follow it.
    Outcome<void> download_and_install(const Update& update, Chunk on_chunk, Finished on_finished) override {
        // Known before a byte is fetched: a package that could not be put in place is not downloaded first.
        if (config_.installed.kind == Installed::Kind::Unknown) return std::unexpected(std::string(kNoInstallKind));
        if (!is_https(update.url)) return std::unexpected(std::string(kInsecure));
        auto key = minisign::read_public_key(config_.public_key);
        if (!key) return std::unexpected(key.error());
        auto signature = minisign::read_signature(update.signature);
        if (!signature) return std::unexpected(signature.error());
        // The package is hashed as it arrives, so the check at the end does not read 100 MiB again.
        minisign::Verifier verifier(*key, *signature);
        auto package = download(update.url, on_chunk, verifier);
        if (!package) return std::unexpected(package.error());
        if (on_finished) on_finished();
        // A view into the string held by `package`, which therefore has to outlive both the check
        // and the installation.
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package->data()), package->size());
        if (auto checked = check_signature(update, *signature, verifier, bytes); !checked) return checked;
        return install(bytes);
    }

    // Each return is an error, since a successful exec replaces the process and does not come
    // back. The arguments are the ones in the config, so the new program starts the way this one
    // did.
    Outcome<void> restart() override {
        const bool appimage = config_.installed.kind == Installed::Kind::AppImage;
        std::vector<std::string> argv = config_.args;
        if (argv.empty()) return std::unexpected(std::string("the program's own arguments are unknown"));
        // An AppImage is started again through its image file, the one install has replaced; the
        // running binary lies inside the mount of the old image.
        if (appimage) argv[0] = config_.installed.appimage.string();
        // A copy rather than a reference into argv, because argv is moved away in the same call
        // that takes the program.
        std::string program = argv[0];
        if (config_.exec) return std::unexpected(config_.exec(program, std::move(argv)));
        return std::unexpected(support::process::exec(program, std::move(argv)).message());
    }

private:
    std::optional<std::string> ca_file() const {
        if (!config_.ca_file) return std::nullopt;
        return config_.ca_file->string();
    }

    // The package of this platform in a manifest of a newer version.
    std::expected<std::optional<Update>, CheckError> found(ReleaseManifest manifest, std::string text) {
        // The most specific key comes first: a deb install on 64-bit x86 looks for
        // `linux-x86_64-deb`, then `linux-x86_64`. With an unknown install kind only the plain key
        // is tried, so check can still announce a new version although download_and_install will
        // refuse to install it.
        std::vector<std::string> keys;
        if (config_.installed.kind != Installed::Kind::Unknown)
            keys.push_back(fmt::format("{}-{}", target_, kind_name(config_.installed.kind)));
        keys.push_back(target_);
        for (const auto& key : keys) {
            auto entry = manifest.platforms.find(key);
            if (entry == manifest.platforms.end()) continue;
            // The key is there but its entry could not be read. This ends the search instead of
            // falling back to the plain key, whose package may be of another kind.
            if (!entry->second)
                return std::unexpected(
                    CheckError{CheckError::Kind::Failed,
                               fmt::format("the release JSON's platform `{}` lacks its `url` or `signature`", key)});
            return Update{manifest.version,
                          manifest.notes,
                          manifest.date,
                          std::move(entry->second->url),
                          std::move(entry->second->signature),
                          std::move(text)};
        }
        // One key means the install kind is unknown and there was no fallback, which callers can
        // tell apart by the error's kind.
        if (keys.size() == 1)
            return std::unexpected(
                CheckError{CheckError::Kind::PlatformNotFound,
                           fmt::format("the platform `{}` was not found in the response `platforms` object", target_)});
        return std::unexpected(CheckError{
            CheckError::Kind::FallbackPlatformsNotFound,
            fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object",
                        fmt::join(keys, ", "))});
    }

    // The package in memory; never more than its announced size, nor than the configured largest.
    Outcome<std::string> download(const std::string& url, const Chunk& on_chunk, minisign::Verifier& verifier) {
        std::uint64_t received = 0;
        // Set by the callback when it refuses the body. It is looked at before the reply, so this
        // message wins over whatever the client reports for a transfer that was cut short.
        std::optional<std::string> stopped;
        support::http::Request request;
        request.url = url;
        request.headers = {{"Accept", "application/octet-stream"}};
        request.timeout = std::chrono::hours(1);
        // A download that stops sending without closing (a suspended laptop, a lost network) ends soon, not in an
        // hour.
        request.low_speed = config_.low_speed;
        // Release hosts answer the package's address with a redirect to where it is stored; the signature checked
        // below holds wherever the bytes came from.
        request.https_redirects = kRedirects;
        request.ca_file = ca_file();
        request.max_body = config_.max_package;
        request.on_chunk = [&](const support::http::Chunk& chunk) {
            const std::uint64_t most = config_.max_package;
            // Refused at the first piece, before the body that was announced too large is read.
            if (chunk.status >= 200 && chunk.status <= 299 && chunk.announced && *chunk.announced > most) {
                stopped = fmt::format("the update package is larger than {} bytes", most);
                return support::http::Piece::stop;
            }
            // With a largest size of 100 and 40 bytes announced, the limit is 40 and a 41st byte
            // stops the download; with nothing announced the limit is 100.
            const std::uint64_t limit = std::min(chunk.announced.value_or(most), most);
            if (received + chunk.bytes.size() > limit) {
                stopped = fmt::format("the update package is larger than {} bytes", limit);
                return support::http::Piece::stop;
            }
            received += chunk.bytes.size();
            // The verifier has to get each kept piece once and in order, or the final hash will
            // not match the package. Pieces of an error page are hashed too, but the status test
            // below then fails the download before the signature is checked.
            verifier.add(std::span(reinterpret_cast<const std::uint8_t*>(chunk.bytes.data()), chunk.bytes.size()));
            // An error page is not the package, so its pieces are not reported.
            if (on_chunk && chunk.status >= 200 && chunk.status <= 299) on_chunk(chunk.bytes.size(), chunk.announced);
            return support::http::Piece::keep;
        };
        auto reply = client_.send(request);
        if (stopped) return std::unexpected(*stopped);
        if (!reply) return std::unexpected(reply.error());
        // The text reads "status: 404 Not Found" for a known code and "status: 418" for one
        // without a phrase.
        if (reply->status < 200 || reply->status > 299) {
            std::string_view reason = reason_phrase(reply->status);
            return std::unexpected(fmt::format("`Download request failed with status: {}{}{}`", reply->status,
                                               reason.empty() ? "" : " ", reason));
        }
        return std::move(reply->body);
    }

    // The signature is checked first, and then the version in its trusted comment has to equal the
    // announced one as exact text. A genuine 1.0.0 package announced as 2.0.0 is refused this way.
    // The comparison is stricter than is_newer: a package signed for 1.2 does not pass as 1.2.0.
    static Outcome<void> check_signature(const Update& update, const minisign::Signature& signature,
                                         minisign::Verifier& verifier, std::span<const std::uint8_t> package) {
        if (auto verified = verifier.finish(package); !verified) return verified;
        std::string signed_for = minisign::signed_version(signature.trusted_comment);
        if (signed_for != update.version)
            return std::unexpected(fmt::format(
                "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
                "response may have been tampered with to force installing a different release.",
                signed_for.empty() ? "(none)" : signed_for, update.version));
        return {};
    }

    // The signature does not tell what kind of package this is, and the plain platform key serves
    // each install kind, so the first bytes are compared with the format this install needs. An
    // AppImage offered to a deb install ends here, before any file is written.
    Outcome<void> install(std::span<const std::uint8_t> package) const {
        // The cast matters for bytes above 0x7f: where char is signed, '\xed' is -19 and would not
        // equal the package's 237. The size test keeps std::equal from reading past the end of a
        // short package.
        auto starts_with = [&](std::string_view magic) {
            return package.size() >= magic.size() &&
                   std::equal(magic.begin(), magic.end(), package.begin(),
                              [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
        };
        switch (config_.installed.kind) {
            case Installed::Kind::AppImage: {
                // The literal is in two pieces because a hex escape takes in each hex digit that
                // follows it: written as one, the E of "ELF" would become part of the number.
                if (!starts_with("\x7f"
                                 "ELF"))
                    return std::unexpected(std::string(kBadFormat));
                // Beside the old file under a unique name, flushed, then renamed over it: the old program stays
                // whole until the new one is complete, and a failure anywhere leaves it as it was.
                support::fs::Replace how;
                auto written = support::fs::write_atomically(
                    config_.installed.appimage,
                    std::string_view(reinterpret_cast<const char*>(package.data()), package.size()), how);
                if (!written) return std::unexpected(written.error().message());
                return {};
            }
            case Installed::Kind::Deb:
                // A .deb is an ar archive whose first member is named debian-binary, so the test
                // covers both the archive mark and that name; another ar archive, such as a static
                // library, is refused.
                if (!starts_with("!<arch>\ndebian-binary")) return std::unexpected(std::string(kBadFormat));
                return install_package(package, "update.deb", {"dpkg", "-i"}, "Failed to install .deb package");
            case Installed::Kind::Rpm:
                if (!starts_with("\xed\xab\xee\xdb")) return std::unexpected(std::string(kBadFormat));
                return install_package(package, "update.rpm", {"rpm", "-U"}, "Failed to install package");
            case Installed::Kind::Unknown: break;
        }
        return std::unexpected(std::string(kNoInstallKind));
    }

    // The package goes into a new folder only this user may enter, so nobody can put another file in its place
    // between the signature check and the installer reading it.
    Outcome<void> install_package(std::span<const std::uint8_t> package, std::string_view name,
                                  std::vector<std::string> installer, std::string_view failed) const {
        std::error_code ec;
        // A configured folder leaves ec clear, so the test below can fail only for the system's
        // temporary folder.
        std::filesystem::path parent = config_.temp_folder.empty() ? std::filesystem::temp_directory_path(ec)
                                                                   : config_.temp_folder;
        if (ec) return std::unexpected(std::string("failed to create temporary directory"));
        auto folder = support::fs::make_unique_private_dir(parent, "bl-update-");
        if (!folder) return std::unexpected(std::string("failed to create temporary directory"));
        // Called on the spot, so that each early return inside still passes through the removal of
        // the folder below.
        auto done = [&]() -> Outcome<void> {
            const auto path = *folder / name;
            // Mode 0600 keeps the package to its owner; the installer can still read it because
            // pkexec runs it as root.
            auto written = support::fs::write_atomically(path, package, 0600);
            if (!written) return std::unexpected(written.error().message());
            support::process::Options options;
            options.program = "pkexec";
            // The path goes last, which gives `pkexec dpkg -i <folder>/update.deb`. The
            // installer's words are moved out here, so this can run only once.
            options.args = std::move(installer);
            options.args.push_back(path.string());
            // Waits until the installer has ended or the timeout cuts it off. The time the user
            // takes to answer pkexec's password prompt counts too, so a short timeout can end an
            // update nobody has confirmed yet.
            auto ran = support::process::capture(std::move(options), config_.install_timeout);
            if (!ran) return std::unexpected(ran.error().message());
            using Cut = support::process::Captured::Cut;
            // Both cuts are handled before the exit status, since an installer that was ended from
            // here could otherwise be reported as one that failed by itself.
            if (ran->cut == Cut::Stopped) return std::unexpected(std::string("the update was stopped"));
            if (ran->cut == Cut::TimedOut)
                return std::unexpected(fmt::format("the installer did not finish within {}; it was ended",
                                                   spoken(config_.install_timeout)));
            // pkexec's own codes: 126 when the prompt was dismissed, 127 when the password was refused.
            if (!ran->exit.signaled && (ran->exit.code == 126 || ran->exit.code == 127))
                return std::unexpected(std::string("Authentication failed or was cancelled"));
            // Anything else that is not a success, an end by a signal included, gets the package
            // kind's general message.
            if (!ran->exit.success()) return std::unexpected(std::string(failed));
            return {};
        }();
        // The overload with an error code does not throw, and its result is ignored: a folder that
        // cannot be removed does not turn a finished installation into a failure.
        std::filesystem::remove_all(*folder, ec);
        return done;
    }

    UpdaterConfig config_;
    // The platform without the install kind, such as `linux-x86_64`; found adds the kind to it.
    std::string target_;
    support::http::Client client_;
};

}  // namespace

// The AppImage test comes first and wins over package_kind. With APPDIR=/tmp/.mount_a, the program
// /tmp/.mount_a/usr/bin/app is inside as `usr/bin/app`, while /usr/bin/app becomes
// `../../usr/bin/app` and is judged by package_kind.
Installed Installed::detect(std::string_view package_kind, const std::filesystem::path& own_program) {
    // APPIMAGE is inherited by everything a program started from an AppImage starts, a terminal's shell included;
    // it names this program's own image only when this program runs from inside that image's mount.
    const char* appimage = std::getenv("APPIMAGE");
    const char* appdir = std::getenv("APPDIR");
    if (appimage != nullptr && *appimage != '\0' && appdir != nullptr && *appdir != '\0') {
        const auto mount = std::filesystem::path(appdir).lexically_normal();
        // Works on the text of the paths alone and does not resolve links, so own_program and
        // APPDIR have to spell the mount the same way. The result is empty when one path is
        // absolute and the other is not, and `.` when they are equal; neither counts as inside.
        const auto inside = own_program.lexically_normal().lexically_relative(mount);
        if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") return {Kind::AppImage, appimage};
    }
    if (package_kind == "deb") return {Kind::Deb, {}};
    if (package_kind == "rpm") return {Kind::Rpm, {}};
    return {};
}

// Chosen when the program is built, not when it runs: a 32-bit x86 build gives `linux-x86` on a
// 64-bit machine too, and so keeps getting 32-bit packages. The names have to match the keys in
// the manifest's `platforms` object.
Outcome<std::string> platform_target() {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view arch = "x86";
#elif defined(__arm__)
    constexpr std::string_view arch = "arm";
#else
    return std::unexpected(
        std::string("Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`."));
#endif
#if defined(__linux__)
    return fmt::format("linux-{}", arch);
#else
    return std::unexpected(std::string("Unsupported OS, expected one of `linux`, `darwin` or `windows`."));
#endif
}

// One endpoint that is not https refuses the whole config, and check relies on this, as it does
// not look at the scheme again. The package's own address comes from the manifest and is tested in
// download_and_install. The public key is read there as well, so a malformed key shows up only
// when an update is installed.
Outcome<std::shared_ptr<plugins::Updater>> signed_updater(UpdaterConfig config) {
    if (config.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
    for (const auto& endpoint : config.endpoints)
        if (!is_https(endpoint)) return std::unexpected(std::string(kInsecure));
    auto target = platform_target();
    if (!target) return std::unexpected(target.error());
    return std::make_shared<SignedUpdater>(std::move(config), std::move(*target));
}

}  // namespace framework

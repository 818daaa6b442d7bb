#pragma once
// The signed self-update facility: the release manifest from HTTPS endpoints tried in order, the package for this
// platform downloaded into memory, its minisign signature checked against the configured key, and the package put
// in place of the running program the way that program was installed.
//
// The manifest is read by read_manifest (framework/update_manifest.hpp). A version is dotted numbers and only a
// higher one is an update. The platform keys tried are "linux-{arch}-{kind}" and then "linux-{arch}". The
// signature's trusted comment carries the release's version as a "version:" field: the manifest itself is
// unsigned, and without it an endpoint could announce a new version and serve an old, validly signed package.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/plugins.hpp"
#include "framework/update_manifest.hpp"
#include "support/http.hpp"
#include "support/outcome.hpp"

namespace framework {

// How the running program came onto this machine, which picks its package and how that is installed.
struct Installed {
    enum class Kind {
        Unknown,   // a build run where it was made: only the plain platform key is read
        AppImage,  // the file at `appimage` is rewritten in place
        Deb,       // pkexec dpkg -i
        Rpm,       // pkexec rpm -U
    };
    Kind kind = Kind::Unknown;
    std::filesystem::path appimage;

    // An AppImage when its runtime named one in APPIMAGE and `own_program` (the running program's file) lies
    // inside the image's mount, APPDIR; otherwise the package kind the program was built for ("deb", "rpm";
    // anything else: unknown).
    static Installed detect(std::string_view package_kind, const std::filesystem::path& own_program);
};

inline constexpr std::size_t kMaxPackage = std::size_t{512} << 20;

struct UpdaterConfig {
    std::string current_version;
    std::vector<std::string> endpoints;            // HTTPS, tried in this order
    std::string public_key;                        // Base64 of a minisign public key file
    std::optional<std::filesystem::path> ca_file;  // trust these certificates instead of the system's
    Installed installed;
    // This process's own arguments, its program name first; the restart starts that program with them (an
    // AppImage: the file named in `installed`).
    std::vector<std::string> args;
    // Replaces the process with the program and arguments; returns only on failure. Empty: the system's exec.
    std::function<std::string(const std::string& program, std::vector<std::string> argv)> exec;
    // Where the private folder for a downloaded .deb or .rpm is made. Empty: the system's temporary folder.
    std::filesystem::path temp_folder;
    // The largest package downloaded; one announced larger is refused before its body is read.
    std::size_t max_package = kMaxPackage;
    // A download slower than this for as long ends with an error.
    support::http::Request::LowSpeed low_speed{1024, std::chrono::seconds(30)};
    // The installer (behind the administrator prompt, which a person answers) still running after this is ended.
    std::chrono::milliseconds install_timeout = std::chrono::minutes(15);
};

// An updater over that configuration; fails with the facility's fixed texts when it cannot serve (no endpoints, an
// endpoint that is not HTTPS, a processor or system it has no packages for).
support::Outcome<std::shared_ptr<plugins::Updater>> signed_updater(UpdaterConfig config);

// The platform key of this machine, "linux-x86_64".
support::Outcome<std::string> platform_target();

}  // namespace framework

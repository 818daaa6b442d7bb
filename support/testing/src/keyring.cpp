/*
 * Runs a real gnome-keyring-daemon for a test and reaches its entries only through command-line
 * tools in other processes. A test first moves to a bus that starts no services by itself, then
 * builds a KeyringDaemon, which hands over the password and waits until the secret store's name is
 * owned. The static helpers address whichever store owns that name on the current session bus, so
 * they need a running daemon but no object.
 */
#include "support/testing/keyring.hpp"

#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <sstream>
#include <stdexcept>

#include "support/testing/eventually.hpp"
#include "support/testing/rerun.hpp"
#include "support/testing/source_dir.hpp"

namespace support::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "test-keyring-password";

// A program that cannot be started throws in either mode. One that starts and fails throws only
// with must_succeed; otherwise its output is dropped and the result is empty.
std::string run(process::Options options, bool must_succeed = true) {
    auto ran = process::capture(std::move(options));
    if (!ran) throw std::runtime_error(ran.error().message());
    if (must_succeed && !ran->exit.success()) throw std::runtime_error("secret-store helper failed: " + ran->err);
    return ran->exit.success() ? ran->out : std::string();
}

// Asks the bus itself, so the question does not start a secret store. A failed gdbus call gives an
// empty text and counts as no owner.
bool owns_secrets_name() {
    process::Options o;
    o.program = "gdbus";
    o.args = {"call",
              "--session",
              "--dest",
              "org.freedesktop.DBus",
              "--object-path",
              "/org/freedesktop/DBus",
              "--method",
              "org.freedesktop.DBus.NameHasOwner",
              "org.freedesktop.secrets"};
    return run(std::move(o), false) == "(true,)\n";
}

}  // namespace

void ensure_bus_without_services() {
    rerun_under("BL_TEST_BARE_BUS",
                {"dbus-run-session",
                 "--config-file=" + (source_dir() / "support/testing/data/bus-without-services.conf").string(), "--"});
}

KeyringDaemon::KeyringDaemon(const fs::path& home) {
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    process::Options o;
    o.program = "gnome-keyring-daemon";
    o.args = {"--foreground", "--unlock", "--components=secrets"};
    o.env = {{"HOME", home.string()},
             {"XDG_DATA_HOME", (home / ".local/share").string()},
             {"XDG_CONFIG_HOME", (home / ".config").string()},
             {"XDG_RUNTIME_DIR", runtime.string()}};
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Null;
    o.err = process::Stdio::Null;
    auto child = process::spawn(o);
    if (!child) throw std::runtime_error(child.error().message());
    child_.emplace(std::move(*child));
    const std::string password = kPassword;
    if (::write(child_->in.get(), password.data(), password.size()) != static_cast<ssize_t>(password.size()))
        throw std::runtime_error("could not hand the keyring its password");
    // Closes the pipe, and this end of input marks the password as complete; it was written
    // without a newline, which would otherwise be part of it.
    child_->in = Fd();
    // The spawn returns before the daemon is on the bus, so an entry read or stored at once could
    // find no store.
    if (!eventually(owns_secrets_name, within(20s))) throw std::runtime_error("the keyring daemon did not start");
}

KeyringDaemon::~KeyringDaemon() {
    if (!child_) return;
    (void)child_->signal(SIGTERM);
    (void)child_->wait_until(std::chrono::steady_clock::now() + 10s);
    // The name is gone before a later daemon in the same test claims it.
    eventually([] { return !owns_secrets_name(); }, within(10s));
}

// The list is in GVariant text form, which gdbus parses, hence the inner quotes. A failed call
// throws, so a test does not go on with the keyring still open.
void KeyringDaemon::lock() {
    process::Options o;
    o.program = "gdbus";
    o.args = {"call",
              "--session",
              "--dest",
              "org.freedesktop.secrets",
              "--object-path",
              "/org/freedesktop/secrets",
              "--method",
              "org.freedesktop.Secret.Service.Lock",
              "['/org/freedesktop/secrets/collection/login']"};
    run(std::move(o));
}

// An absent entry, a failed read and an empty value all give none.
std::optional<std::string> KeyringDaemon::lookup(const std::string& service, const std::string& user) {
    process::Options o;
    o.program = "secret-tool";
    o.args = {"lookup", "service", service, "username", user};
    auto out = run(std::move(o), false);
    if (out.empty()) return std::nullopt;
    return out;
}

// "secret = abc" yields "abc"; other lines, such as labels and attributes, are skipped. A failed
// search gives an empty list.
std::vector<std::string> KeyringDaemon::lookup_all(const std::string& service, const std::string& user) {
    process::Options o;
    o.program = "secret-tool";
    o.args = {"search", "--all", "service", service, "username", user};
    std::vector<std::string> values;
    std::istringstream lines(run(std::move(o), false));
    constexpr std::string_view mark = "secret = ";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(mark)) values.push_back(line.substr(mark.size()));
    return values;
}

// The words after the script become its $0 and $1, so quotes or spaces in the service or user name
// are not read as shell code. printf %s adds no newline to the stored value. The pipeline's status
// is that of secret-tool, so a failed store throws.
void KeyringDaemon::store(const std::string& service, const std::string& user, const std::string& value) {
    process::Options o;
    o.program = "sh";
    // The value goes through the standard input, as secret-tool reads it, never through an argument.
    o.args = {"-c", "printf %s \"$BL_VALUE\" | secret-tool store --label=test service \"$0\" username \"$1\"", service,
              user};
    o.env = {{"BL_VALUE", value}};
    run(std::move(o));
}

}  // namespace support::testing

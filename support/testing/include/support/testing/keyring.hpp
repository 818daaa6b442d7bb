#pragma once
// The desktop secret store for tests: gnome-keyring-daemon on a session bus, in a home of its own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace support::testing {

// The first call re-runs the whole test process under dbus-run-session with a bus that lists no service folders,
// so no secret store, prompter or other service starts by itself; within that run it returns at once. Call it
// first thing in a test that must decide when the secret store runs.
void ensure_bus_without_services();

// gnome-keyring-daemon on the current session bus, started with `home` as its HOME; its login keyring is made
// (or opened) with a test password given on its standard input and left unlocked. Stopped at the end of scope.
class KeyringDaemon {
public:
    explicit KeyringDaemon(const std::filesystem::path& home);
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // Locks the login keyring; reading its entries then needs a prompt, which no bus of a test can show.
    void lock();

    // What `secret-tool` in another process reads for the entry (service, user name); none when it reads nothing.
    static std::optional<std::string> lookup(const std::string& service, const std::string& user);
    // The values of every entry for it, as `secret-tool search --all` lists them, in the store's order.
    static std::vector<std::string> lookup_all(const std::string& service, const std::string& user);
    // Stores the entry from another process, through `secret-tool`.
    static void store(const std::string& service, const std::string& user, const std::string& value);

private:
    std::optional<process::Child> child_;
};

}  // namespace support::testing

#pragma once
// Start at login the freedesktop way: a desktop entry named after the application in the user's autostart folder,
// which the session reads when the user logs in. The entry exists exactly while start at login is on.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/plugins.hpp"
#include "support/outcome.hpp"

namespace framework {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that variable is unset, empty or relative. Read on each
// call, so a change of the environment applies to the next operation.
std::filesystem::path user_autostart_dir();

class DesktopAutostart final : public plugins::Autostart {
public:
    // identifier names the entry file (<identifier>.desktop); name is the entry's shown name; the entry starts
    // the absolute path `program` with `args`.
    DesktopAutostart(std::string identifier, std::string name, std::filesystem::path program,
                     std::vector<std::string> args);

    // The program itself (its /proc/self/exe), or the reason it cannot be named.
    static support::Outcome<std::filesystem::path> current_program();

    support::Outcome<bool> is_enabled() override;
    support::Outcome<void> enable() override;
    support::Outcome<void> disable() override;

    std::filesystem::path entry_path() const;

private:
    std::string identifier_;
    std::string name_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
};

}  // namespace framework

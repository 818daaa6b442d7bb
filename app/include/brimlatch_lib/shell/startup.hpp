#pragma once
// The life of the process after the crash hook: the command line, the hand-over, the application with its
// windows, the set-up step that builds the state in a fixed order, the handling of launch commands, and the exit
// step.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bl_core/db.hpp"
#include "brimlatch_lib/shell/cli.hpp"
#include "brimlatch_lib/shell/error.hpp"
#include "brimlatch_lib/shell/single_instance.hpp"
#include "framework/app.hpp"

namespace brimlatch_lib::shell {

inline constexpr std::string_view kIdentifier = "dev.brimlatch.app";
// The identifiers of earlier releases, whose data folders stand beside the current one; their data is imported
// in this order, so the first one's settings win over the second one's.
inline constexpr std::string_view kEarlierIdentifiers[] = {"dev.brimlatch.desktop", "com.brimlatch.desktop"};
inline constexpr std::string_view kDbName = "brimlatch.db";

// The fixed configuration: identifier (which names the data and log folders), pages, policy and windows.
framework::AppConfig app_config();

// Parses the words, hands them to a running instance if there is one, and otherwise runs the application until
// it quits. Returns the exit code: 2 after printing the usage text for words it does not know (whether or not an
// instance runs), 0 after printing the usage or the version for --help and --version, 0 once an instance took the
// words; quit goes to an instance that is still coming up or that only the session bus reaches, and ends with 0
// when none runs.
int run(std::span<const std::string> args);

// The set-up step, on the main thread once the event loop runs: folders, log, database, device id, hotkeys,
// language, desktop session, hotkey registration, state, windows, the single-instance socket (under the claim),
// then the launch command. An error stops start-up; a hotkey registration that fails is only logged.
Result<void> setup(framework::App& app, const CliCommand& launch, ipc::Claim claim);

// The set-up's database steps: the data folder's database file (and its -wal and -shm) checked to be this user's
// alone and not another program's, the earlier data folders imported, and the database opened and migrated.
// `tick` is called while the schema steps run, as Db::open does.
Result<std::unique_ptr<bl_core::Db>> open_database(const std::filesystem::path& data_dir,
                                                   std::span<const bl_core::Module* const> modules,
                                                   bl_core::Db::MigrationTick tick = {});

// Performs one launch command: show or toggle a target, for --background nothing unless no panel shows the tray
// icon (then the main window), or quit.
void run_command(framework::App& app, const CliCommand& command, std::uint64_t sent_ms);

// Performs the words of a second start, or logs why not; a running instance never prints the usage text.
void dispatch(framework::App& app, const ipc::Forwarded& forwarded);

// The exit step: hides the windows, takes the hotkeys away, stops every service and command, lets the application
// and its state go, and logs "stopped" as the last line. Work that has not ended a few seconds after quitting
// began is left behind: the database is closed and the process ends here with `code`.
void shutdown(std::unique_ptr<framework::App> app, int code);

}  // namespace brimlatch_lib::shell

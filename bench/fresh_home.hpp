// A fresh home for the program, as a new user's: its data, runtime and temporary folders inside one temporary
// folder, the runtime folder (`run`, where the hand-over socket goes) private as a session's is, and no desktop
// session or accessibility bus to reach.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

struct FreshHome {
    support::TempDir dir;

    FreshHome() {
        std::filesystem::create_directories(run());
        std::filesystem::permissions(run(), std::filesystem::perms::owner_all);
    }
    std::filesystem::path path() const { return dir.path(); }
    std::filesystem::path run() const { return dir.path() / "run"; }
    std::filesystem::path socket() const { return run() / "brimlatch.sock"; }
    std::filesystem::path db() const { return dir.path() / ".local/share/dev.brimlatch.app/brimlatch.db"; }
    // What the program's environment takes from this home, in place of the inherited entries of the same names.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", path().string()},   {"XDG_DATA_HOME", ""},    {"XDG_RUNTIME_DIR", run().string()},
                {"TMPDIR", path().string()}, {"XDG_SESSION_TYPE", ""}, {"XDG_CURRENT_DESKTOP", ""},
                {"NO_AT_BRIDGE", "1"}};
    }
};

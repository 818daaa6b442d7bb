#pragma once
// A temporary home folder for the adapters' tests, with the stand-ins for the version managers this machine
// cannot have (tests/fakes) put where a test asks, and the log of every call they answered.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bl_runtimes/probe.hpp"
#include "bl_runtimes/records.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/source_dir.hpp"
#include "test_files.hpp"

namespace bl_runtimes::testing {

namespace fs = std::filesystem;

// One call a stand-in answered.
struct Call {
    std::string tool;
    std::string cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the variables the managers read, as the call saw them
};

inline std::vector<std::string> ids(const std::vector<Installed>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.id);
    return out;
}

class FakeHome {
public:
    FakeHome() {
        fs::create_directories(home_);
        fs::create_directories(fake_);
        fs::copy_file(fakes_source() / "lib.sh", fake_ / "lib.sh");
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        setenv("HOME", home_.c_str(), 1);
        setenv("BL_FAKE_DIR", fake_.c_str(), 1);
        // Only what a test gives a command may reach it.
        for (const char* var :
             {"NVM_DIR", "RUSTUP_HOME", "CARGO_HOME", "UV_PYTHON_INSTALL_DIR", "UV_PYTHON_BIN_DIR", "XDG_DATA_HOME",
              "XDG_BIN_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "MISE_DATA_DIR", "MISE_CONFIG_DIR",
              "MISE_CACHE_DIR", "MISE_STATE_DIR", "MISE_GLOBAL_CONFIG_FILE", "MISE_YES"})
            unsetenv(var);
    }
    FakeHome(const FakeHome&) = delete;
    FakeHome& operator=(const FakeHome&) = delete;
    ~FakeHome() {
        if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
        else unsetenv("HOME");
        unsetenv("BL_FAKE_DIR");
    }

    const fs::path& home() const { return home_; }
    fs::path root() const { return root_.path(); }

    // Puts the stand-in (mise, rustup, uv or nvm.sh) at the path.
    void install(const std::string& tool, const fs::path& at) const {
        fs::create_directories(at.parent_path());
        fs::copy_file(fakes_source() / tool, at, fs::copy_options::overwrite_existing);
        fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    // The output (and exit status) a stand-in gives for a listing.
    void answer(const std::string& name, const std::string& text, int status = 0) const {
        write_file(fake_ / (name + ".out"), text);
        if (status != 0) write_file(fake_ / (name + ".status"), std::to_string(status));
        else fs::remove(fake_ / (name + ".status"));
    }

    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::istringstream log(read_file(fake_ / "calls.log"));
        std::string line;
        while (std::getline(log, line)) {
            auto space = line.find(' ');
            auto word = line.substr(0, space);
            auto rest = space == std::string::npos ? std::string() : line.substr(space + 1);
            if (word == "call") out.push_back({rest, {}, {}, {}});
            else if (out.empty() || word == "end") continue;
            else if (word == "cwd") out.back().cwd = rest;
            else if (word == "arg") out.back().args.push_back(rest);
            else if (word == "env") {
                auto eq = rest.find('=');
                out.back().env[rest.substr(0, eq)] = rest.substr(eq + 1);
            }
        }
        return out;
    }

    // The calls of one tool alone (nvm's script logs its own sourcing beside the calls of the function).
    std::vector<Call> calls_of(const std::string& tool) const {
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.tool == tool) out.push_back(std::move(c));
        return out;
    }

    void clear_calls() const { fs::remove(fake_ / "calls.log"); }

    // A probe of this home as the login shell would give it.
    probe::Probe probe(std::map<std::string, std::string> vars = {}, std::map<std::string, probe::Found> bins = {},
                       std::vector<std::string> path = {}, std::string shell = "bash") const {
        probe::Probe p;
        p.home = home_;
        p.shell = std::move(shell);
        p.path = std::move(path);
        p.vars = std::move(vars);
        p.bins = std::move(bins);
        return p;
    }

    static fs::path fakes_source() { return support::testing::source_dir() / "components/bl_runtimes/tests/fakes"; }

private:
    support::TempDir root_;
    fs::path home_ = root_ / "home";
    fs::path fake_ = root_ / "fake";
    std::optional<std::string> saved_home_;
};

}  // namespace bl_runtimes::testing

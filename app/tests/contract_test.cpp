// The pages and the core name the same commands and events. What the program registers (through the function
// start-up uses) and the events it sends are held against what the pages call and listen to, read from their
// sources. A command the pages call before the core has it stands on a list that shrinks as commands are built;
// a name on that list that the core registers fails the test, so the list cannot go stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/events.hpp"
#include "command_harness.hpp"
#include "read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/source_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// Commands the pages call that the core does not register yet.
const Names kNotBuiltYet = {};
// Registered commands that no page calls: the sync code check serves other clients of the core.
const Names kNotCalledByPages = {"sync_check_code"};
// Events the pages listen to that the core does not send yet.
const Names kEventsNotSentYet = {};
// Events the core sends whose pages are not built yet.
const Names kEventsNotHeardYet = {};

const std::regex kInvoke(R"(invoke(?:<[^(]*>)?\(\s*'([a-z0-9_]+)')");
const std::regex kListen(R"((?:listen|useCoreEvent)\(\s*'([a-z]+://[a-z-]+)')");
const std::regex kMethod(R"(^\s*(\w+):\s*\()");

fs::path pages() { return support::testing::source_dir() / "ui" / "src"; }

Names matches(const std::string& text, const std::regex& pattern) {
    Names out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

// The page sources, tests and their fakes left out.
std::vector<fs::path> page_sources() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(pages())) {
        const auto& p = entry.path();
        const std::string name = p.filename().string();
        if (!entry.is_regular_file() || (p.extension() != ".ts" && p.extension() != ".tsx")) continue;
        if (name.find(".test.") != std::string::npos || p.parent_path() == pages() / "test") continue;
        out.push_back(p);
    }
    return out;
}

// commandApi: each method and the commands it calls.
std::map<std::string, std::vector<std::string>> page_methods() {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream text(read_file(pages() / "lib" / "bridge" / "commands.ts"));
    std::string line, method, body;
    bool inside = false;
    auto flush = [&] {
        if (method.empty()) return;
        auto& called = out[method];
        for (auto it = std::sregex_iterator(body.begin(), body.end(), kInvoke); it != std::sregex_iterator(); ++it)
            called.push_back((*it)[1].str());
        method.clear();
        body.clear();
    };
    while (std::getline(text, line)) {
        if (line.starts_with("export const commandApi")) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.starts_with("};")) break;
        std::smatch m;
        if (std::regex_search(line, m, kMethod)) {
            flush();
            method = m[1].str();
        }
        body += line + "\n";
    }
    flush();
    return out;
}

std::string list(const Names& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "(none)" : out;
}

Names minus(const Names& a, const Names& b) {
    Names out;
    std::ranges::set_difference(a, b, std::inserter(out, out.end()));
    return out;
}

Names both(const Names& a, const Names& b) {
    Names out;
    std::ranges::set_intersection(a, b, std::inserter(out, out.end()));
    return out;
}

TEST(PagesAndCore, CallTheSameCommands) {
    support::TempDir dir;
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    brimlatch_lib::commands::Dispatcher dispatcher(*app);
    brimlatch_lib::commands::register_all(dispatcher);
    const auto names = dispatcher.names();
    const Names registered(names.begin(), names.end());

    const auto methods = page_methods();
    ASSERT_FALSE(methods.empty()) << "no commandApi in commands.ts";
    Names called;
    std::map<std::string, std::string> method_of;
    for (const auto& [method, commands] : methods) {
        ASSERT_EQ(commands.size(), 1u) << "commandApi." << method << " calls " << commands.size() << " commands";
        auto [at, fresh] = method_of.emplace(commands[0], method);
        EXPECT_TRUE(fresh) << "commandApi." << method << " and ." << at->second << " both call " << commands[0];
        called.insert(commands[0]);
    }
    // The language runtime calls its two commands itself.
    for (const auto& file : page_sources())
        if (file.filename() != "commands.ts") called.merge(matches(read_file(file), kInvoke));

    EXPECT_EQ(list(minus(minus(registered, called), kNotCalledByPages)), "(none)")
        << "registered commands without a page method";
    EXPECT_EQ(list(minus(minus(called, registered), kNotBuiltYet)), "(none)")
        << "commands the pages call that are neither registered nor listed as not built yet";
    EXPECT_EQ(list(both(kNotBuiltYet, registered)), "(none)")
        << "built now: take them off the list of commands not built yet";
    EXPECT_EQ(list(minus(kNotBuiltYet, called)), "(none)") << "listed as not built yet, but no page calls them";
    EXPECT_EQ(list(both(kNotCalledByPages, called)), "(none)")
        << "listed as not called by the pages, but a page calls them";
}

TEST(PagesAndCore, NameTheSameEvents) {
    const Names sent(brimlatch_lib::events::kAll.begin(), brimlatch_lib::events::kAll.end());
    Names heard;
    for (const auto& file : page_sources()) heard.merge(matches(read_file(file), kListen));
    ASSERT_FALSE(heard.empty()) << "no listener found in the pages";

    EXPECT_EQ(list(minus(minus(sent, heard), kEventsNotHeardYet)), "(none)")
        << "events the core sends that no page listens to";
    EXPECT_EQ(list(both(kEventsNotHeardYet, heard)), "(none)")
        << "heard now: take them off the list of events whose pages are not built yet";
    EXPECT_EQ(list(minus(minus(heard, sent), kEventsNotSentYet)), "(none)")
        << "events the pages listen to that the core neither sends nor lists as not sent yet";
    EXPECT_EQ(list(both(kEventsNotSentYet, sent)), "(none)")
        << "sent now: take them off the list of events not sent yet";
    EXPECT_EQ(list(minus(kEventsNotSentYet, heard)), "(none)") << "listed as not sent yet, but no page listens to them";
}

}  // namespace

// The pages and the core name the same commands and events, and each command's arguments with their types. What
// the program registers (through the function start-up uses) and the events it sends are held against what the
// pages call and listen to, read from their sources. A command the pages call before the core has it stands on a list that shrinks as commands are built;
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
#include "support/text.hpp"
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
// A listener is set up directly, or by the reading hook that re-reads on an event it is given.
const std::regex kListen(R"((?:(?:listen|useCoreEvent)\(\s*|\bevent:\s*)'([a-z]+://[a-z-]+)')");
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

struct PageMethod {
    std::vector<std::string> called;  // the commands it calls
    std::string text;                 // its source
};

// commandApi: each method and the commands it calls.
std::map<std::string, PageMethod> page_methods() {
    std::map<std::string, PageMethod> out;
    std::istringstream text(read_file(pages() / "lib" / "bridge" / "commands.ts"));
    std::string line, method, body;
    bool inside = false;
    auto flush = [&] {
        if (method.empty()) return;
        auto& page = out[method];
        for (auto it = std::sregex_iterator(body.begin(), body.end(), kInvoke); it != std::sregex_iterator(); ++it)
            page.called.push_back((*it)[1].str());
        page.text = body;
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

// The functions outside commandApi that call a command themselves (the language runtime's), each from its
// `function` line to the line of the call.
std::vector<PageMethod> calls_outside_commands() {
    std::vector<PageMethod> out;
    for (const auto& file : page_sources()) {
        if (file.filename() == "commands.ts") continue;
        const std::string text = read_file(file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kInvoke); it != std::sregex_iterator(); ++it) {
            const auto at = static_cast<std::size_t>(it->position());
            const auto start = text.rfind("function ", at);
            if (start == std::string::npos) continue;
            out.push_back({{(*it)[1].str()}, text.substr(start, text.find('\n', at) - start)});
        }
    }
    return out;
}

std::string trim(std::string_view text) { return std::string(support::text::trim_ascii(text)); }

// Splits at each separator that stands outside brackets, quotes and generics.
std::vector<std::string> split_top(std::string_view text, char separator) {
    std::vector<std::string> out;
    int depth = 0;
    std::string part;
    for (char c : text) {
        if (c == '(' || c == '{' || c == '[' || c == '<') ++depth;
        if (c == ')' || c == '}' || c == ']' || c == '>') --depth;
        if (c == separator && depth == 0) {
            out.push_back(trim(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!trim(part).empty()) out.push_back(trim(part));
    return out;
}

// The pages' named types (types.ts): what each alias stands for, and each interface's fields.
struct PageTypes {
    std::map<std::string, std::string> aliases;
    std::map<std::string, std::string> interfaces;  // name -> the text between its braces
};

PageTypes page_types() {
    const std::string text = read_file(pages() / "lib" / "bridge" / "types.ts");
    PageTypes out;
    const std::regex alias(R"(export type (\w+) = ([^;]+);)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), alias); it != std::sregex_iterator(); ++it)
        out.aliases[(*it)[1].str()] = (*it)[2].str();
    const std::regex interface(R"(export interface (\w+) \{([^}]*)\})");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), interface); it != std::sregex_iterator(); ++it)
        out.interfaces[(*it)[1].str()] = (*it)[2].str();
    return out;
}

// The JSON type a page's TypeScript type is sent as, "?" after it when it may be left out or null, as the core reads
// an optional argument.
std::string json_type(const std::string& type, bool optional, const PageTypes& types) {
    std::set<std::string> kinds;
    for (const auto& part : split_top(type, '|')) {
        if (part == "null" || part == "undefined") {
            optional = true;
        } else if (part == "string" || part == "number" || part == "boolean") {
            kinds.insert(part);
        } else if (part.starts_with('\'')) {
            kinds.insert("string");
        } else if (auto a = types.aliases.find(part); a != types.aliases.end()) {
            const auto inner = json_type(a->second, false, types);
            if (inner.ends_with('?')) optional = true;
            kinds.insert(inner.ends_with('?') ? inner.substr(0, inner.size() - 1) : inner);
        } else if (types.interfaces.contains(part)) {
            kinds.insert("object");
        } else {
            kinds.insert("unknown type " + part);
        }
    }
    std::string out;
    for (const auto& k : kinds) out += (out.empty() ? "" : " | ") + k;
    return out + (optional ? "?" : "");
}

// "command.key: type" for each key a commandApi method sends, read from its parameters and the object it passes.
Names page_args(const std::string& command, const std::string& text, const PageTypes& types) {
    std::map<std::string, std::pair<std::string, bool>> params;  // name -> its type, whether it may be left out
    // The parameters: from the first bracket to the one that closes it.
    const auto open = text.find('(');
    auto close = std::string::npos;
    for (std::size_t at = open, depth = 0; open != std::string::npos && at < text.size(); ++at) {
        if (text[at] == '(') ++depth;
        if (text[at] == ')' && --depth == 0) {
            close = at;
            break;
        }
    }
    if (open != std::string::npos && close != std::string::npos)
        for (const auto& param : split_top(std::string_view(text).substr(open + 1, close - open - 1), ',')) {
            const auto colon = param.find(':');
            std::string name = trim(param.substr(0, colon));
            const bool optional = name.ends_with('?');
            if (optional) name.pop_back();
            params[name] = {trim(param.substr(colon + 1)), optional};
        }
    Names out;
    auto add = [&](const std::string& key, const std::string& type, bool optional) {
        out.insert(command + "." + key + ": " + json_type(type, optional, types));
    };
    std::smatch sent;
    if (!std::regex_search(text, sent, std::regex(R"(invoke(?:<[^(]*>)?\(\s*'[a-z0-9_]+',\s*\{([^}]*)\})"))) return out;
    for (const auto& field : split_top(sent[1].str(), ',')) {
        if (field.starts_with("...")) {
            // A spread sends the fields of the parameter's interface.
            const auto& [type, _] = params[field.substr(3)];
            for (const auto& member :
                 split_top(types.interfaces.contains(type) ? types.interfaces.at(type) : "", ';')) {
                const auto colon = member.find(':');
                std::string name = trim(member.substr(0, colon));
                const bool optional = name.ends_with('?');
                if (optional) name.pop_back();
                add(name, trim(member.substr(colon + 1)), optional);
            }
        } else if (params.contains(field)) {
            add(field, params[field].first, params[field].second);
        } else if (const auto colon = field.find(':');
                   colon != std::string::npos && params.contains(trim(field.substr(colon + 1)))) {
            // A key given a parameter's value.
            const auto& [type, optional] = params[trim(field.substr(colon + 1))];
            add(trim(field.substr(0, colon)), type, optional);
        } else {
            out.insert(command + "." + field + ": not a parameter of the method");
        }
    }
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
    for (const auto& [method, page] : methods) {
        const auto& commands = page.called;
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

// Each key a page sends is one the command reads, of the same JSON type, optional on both sides or on neither; a
// key renamed on one side leaves the command reading nothing there.
TEST(PagesAndCore, SendTheArgumentsEachCommandReads) {
    support::TempDir dir;
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    brimlatch_lib::commands::Dispatcher dispatcher(*app);
    brimlatch_lib::commands::register_all(dispatcher);
    const auto types = page_types();
    ASSERT_TRUE(types.interfaces.contains("NoteChanges")) << "no interfaces read from types.ts";

    std::vector<PageMethod> pages = calls_outside_commands();
    for (auto& [method, page] : page_methods()) {
        ASSERT_EQ(page.called.size(), 1u) << "commandApi." << method;
        pages.push_back(std::move(page));
    }
    Names sent, read;
    for (const auto& page : pages) {
        const auto& command = page.called[0];
        sent.merge(page_args(command, page.text, types));
        for (const auto& a : dispatcher.args(command))
            read.insert(command + "." + a.key + ": " + std::string(a.type) + (a.optional ? "?" : ""));
    }
    ASSERT_TRUE(sent.contains("clip_clear.keepPinned: boolean")) << "read from commands.ts: " << list(sent);
    ASSERT_TRUE(sent.contains("app_set_language.language: string")) << "read from the pages: " << list(sent);

    EXPECT_EQ(list(minus(sent, read)), "(none)") << "sent by the pages, not read so by the core";
    EXPECT_EQ(list(minus(read, sent)), "(none)") << "read by the core, not sent so by the pages";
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

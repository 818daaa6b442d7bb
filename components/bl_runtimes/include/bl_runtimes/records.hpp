#pragma once
// The records of runtimes and versions that the versions tab receives. Their JSON keys keep the order given here;
// every key is always written, an absent value as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace bl_runtimes {

// One version a manager keeps.
struct Installed {
    std::string id;           // the manager's identifier, passed back in commands
    std::string version;      // the number shown
    std::string path;         // folder or executable of the version
    std::uint64_t bytes = 0;  // disk use of the version's folder
    bool is_default = false;
};

// The executable a new login shell runs for a language.
struct Active {
    std::string version;  // the number in its version output, or that whole line when it holds none
    std::string path;
    bool managed = false;  // the chosen manager owns the path
};

// A PATH problem of the default version: kind is "shadowed", "not_loaded" or "other".
struct Issue {
    std::string kind;
    std::string expected;          // the default version's text
    std::vector<std::string> fix;  // start-up lines that load the manager; empty for "other"
};

struct Runtime {
    std::string id;
    std::string name;
    std::optional<std::string> manager;
    std::optional<std::string> manager_version;
    std::optional<Active> active;
    std::optional<std::string> default_id;
    std::vector<Installed> installed;
    std::optional<Issue> issue;
    bool free_input = false;  // the manager takes any version text instead of a pick from a list
    std::optional<std::string> project_file;
    std::optional<std::string> install_manager;
    bool addable = false;
};

// One installable version.
struct Available {
    std::string id;
    std::string version;
    std::optional<std::string> tag;  // "latest", "pre-release", or a text beginning with "LTS"
    std::string line;                // the release line, empty when the language has none
    bool installed = false;
};

// A newer version on the release line of an installed one. The command layer adds the language when it sends it.
struct Update {
    std::string from;
    std::string from_version;
    std::string to;
    std::string to_version;
};

void to_json(support::json::Json& j, const Installed& v);
void to_json(support::json::Json& j, const Active& v);
void to_json(support::json::Json& j, const Issue& v);
void to_json(support::json::Json& j, const Runtime& v);
void to_json(support::json::Json& j, const Available& v);

}  // namespace bl_runtimes

/*
 * Turns the runtime records into JSON objects. Each overload first resets its target to an empty
 * object and then writes every key on each call, so a reader finds the same set of keys whatever
 * the record holds. Values that may be missing pass through or_null instead of having their key
 * dropped.
 */
#include "bl_runtimes/records.hpp"

namespace bl_runtimes {

using support::json::Json;
using support::json::or_null;

void to_json(Json& j, const Installed& v) {
    j = Json::object();
    j["id"] = v.id;
    j["version"] = v.version;
    j["path"] = v.path;
    j["bytes"] = v.bytes;
    j["isDefault"] = v.is_default;
}

void to_json(Json& j, const Active& v) {
    j = Json::object();
    j["version"] = v.version;
    j["path"] = v.path;
    j["managed"] = v.managed;
}

void to_json(Json& j, const Issue& v) {
    j = Json::object();
    j["kind"] = v.kind;
    j["expected"] = v.expected;
    j["fix"] = v.fix;
}

void to_json(Json& j, const Runtime& v) {
    j = Json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["manager"] = or_null(v.manager);
    j["managerVersion"] = or_null(v.manager_version);
    j["active"] = or_null(v.active);
    // The key is shorter than the field: default_id is sent as "default", so renaming either side
    // must keep this mapping.
    j["default"] = or_null(v.default_id);
    j["installed"] = v.installed;
    j["issue"] = or_null(v.issue);
    j["freeInput"] = v.free_input;
    j["projectFile"] = or_null(v.project_file);
    j["installManager"] = or_null(v.install_manager);
    j["addable"] = v.addable;
}

void to_json(Json& j, const Available& v) {
    j = Json::object();
    j["id"] = v.id;
    j["version"] = v.version;
    j["tag"] = or_null(v.tag);
    j["line"] = v.line;
    j["installed"] = v.installed;
}

}  // namespace bl_runtimes

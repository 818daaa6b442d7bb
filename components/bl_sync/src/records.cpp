#include "bl_sync/records.hpp"

#include <fmt/format.h>

#include "fields.hpp"

namespace bl_sync::engine {

namespace {

namespace json = support::json;
using json::Json;

support::Outcome<Json> object(std::string_view text, std::string_view type) {
    auto doc = json::parse_unique(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object())
        return std::unexpected(fmt::format("invalid type: expected struct {}, found {}", type, doc->type_name()));
    return doc;
}

support::Outcome<std::vector<NoteOp>> ops_field(const Json& object) {
    auto value = json::field(object, "ops");
    if (!value) return std::unexpected(value.error());
    const Json& ops = **value;
    if (!ops.is_array())
        return std::unexpected(fmt::format("invalid type: expected a sequence, found {}", ops.type_name()));
    std::vector<NoteOp> out;
    out.reserve(ops.size());
    for (const Json& item : ops) {
        auto op = bl_notes::sync::op_from_json(item);
        if (!op) return std::unexpected(op.error());
        out.push_back(std::move(*op));
    }
    return out;
}

Json ops_json(const std::vector<NoteOp>& ops) {
    Json out = Json::array();
    for (const NoteOp& op : ops) out.push_back(bl_notes::sync::to_json(op));
    return out;
}

}  // namespace

Json Batch::to_json() const {
    Json out = Json::object();
    out["device"] = device;
    out["seq"] = seq;
    out["ops"] = ops_json(ops);
    return out;
}

support::Outcome<Batch> Batch::parse(std::string_view text) {
    auto doc = object(text, "Batch");
    if (!doc) return std::unexpected(doc.error());
    auto device = detail::string_field(*doc, "device");
    if (!device) return std::unexpected(device.error());
    auto seq = detail::u64_field(*doc, "seq");
    if (!seq) return std::unexpected(seq.error());
    auto ops = ops_field(*doc);
    if (!ops) return std::unexpected(ops.error());
    return Batch{std::move(*device), *seq, std::move(*ops)};
}

Json Snapshot::to_json() const {
    Json out = Json::object();
    out["createdBy"] = created_by;
    out["cursors"] = Json(cursors);
    out["ops"] = ops_json(ops);
    return out;
}

support::Outcome<Snapshot> Snapshot::parse(std::string_view text) {
    auto doc = object(text, "Snapshot");
    if (!doc) return std::unexpected(doc.error());
    auto created_by = detail::string_field(*doc, "createdBy");
    if (!created_by) return std::unexpected(created_by.error());
    auto cursors_json = json::field(*doc, "cursors");
    if (!cursors_json) return std::unexpected(cursors_json.error());
    auto cursors = json::read_string_map(**cursors_json);
    if (!cursors) return std::unexpected(cursors.error());
    auto ops = ops_field(*doc);
    if (!ops) return std::unexpected(ops.error());
    return Snapshot{std::move(*created_by), std::move(*cursors), std::move(*ops)};
}

Json DeviceInfo::to_json() const {
    Json out = Json::object();
    out["deviceId"] = device_id;
    out["name"] = name;
    out["lastSeq"] = last_seq;
    out["updatedAt"] = updated_at;
    return out;
}

support::Outcome<DeviceInfo> DeviceInfo::parse(std::string_view text) {
    auto doc = object(text, "DeviceInfo");
    if (!doc) return std::unexpected(doc.error());
    auto device_id = detail::string_field(*doc, "deviceId");
    if (!device_id) return std::unexpected(device_id.error());
    auto name = detail::string_field(*doc, "name");
    if (!name) return std::unexpected(name.error());
    auto last_seq = detail::u64_field(*doc, "lastSeq");
    if (!last_seq) return std::unexpected(last_seq.error());
    auto updated_at = detail::i64_field(*doc, "updatedAt");
    if (!updated_at) return std::unexpected(updated_at.error());
    return DeviceInfo{std::move(*device_id), std::move(*name), *last_seq, *updated_at};
}

}  // namespace bl_sync::engine

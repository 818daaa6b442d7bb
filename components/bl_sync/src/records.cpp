/*
 * Turns batches, snapshots and device records into JSON and reads them back from text. The to_json
 * functions write the same keys that the reading side asks for, so a key has to change in both
 * places at once. Reading stops at the first field that fails and passes that error up. Batch and
 * DeviceInfo are built from a finished document, while a snapshot goes through OpsReader, which
 * hands its ops to a callback during the parse.
 */
#include "bl_sync/records.hpp"

#include <fmt/format.h>

#include "fields.hpp"
#include "support/json_sax.hpp"

namespace bl_sync::engine {

namespace {

namespace json = support::json;
using json::Json;

// The type name serves the error text alone: an array read as "Batch" is refused with "expected
// struct Batch" and the kind of value that was found.
support::Outcome<Json> object(std::string_view text, std::string_view type) {
    auto doc = json::parse_unique(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object())
        return std::unexpected(fmt::format("invalid type: expected struct {}, found {}", type, doc->type_name()));
    return doc;
}

// One op that does not decode fails the whole list, and the ops decoded before it are dropped.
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

// Builds a record as parse_unique does, but takes each op out of its "ops" as soon as it is read and hands it on, so
// that the ops of a large snapshot can be applied while the rest is still read. What the document leaves is checked
// as before, with an empty "ops"; the first op that does not decode is kept for after those checks, and no op
// after it is handed on.
class OpsReader final : public json::UniqueKeysDom {
public:
    // Both arguments are kept as references, so the document and the callback must outlive the
    // reader.
    OpsReader(Json& doc, const std::function<bool(NoteOp&&)>& on_op) : UniqueKeysDom(doc), doc_(doc), on_op_(on_op) {}

    const std::optional<std::string>& op_error() const { return op_error_; }

    // In each of these handlers the base class runs first, because took() looks for the finished
    // value in the document; if the base refuses the value, took() is not called.
    bool null() override { return UniqueKeysDom::null() && took(); }
    bool boolean(bool v) override { return UniqueKeysDom::boolean(v) && took(); }
    bool number_integer(number_integer_t v) override { return UniqueKeysDom::number_integer(v) && took(); }
    bool number_unsigned(number_unsigned_t v) override { return UniqueKeysDom::number_unsigned(v) && took(); }
    bool number_float(number_float_t v, const string_t& s) override {
        return UniqueKeysDom::number_float(v, s) && took();
    }
    bool string(string_t& v) override { return UniqueKeysDom::string(v) && took(); }
    bool binary(binary_t& v) override { return UniqueKeysDom::binary(v) && took(); }
    bool key(string_t& k) override {
        // Only keys of the outermost object change the flag, so an "ops" key nested inside an op
        // or another field has no effect.
        if (depth() == 1) in_ops_ = k == "ops";
        return UniqueKeysDom::key(k);
    }
    bool end_object() override { return UniqueKeysDom::end_object() && took(); }
    bool end_array() override { return UniqueKeysDom::end_array() && took(); }

private:
    // After a value ends: when it was an item of the document's "ops", it goes on.
    bool took() {
        // The depth counts the containers still open. In {"ops":[{"a":[1]}]} the 1 ends at depth
        // 4, its array at 3 and the item at 2, so only the whole item is taken.
        if (!in_ops_ || depth() != 2 || !doc_.is_object()) return true;
        auto ops = doc_.find("ops");
        // If "ops" is an object, its members also end at depth 2; they stay in place, and
        // ops_field later refuses the object by its type.
        if (ops == doc_.end() || !ops->is_array() || ops->empty()) return true;
        Json item = std::move(ops->back());
        // Taking each item out leaves the array empty again, so back() is the value that has just
        // ended.
        ops->erase(ops->end() - 1);
        // After a failed op, later items are still removed, which keeps the leftover "ops" empty,
        // but they are not decoded.
        if (op_error_) return true;
        auto op = bl_notes::sync::op_from_json(item);
        if (!op) {
            op_error_ = std::move(op.error());
            // The parse goes on, so a syntax error further down is reported in preference to this
            // one.
            return true;
        }
        // A callback that returns false ends the parse with an error.
        return on_op_(std::move(*op)) || fail("the reader stopped");
    }

    Json& doc_;
    const std::function<bool(NoteOp&&)>& on_op_;
    bool in_ops_ = false;
    std::optional<std::string> op_error_;
};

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
    std::vector<NoteOp> ops;
    // The callback accepts each op, so here the parse cannot end early on its account. read()
    // returns a snapshot with empty ops, and the collected ones are put in only if it succeeded.
    auto snapshot = read(text, [&](NoteOp&& op) {
        ops.push_back(std::move(op));
        return true;
    });
    if (snapshot) snapshot->ops = std::move(ops);
    return snapshot;
}

// The callback may have received ops before an error is returned, so a caller that applies them at
// once must be able to discard that work.
support::Outcome<Snapshot> Snapshot::read(std::string_view text, const std::function<bool(NoteOp&&)>& on_op) {
    Json doc;
    OpsReader reader(doc, on_op);
    if (auto read = json::sax_parse(text, reader); !read) return std::unexpected(read.error());
    if (!doc.is_object())
        return std::unexpected(fmt::format("invalid type: expected struct Snapshot, found {}", doc.type_name()));
    auto created_by = detail::string_field(doc, "createdBy");
    if (!created_by) return std::unexpected(created_by.error());
    auto cursors_json = json::field(doc, "cursors");
    if (!cursors_json) return std::unexpected(cursors_json.error());
    auto cursors = json::read_string_map(**cursors_json);
    if (!cursors) return std::unexpected(cursors.error());
    // The decoded result is not used: by now the array is empty, and the call is there to refuse a
    // missing "ops" or one that is not an array.
    auto ops = ops_field(doc);
    if (!ops) return std::unexpected(ops.error());
    if (reader.op_error()) return std::unexpected(*reader.op_error());
    return Snapshot{std::move(*created_by), std::move(*cursors), {}};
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

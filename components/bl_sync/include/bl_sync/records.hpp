#pragma once
// The records the sync engine seals into the store besides the keyring. Each is written as compact JSON with its
// keys in a fixed order, and read strictly: every key is required and may appear once, unknown keys are skipped.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bl_notes/sync.hpp"
#include "support/json.hpp"
#include "support/outcome.hpp"

namespace bl_sync::engine {

using bl_notes::sync::NoteOp;

// One push of one device: the full state of every row that waited to be pushed, in clock order.
struct Batch {
    std::string device;
    std::uint64_t seq = 0;  // the same number as in its key
    std::vector<NoteOp> ops;

    support::json::Json to_json() const;
    static support::Outcome<Batch> parse(std::string_view text);
    bool operator==(const Batch&) const = default;
};

// The whole note state of one device at one moment, with the last batch of each device it contains.
struct Snapshot {
    std::string created_by;
    std::map<std::string, std::string> cursors;  // device id to log key
    std::vector<NoteOp> ops;

    support::json::Json to_json() const;
    static support::Outcome<Snapshot> parse(std::string_view text);
    // Reads the text as parse does, handing each op to `on_op` as soon as it is read instead of keeping it: a
    // snapshot of every note can be applied while the rest of it is read. What it finds wrong comes once the text
    // is read, whatever was handed on by then; false from `on_op` ends the read as a failure.
    static support::Outcome<Snapshot> read(std::string_view text, const std::function<bool(NoteOp&&)>& on_op);
    bool operator==(const Snapshot&) const = default;
};

// Written on every push, so other devices learn the id; never read back.
struct DeviceInfo {
    std::string device_id;
    std::string name;
    std::uint64_t last_seq = 0;
    std::int64_t updated_at = 0;  // Unix milliseconds of that push

    support::json::Json to_json() const;
    static support::Outcome<DeviceInfo> parse(std::string_view text);
    bool operator==(const DeviceInfo&) const = default;
};

}  // namespace bl_sync::engine

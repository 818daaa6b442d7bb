#pragma once
// The key space all devices of an account share: where the keyring, each device's log batches and record, the
// snapshots and the pictures live, and how their keys are read back.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_sync/transport.hpp"

namespace bl_sync::engine {

class Layout {
public:
    // The prefix loses white space and then "/" at both ends; what is left goes before "v1/".
    explicit Layout(std::string_view prefix);

    const std::string& root() const { return root_; }

    std::string keyring() const;
    std::string logs() const;  // every device's log folder below it
    std::string log_folder(std::string_view device) const;
    // The sequence number in twenty digits, so key order is sequence order.
    std::string log_key(std::string_view device, std::uint64_t seq) const;
    std::string devices() const;
    std::string device_key(std::string_view device) const;
    std::string snapshots() const;
    std::string snapshot_key(std::string_view clock_text) const;
    std::string blobs() const;
    std::string blob_key(std::string_view hash) const;

    // The device and sequence number of a log key; nothing for any other key.
    std::optional<std::pair<std::string, std::uint64_t>> parse_log_key(std::string_view key) const;
    // The picture hash of a picture key; nothing for any other key.
    std::optional<std::string> parse_blob_key(std::string_view key) const;
    // The device ids of a listing of the devices folder, in listing order.
    std::vector<std::string> device_ids(std::span<const transport::ObjectInfo> listing) const;

private:
    std::string root_;
};

}  // namespace bl_sync::engine

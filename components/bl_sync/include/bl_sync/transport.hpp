#pragma once
// The blob store that the sync engine writes to and reads from. The cloud service is one implementation; tests
// bring their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_sync/error.hpp"
#include "support/codec.hpp"

namespace bl_sync::transport {

using support::codec::Bytes;

struct ObjectInfo {
    std::string key;
    std::int64_t uploaded = 0;  // Unix milliseconds of the upload

    bool operator==(const ObjectInfo&) const = default;
};

class BlobTransport {
public:
    virtual ~BlobTransport() = default;

    // True when an object already had the key and nothing was written; false when the bytes were stored.
    virtual Result<bool> put_if_absent(std::string_view key, const Bytes& bytes) = 0;
    // Stores or replaces the object.
    virtual Result<void> put(std::string_view key, const Bytes& bytes) = 0;
    // The object's bytes, or nothing when no object has the key.
    virtual Result<std::optional<Bytes>> get(std::string_view key) = 0;
    // Every object whose key begins with the prefix and sorts after `start_after` (which is itself left out), in
    // ascending key order. The engine relies on that order: the last snapshot listed is the newest.
    virtual Result<std::vector<ObjectInfo>> list(std::string_view prefix,
                                                 std::optional<std::string_view> start_after) = 0;
    // Deleting a missing object succeeds.
    virtual Result<void> remove(std::string_view key) = 0;
    // A text that changes whenever any object of the account changes; nothing when the store keeps none.
    virtual Result<std::optional<std::string>> revision() = 0;
};

}  // namespace bl_sync::transport

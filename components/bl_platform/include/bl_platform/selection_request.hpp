#pragma once
// Asking the owner of a selection for what it holds: its target list, then the value under one target, taken in
// chunks when the owner sends a large value incrementally. Every step waits at most `answer_timeout` for the owner.
// The requestor has a connection and window of its own, so that a caller's events wait on the caller's connection,
// none lost, while it asks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "bl_platform/error.hpp"
#include "bl_platform/selection.hpp"
#include "bl_platform/xcb.hpp"

namespace bl_platform::selection {

// Why a request brought no value while the connection itself held.
enum class Miss {
    Refused,           // no owner, or the owner does not give that target
    Late,              // the owner did not answer, or stopped sending chunks, in time
    TooLarge,          // the value is longer than the caller takes
    TooLargeInChunks,  // the same, found while the value came in chunks
};

struct Value {
    xcb_atom_t type;  // the property type it came under; for a value sent in chunks, that of the first chunk
    Bytes bytes;
};

template <class T>
using Answer = std::variant<T, Miss>;

class Requestor {
public:
    static Result<std::unique_ptr<Requestor>> open();
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    const xcb::Connection& connection() const { return conn_; }
    xcb_atom_t of(Which which) const;

    // The server's time now, for asking whoever owns a selection when no owner change named a time.
    Result<xcb_timestamp_t> server_time();
    // The targets the owner at `time` offers; a list sent in chunks counts as empty.
    Result<Answer<std::vector<xcb_atom_t>>> targets(xcb_atom_t selection, xcb_timestamp_t time);
    // The value the owner at `time` gives under `target`, at most `max_bytes` long.
    Result<Answer<Value>> value(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time, std::size_t max_bytes);

private:
    Requestor(xcb::Connection conn, xcb_window_t window, std::span<const xcb_atom_t> atoms);

    void forget_stale();
    template <class E, class Wanted>
    Result<std::optional<E>> wait_for(std::uint8_t kind, std::chrono::steady_clock::time_point deadline, Wanted wanted);
    Result<std::optional<xcb_timestamp_t>> wait_property(std::chrono::steady_clock::time_point deadline);
    Result<Answer<xcb::Owned<xcb_get_property_reply_t>>> convert(xcb_atom_t selection, xcb_atom_t target,
                                                                 xcb_timestamp_t time, std::uint32_t units);
    Result<Answer<Value>> incremental(std::size_t max_bytes);
    Result<void> start_afresh();

    xcb::Connection conn_;
    xcb_window_t window_;
    xcb_atom_t clipboard_, targets_, incr_, property_;
};

}  // namespace bl_platform::selection

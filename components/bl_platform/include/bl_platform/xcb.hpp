#pragma once
// The small part of xcb that the clipboard code needs, with every C resource wrapped once and every failure
// turned into an English text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "bl_platform/error.hpp"
#include "support/xcb.hpp"

namespace bl_platform::xcb {

using support::xcb::Event;
using support::xcb::Owned;

class Connection {
public:
    // Connects to the display named by DISPLAY.
    static Result<Connection> open();

    xcb_connection_t* get() const { return conn_.get(); }
    xcb_window_t root() const { return root_; }
    // Fails once the connection is lost or broken.
    Result<void> check() const;
    Result<void> flush() const;

private:
    support::xcb::ConnectionPtr conn_;
    xcb_window_t root_ = XCB_NONE;
};

// The text for xcb_connection_has_error's code.
std::string connection_error(int code);

// Takes a reply out of xcb, or the X error or connection failure that replaced it.
template <class T>
Result<Owned<T>> take_reply(const Connection& c, T* reply, xcb_generic_error_t* error, std::string_view what) {
    Owned<xcb_generic_error_t> err(error);
    if (reply != nullptr) return Owned<T>(reply);
    if (err)
        return std::unexpected(
            Error{Error::Kind::X11, std::string(what) + " failed with X error " + std::to_string(err->error_code)});
    auto lost = c.check();
    return std::unexpected(
        Error{Error::Kind::X11, std::string(what) + " failed: " + (lost ? "no reply" : lost.error().text)});
}

// The wait until `deadline` in whole milliseconds (the remainder truncated), none without a deadline.
std::optional<std::chrono::milliseconds> time_left(std::optional<std::chrono::steady_clock::time_point> deadline);

// The next event: one already queued at once, else waits on the socket for the given time (without a time-out,
// without limit). Nothing when the time passed or a signal interrupted the wait.
Result<std::optional<Event>> next_event(const Connection& c, std::optional<std::chrono::milliseconds> timeout);

// An InputOnly 1x1 child of the root at 0,0 that reports the events of `event_mask`.
Result<xcb_window_t> create_window(const Connection& c, std::uint32_t event_mask);

// A zero-length append to a property of one's own window: the server answers with a PropertyNotify that carries its
// current time, which selection requests need in place of CurrentTime.
void touch(const Connection& c, xcb_window_t window, xcb_atom_t property);

// Tells the requestor of a selection that its answer is in `property`, or with XCB_NONE that there is none.
void notify_requestor(const Connection& c, const xcb_selection_request_event_t& request, xcb_atom_t property);

// Interns every name (only-if-exists false), in order.
Result<std::vector<xcb_atom_t>> intern(const Connection& c, std::span<const std::string_view> names);

Result<Owned<xcb_get_property_reply_t>> get_property(const Connection& c, bool remove, xcb_window_t window,
                                                     xcb_atom_t property, xcb_atom_t type, std::uint32_t length);
// The value bytes of a property reply.
std::span<const std::uint8_t> value(const xcb_get_property_reply_t& reply);
// The 32-bit values of a property reply of format 32 (atoms, for a target list); empty for another format.
std::vector<xcb_atom_t> atoms(const xcb_get_property_reply_t& reply);

// The event code without the bit that marks events sent by another client.
inline std::uint8_t kind(const xcb_generic_event_t& e) { return e.response_type & 0x7f; }

}  // namespace bl_platform::xcb

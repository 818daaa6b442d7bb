/*
 * Talks to an X server over plain XCB: it connects, waits for events, creates a helper window, and
 * reads and answers through window properties and atoms. Connection::open stores the root window
 * that create_window takes as the parent. XCB often answers a broken connection with the same null
 * or sentinel as an ordinary absence, so the functions ask check to tell the two apart. A
 * connection error in XCB is permanent, so once check fails the connection cannot be used again.
 * touch and notify_requestor only queue a request, and next_event does not send the queue, so a
 * flush has to come between them and a wait.
 */
#include "bl_platform/xcb.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "support/fd.hpp"

namespace bl_platform::xcb {

std::string connection_error(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "the X connection broke (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server lacks a required extension";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory for the X connection";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "an X request was longer than the server accepts";
        case XCB_CONN_CLOSED_PARSE_ERR: return "the X display name could not be parsed";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "the X display has no such screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a file descriptor to the X server failed";
        default: return "the X connection failed with code " + std::to_string(code);
    }
}

Result<Connection> Connection::open() {
    int screen_number = 0;
    Connection c;
    c.conn_.reset(xcb_connect(nullptr, &screen_number));
    // xcb_connect returns an object even when it fails, so success is known only by asking for its
    // error state. That object is still released through conn_ when c goes out of scope.
    if (int code = xcb_connection_has_error(c.get()))
        return std::unexpected(Error{Error::Kind::X11, "cannot connect to the X display: " + connection_error(code)});
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // A display name such as :0.1 gives screen number 1 and so one step here. rem counts the
    // screens left including the current one, so 0 means that the number lies past the last
    // screen.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0)
        return std::unexpected(Error{Error::Kind::X11, "the X display has no screen " + std::to_string(screen_number)});
    c.root_ = it.data->root;
    return c;
}

Result<void> Connection::check() const {
    if (int code = xcb_connection_has_error(get()))
        return std::unexpected(Error{Error::Kind::X11, connection_error(code)});
    return {};
}

Result<void> Connection::flush() const {
    // xcb_flush returns a positive number on success and gives no reason otherwise, so the text
    // comes from the connection's state.
    if (xcb_flush(get()) <= 0) {
        auto lost = check();
        auto cause = lost ? std::string("unknown cause") : lost.error().text;
        return std::unexpected(Error{Error::Kind::X11, "flushing the X connection failed: " + cause});
    }
    return {};
}

// No deadline stays no value, which next_event takes as waiting without limit. A deadline already
// past gives 0 rather than a negative time, and the upper bound keeps the count within an int.
// Fractions are dropped, so 1.9 ms left becomes 1 ms.
std::optional<std::chrono::milliseconds> time_left(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(INT_MAX));
}

Result<std::optional<Event>> next_event(const Connection& c, std::optional<std::chrono::milliseconds> timeout) {
    // Events that XCB has already read from the socket come first: the socket may have nothing
    // more to read, and the wait below would then sleep with an event at hand.
    if (auto* e = xcb_poll_for_queued_event(c.get())) return Event(e);
    if (auto lost = c.check(); !lost) return std::unexpected(lost.error());
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : support::Deadline::max();
    if (auto ready = support::wait_readable(xcb_get_file_descriptor(c.get()), deadline); !ready)
        return std::unexpected(Error{Error::Kind::X11, "waiting for the X server failed: " + ready.error().text()});
    // The socket may have become readable for a reply or for part of an event, so an empty result
    // can come before the timeout is over. A caller that wants a certain event has to loop with
    // the time still left.
    if (auto* e = xcb_poll_for_event(c.get())) return Event(e);
    if (auto lost = c.check(); !lost) return std::unexpected(lost.error());
    return std::optional<Event>{};
}

Result<xcb_window_t> create_window(const Connection& c, std::uint32_t event_mask) {
    xcb_window_t window = xcb_generate_id(c.get());
    // The id with all bits set comes back both for a broken connection and for a used-up id range,
    // so check picks the message.
    if (window == static_cast<xcb_window_t>(-1)) {
        auto lost = c.check();
        return std::unexpected(
            Error{Error::Kind::X11, "no X window id left: " + (lost ? "ids exhausted" : lost.error().text)});
    }
    // XCB_COPY_FROM_PARENT is 0 when given as the depth. An input-only window must have depth 0
    // and border 0, or the server refuses it with a Match error.
    auto cookie = xcb_create_window_checked(c.get(), XCB_COPY_FROM_PARENT, window, c.root(), 0, 0, 1, 1, 0,
                                            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                                            &event_mask);
    // Waits for the server's verdict on the checked request, so that an error turns up here and
    // not later among the events.
    Owned<xcb_generic_error_t> err(xcb_request_check(c.get(), cookie));
    if (err)
        return std::unexpected(
            Error{Error::Kind::X11, "creating the X window failed with X error " + std::to_string(err->error_code)});
    // A connection that breaks during the wait also yields no error object, so its absence alone
    // does not prove that the window exists.
    if (auto lost = c.check(); !lost)
        return std::unexpected(Error{Error::Kind::X11, "creating the X window failed: " + lost.error().text});
    return window;
}

// Appending nothing leaves the value as it was, yet the server still sends a PropertyNotify event
// with its current time to clients that selected property changes on the window. A property that
// already exists must have type ATOM and format 32, or the append is refused.
void touch(const Connection& c, xcb_window_t window, xcb_atom_t property) {
    xcb_change_property(c.get(), XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_ATOM, 32, 0, nullptr);
}

// Time, selection and target are echoed so that the requestor can match the answer to its request.
// XCB_ATOM_NONE as the property tells it that the conversion was refused.
void notify_requestor(const Connection& c, const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = request.time;
    n.requestor = request.requestor;
    n.selection = request.selection;
    n.target = request.target;
    n.property = property;
    // With an empty event mask the server sends the event to the client that created the requestor
    // window, whatever events that client selected.
    xcb_send_event(c.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
}

// All requests are made before the first reply is awaited, so ten names cost about one round trip
// and not ten. The result keeps the order of names, and an atom the server does not know yet is
// created.
Result<std::vector<xcb_atom_t>> intern(const Connection& c, std::span<const std::string_view> names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (auto name : names)
        cookies.push_back(xcb_intern_atom(c.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()));
    std::vector<xcb_atom_t> out;
    out.reserve(names.size());
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        xcb_generic_error_t* e = nullptr;
        auto r = take_reply(c, xcb_intern_atom_reply(c.get(), cookies[i], &e), e,
                            "interning the atom " + std::string(names[i]));
        if (!r) {
            // Collect the remaining replies so that none is left behind in the connection.
            for (std::size_t j = i + 1; j < cookies.size(); ++j) xcb_discard_reply(c.get(), cookies[j].sequence);
            return std::unexpected(r.error());
        }
        out.push_back((*r)->atom);
    }
    return out;
}

// length counts units of four bytes, so 1024 asks for at most 4096 bytes. With remove set, the
// server deletes the property only if the type matches and the reply reaches the end of the value.
Result<Owned<xcb_get_property_reply_t>> get_property(const Connection& c, bool remove, xcb_window_t window,
                                                     xcb_atom_t property, xcb_atom_t type, std::uint32_t length) {
    auto cookie = xcb_get_property(c.get(), remove ? 1 : 0, window, property, type, 0, length);
    xcb_generic_error_t* e = nullptr;
    return take_reply(c, xcb_get_property_reply(c.get(), cookie, &e), e, "reading the selection property");
}

// The span points into the reply, so it must not outlive it. Its size is in bytes whatever the
// format: three items of format 32 give 12.
std::span<const std::uint8_t> value(const xcb_get_property_reply_t& reply) {
    auto* r = const_cast<xcb_get_property_reply_t*>(&reply);
    auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
    return {data, static_cast<std::size_t>(xcb_get_property_value_length(r))};
}

// A format other than 32 cannot hold atoms and gives an empty list. Otherwise each four bytes are
// one atom, so 12 bytes give three.
std::vector<xcb_atom_t> atoms(const xcb_get_property_reply_t& reply) {
    if (reply.format != 32) return {};
    auto bytes = value(reply);
    std::vector<xcb_atom_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace bl_platform::xcb

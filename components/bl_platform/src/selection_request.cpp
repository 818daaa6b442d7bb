#include "bl_platform/selection_request.hpp"

#include <cstdlib>
#include <utility>

namespace bl_platform::selection {

namespace {

using Clock = std::chrono::steady_clock;

// An owner's target list is read in one piece of at most this many 32-bit units.
constexpr std::uint32_t target_list_units = 4096;
constexpr std::string_view atom_names[] = {"CLIPBOARD", "TARGETS", "INCR", "BRIMLATCH_SELECTION"};

}  // namespace

Result<std::unique_ptr<Requestor>> Requestor::open() {
    auto conn = xcb::Connection::open();
    if (!conn) return std::unexpected(conn.error());
    auto window = xcb::create_window(*conn, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!window) return std::unexpected(window.error());
    auto atoms = xcb::intern(*conn, atom_names);
    if (!atoms) return std::unexpected(atoms.error());
    return std::unique_ptr<Requestor>(new Requestor(std::move(*conn), *window, *atoms));
}

Requestor::Requestor(xcb::Connection conn, xcb_window_t window, std::span<const xcb_atom_t> atoms)
    : conn_(std::move(conn)),
      window_(window),
      clipboard_(atoms[0]),
      targets_(atoms[1]),
      incr_(atoms[2]),
      property_(atoms[3]) {}

xcb_atom_t Requestor::of(Which which) const {
    return which == Which::Primary ? xcb_atom_t{XCB_ATOM_PRIMARY} : clipboard_;
}

Result<xcb_timestamp_t> Requestor::server_time() {
    forget_stale();
    xcb::touch(conn_, window_, property_);
    if (auto f = conn_.flush(); !f) return std::unexpected(f.error());
    auto time = wait_property(Clock::now() + answer_timeout);
    if (!time) return std::unexpected(time.error());
    if (!*time) return std::unexpected(Error{Error::Kind::X11, "the X server did not answer in time"});
    return **time;
}

Result<Answer<std::vector<xcb_atom_t>>> Requestor::targets(xcb_atom_t selection, xcb_timestamp_t time) {
    auto reply = convert(selection, targets_, time, target_list_units);
    if (!reply) return std::unexpected(reply.error());
    if (auto* miss = std::get_if<Miss>(&*reply)) return *miss;
    const auto& list = std::get<xcb::Owned<xcb_get_property_reply_t>>(*reply);
    if (list->type == incr_) return std::vector<xcb_atom_t>{};
    return xcb::atoms(*list);
}

Result<Answer<Value>> Requestor::value(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                                       std::size_t max_bytes) {
    // Asking for one unit beyond the limit tells an oversized direct transfer apart without assembling it.
    auto reply = convert(selection, target, time, static_cast<std::uint32_t>(max_bytes / 4 + 1));
    if (!reply) return std::unexpected(reply.error());
    if (auto* miss = std::get_if<Miss>(&*reply)) return *miss;
    const auto& got = std::get<xcb::Owned<xcb_get_property_reply_t>>(*reply);
    // Deleting the INCR property on reading it asked the owner to start sending chunks.
    if (got->type == incr_) return incremental(max_bytes);
    auto bytes = xcb::value(*got);
    if (got->bytes_after > 0 || bytes.size() > max_bytes) return Miss::TooLarge;
    return Value{got->type, {bytes.begin(), bytes.end()}};
}

// Whatever an earlier request left behind, a late answer included, is of no use any more.
void Requestor::forget_stale() {
    while (auto* e = xcb_poll_for_event(conn_.get())) std::free(e);
}

// The first event of `kind` that `wanted` accepts, every other event dropped; nothing once the deadline passed.
template <class E, class Wanted>
Result<std::optional<E>> Requestor::wait_for(std::uint8_t kind, Clock::time_point deadline, Wanted wanted) {
    for (;;) {
        auto event = xcb::next_event(conn_, xcb::time_left(deadline));
        if (!event) return std::unexpected(event.error());
        if (!*event) {
            if (Clock::now() >= deadline) return std::nullopt;
            continue;
        }
        const auto& e = ***event;
        if (xcb::kind(e) != kind) continue;
        const auto& typed = reinterpret_cast<const E&>(e);
        if (wanted(typed)) return typed;
    }
}

// The time of the next change of our own property, which is the answer to `touch` or a new chunk.
Result<std::optional<xcb_timestamp_t>> Requestor::wait_property(Clock::time_point deadline) {
    auto p = wait_for<xcb_property_notify_event_t>(XCB_PROPERTY_NOTIFY, deadline, [&](const auto& p) {
        return p.window == window_ && p.atom == property_ && p.state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::nullopt;
    return (*p)->time;
}

// Asks the owner for one target and reads (and deletes) what it put into our property.
Result<Answer<xcb::Owned<xcb_get_property_reply_t>>> Requestor::convert(xcb_atom_t selection, xcb_atom_t target,
                                                                        xcb_timestamp_t time, std::uint32_t units) {
    forget_stale();
    xcb_convert_selection(conn_.get(), window_, selection, target, property_, time);
    if (auto f = conn_.flush(); !f) return std::unexpected(f.error());
    // Only the answer to this very request counts, never a late one to an earlier request.
    auto n = wait_for<xcb_selection_notify_event_t>(
        XCB_SELECTION_NOTIFY, Clock::now() + answer_timeout, [&](const auto& n) {
            return n.requestor == window_ && n.selection == selection && n.target == target && n.time == time;
        });
    if (!n) return std::unexpected(n.error());
    if (!*n) return Miss::Late;
    if ((*n)->property != property_) return Miss::Refused;
    auto reply = xcb::get_property(conn_, true, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, units);
    if (!reply) return std::unexpected(reply.error());
    if (auto f = conn_.flush(); !f) return std::unexpected(f.error());
    return std::move(*reply);
}

// An owner left in the middle of sending its chunks sends the next one whenever it sees our property deleted,
// and the next transfer would read it as its own: the next transfers go to a new window, and the owner's writes
// to the old one fail.
Result<void> Requestor::start_afresh() {
    auto window = xcb::create_window(conn_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!window) return std::unexpected(window.error());
    xcb_destroy_window(conn_.get(), std::exchange(window_, *window));
    return {};
}

Result<Answer<Value>> Requestor::incremental(std::size_t max_bytes) {
    auto given_up = [this](Miss miss) -> Result<Answer<Value>> {
        if (auto fresh = start_afresh(); !fresh) return std::unexpected(fresh.error());
        return miss;
    };
    Value out{XCB_NONE, {}};
    for (;;) {
        auto changed = wait_property(Clock::now() + answer_timeout);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return given_up(Miss::Late);
        auto reply = xcb::get_property(conn_, true, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, UINT32_MAX / 4);
        if (!reply) return std::unexpected(reply.error());
        if (auto f = conn_.flush(); !f) return std::unexpected(f.error());
        if (out.type == XCB_NONE) out.type = (*reply)->type;
        auto chunk = xcb::value(**reply);
        // The empty chunk after the last one says that the value is complete.
        if (chunk.empty()) return out;
        if (out.bytes.size() + chunk.size() > max_bytes) return given_up(Miss::TooLargeInChunks);
        out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
    }
}

}  // namespace bl_platform::selection

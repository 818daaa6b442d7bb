#include "bl_platform/clipboard_x11.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <xcb/xfixes.h>

#include "support/log.hpp"
#include "support/thread.hpp"
#include "support/utf8.hpp"

namespace bl_platform::clipboard::x11 {

namespace {

constexpr std::string_view log_target = "bl_platform::clipboard::x11";
constexpr std::uint32_t text_cap = 1'048'576;
constexpr std::uint32_t image_cap = 10'485'760;
// The target list of an owner is read in one piece of at most this many 32-bit units.
constexpr std::uint32_t target_list_units = 1024;
constexpr std::uint32_t chunk_units = 1'073'741'823;

using Clock = std::chrono::steady_clock;

struct Idle {};
struct Debounce {
    Clock::time_point since;
    xcb_timestamp_t time;
};
struct AwaitTargets {
    Clock::time_point since;
    xcb_timestamp_t time;
};
struct AwaitData {
    Clock::time_point since;
    SelectionKind kind;
};
struct Incremental {
    Clock::time_point since;
    SelectionKind kind;
    std::vector<std::uint8_t> buffer;
};
using Phase = std::variant<Idle, Debounce, AwaitTargets, AwaitData, Incremental>;

std::optional<Clock::time_point> deadline(const Phase& phase) {
    return std::visit(
        [](const auto& p) -> std::optional<Clock::time_point> {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Idle>) return std::nullopt;
            else if constexpr (std::is_same_v<P, Debounce>) return p.since + debounce;
            else return p.since + answer_timeout;
        },
        phase);
}

// One watch cycle's connection, window and atoms, and where its transfer stands.
class Cycle {
public:
    Cycle(const Callback& callback, xcb::Connection conn, xcb_window_t window, Atoms atoms, std::uint8_t xfixes_base)
        : callback_(callback), conn_(std::move(conn)), window_(window), atoms_(atoms), xfixes_base_(xfixes_base) {}

    Error loop() {
        for (;;) {
            auto event = next_event(conn_, xcb::time_left(deadline(phase_)));
            if (!event) return event.error();
            auto now = Clock::now();
            auto step = *event ? on_event(***event, now) : on_wait_ended(now);
            if (!step) return step.error();
            if (pending_ && std::holds_alternative<Idle>(phase_)) {
                phase_ = Debounce{now, *pending_};
                pending_.reset();
            }
        }
    }

private:
    Result<void> on_event(const xcb_generic_event_t& event, Clock::time_point now) {
        auto kind = xcb::kind(event);
        if (kind == xfixes_base_ + XCB_XFIXES_SELECTION_NOTIFY) {
            auto time = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event).selection_timestamp;
            // A burst of changes restarts the count, so only the last one is fetched.
            if (std::holds_alternative<Idle>(phase_) || std::holds_alternative<Debounce>(phase_))
                phase_ = Debounce{now, time};
            else
                pending_ = time;
            return {};
        }
        if (kind == XCB_SELECTION_NOTIFY) {
            auto property = reinterpret_cast<const xcb_selection_notify_event_t&>(event).property;
            if (auto* p = std::get_if<AwaitTargets>(&phase_)) {
                auto time = p->time;
                phase_ = Idle{};
                return on_targets(property, time, now);
            }
            if (auto* p = std::get_if<AwaitData>(&phase_)) {
                auto selection_kind = std::move(p->kind);
                phase_ = Idle{};
                return on_data(property, std::move(selection_kind), now);
            }
            return {};
        }
        if (kind == XCB_PROPERTY_NOTIFY) {
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (auto* p = std::get_if<Incremental>(&phase_);
                p && notify.atom == atoms_.property && notify.state == XCB_PROPERTY_NEW_VALUE)
                return on_chunk(*p, now);
        }
        return {};
    }

    Result<void> on_targets(xcb_atom_t property, xcb_timestamp_t time, Clock::time_point now) {
        if (property == XCB_NONE) return {};
        auto reply = xcb::get_property(conn_, true, window_, atoms_.property, XCB_ATOM_ATOM, target_list_units);
        if (!reply) return std::unexpected(reply.error());
        auto targets = xcb::atoms(**reply);
        if (std::ranges::find(targets, atoms_.password_hint) != targets.end()) {
            support::log::debug(log_target, "skipping selection marked as secret");
            return {};
        }
        auto chosen = choose(atoms_, targets);
        if (!chosen) return {};
        xcb_convert_selection(conn_.get(), window_, atoms_.clipboard, chosen->first, atoms_.property, time);
        if (auto f = conn_.flush(); !f) return f;
        phase_ = AwaitData{now, std::move(chosen->second)};
        return {};
    }

    Result<void> on_data(xcb_atom_t property, SelectionKind kind, Clock::time_point now) {
        if (property == XCB_NONE) return {};
        // Asking for one unit beyond the cap tells an oversized direct transfer apart without assembling it.
        auto reply = xcb::get_property(conn_, true, window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY,
                                       kind.cap() / 4 + 1);
        if (!reply) return std::unexpected(reply.error());
        if (auto f = conn_.flush(); !f) return f;
        if ((*reply)->type == atoms_.incr) {
            // Deleting the INCR property above asked the owner to start sending chunks.
            phase_ = Incremental{now, std::move(kind), {}};
            return {};
        }
        if ((*reply)->bytes_after > 0) {
            support::log::debug(log_target, "skipping oversized selection", {{"cap", kind.cap()}});
            return {};
        }
        auto got = received(atoms_, kind, (*reply)->type);
        if (!got) return skip_not_text();
        emit(callback_, *got, xcb::value(**reply));
        return {};
    }

    Result<void> skip_not_text() {
        support::log::debug(log_target, "skipping selection that is not text");
        phase_ = Idle{};
        return {};
    }

    Result<void> on_chunk(Incremental& transfer, Clock::time_point now) {
        auto reply = xcb::get_property(conn_, true, window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY, chunk_units);
        if (!reply) return std::unexpected(reply.error());
        if (auto f = conn_.flush(); !f) return f;
        transfer.since = now;
        auto chunk = xcb::value(**reply);
        if (chunk.empty()) {
            auto done = std::move(transfer);
            phase_ = Idle{};
            emit(callback_, done.kind, done.buffer);
            return {};
        }
        auto got = received(atoms_, transfer.kind, (*reply)->type);
        if (!got) return skip_not_text();
        transfer.kind = std::move(*got);
        if (transfer.buffer.size() + chunk.size() > transfer.kind.cap()) {
            support::log::debug(log_target, "incremental selection too large; dropped", {{"cap", transfer.kind.cap()}});
            phase_ = Idle{};
            return {};
        }
        transfer.buffer.insert(transfer.buffer.end(), chunk.begin(), chunk.end());
        return {};
    }

    Result<void> on_wait_ended(Clock::time_point now) {
        auto d = deadline(phase_);
        if (!d || now < *d) return {};
        if (auto* p = std::get_if<Debounce>(&phase_)) {
            auto time = p->time;
            xcb_convert_selection(conn_.get(), window_, atoms_.clipboard, atoms_.targets, atoms_.property, time);
            if (auto f = conn_.flush(); !f) return f;
            phase_ = AwaitTargets{now, time};
            return {};
        }
        support::log::debug(log_target, "selection owner did not answer in time");
        phase_ = Idle{};
        return {};
    }

    const Callback& callback_;
    xcb::Connection conn_;
    xcb_window_t window_;
    Atoms atoms_;
    std::uint8_t xfixes_base_;
    Phase phase_ = Idle{};
    std::optional<xcb_timestamp_t> pending_;
};

[[noreturn]] void supervise(const Callback& callback, const SharedState& cell) {
    Backoff backoff;
    for (;;) {
        auto t0 = Clock::now();
        auto error = run(callback, cell);
        support::log::warn(log_target, "clipboard watcher stopped; retrying", {{"error", error.text}});
        set_state(cell, Retrying{error.text});
        std::this_thread::sleep_for(backoff.pause_after(Clock::now() - t0));
    }
}

}  // namespace

Result<Atoms> Atoms::intern(const xcb::Connection& c) {
    static constexpr std::string_view names[] = {
        "CLIPBOARD",  "TARGETS",         "UTF8_STRING",    "text/plain;charset=utf-8",     "INCR",
        "BRIMLATCH_SELECTION", "x-kde-passwordManagerHint", "x-special/gnome-copied-files", "text/uri-list",
        "image/png",  "image/jpeg"};
    auto a = xcb::intern(c, names);
    if (!a) return std::unexpected(a.error());
    const auto& v = *a;
    return Atoms{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
}

std::uint32_t SelectionKind::cap() const { return type == Type::Image ? image_cap : text_cap; }

std::chrono::seconds Backoff::pause_after(std::chrono::steady_clock::duration lasted) {
    auto pause = lasted > std::chrono::seconds(60) ? std::chrono::seconds(1) : next_;
    next_ = std::min<std::chrono::seconds>(pause * 2, std::chrono::seconds(30));
    return pause;
}

std::string_view spawn(Callback callback, SharedState cell) {
    if (std::getenv("DISPLAY") == nullptr) {
        set_state(cell, Unavailable{"no X11/Xwayland display (DISPLAY unset)"});
        return "x11";
    }
    try {
        // The watcher lives as long as the process, so nothing joins it.
        std::thread([callback = std::move(callback), cell = std::move(cell)] {
            support::run_thread("bl-clipboard", [&] { supervise(callback, cell); });
        }).detach();
    } catch (const std::system_error& e) {
        fmt::print(stderr, "spawn clipboard thread: {}\n", e.what());
        std::abort();
    }
    return "x11";
}

Error run(const Callback& callback, const SharedState& cell) {
    auto conn = xcb::Connection::open();
    if (!conn) return conn.error();
    auto window = xcb::create_window(*conn, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!window) return window.error();
    auto cookie = xcb_xfixes_query_version(conn->get(), 5, 0);
    xcb_generic_error_t* e = nullptr;
    auto version = xcb::take_reply(*conn, xcb_xfixes_query_version_reply(conn->get(), cookie, &e), e,
                                   "querying the XFixes version");
    if (!version) return version.error();
    const auto* xfixes = xcb_get_extension_data(conn->get(), &xcb_xfixes_id);
    if (xfixes == nullptr || !xfixes->present) return Error{Error::Kind::X11, "the X server has no XFixes extension"};
    auto atoms = Atoms::intern(*conn);
    if (!atoms) return atoms.error();
    xcb_xfixes_select_selection_input(conn->get(), *window, atoms->clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    if (auto f = conn->flush(); !f) return f.error();
    set_state(cell, Running{});
    support::log::info(log_target, "clipboard watcher running (X11 XFixes)");
    return Cycle(callback, std::move(*conn), *window, *atoms, xfixes->first_event).loop();
}

std::optional<std::pair<xcb_atom_t, SelectionKind>> choose(const Atoms& atoms, std::span<const xcb_atom_t> targets) {
    auto has = [&](xcb_atom_t a) { return std::ranges::find(targets, a) != targets.end(); };
    using Type = SelectionKind::Type;
    std::optional<xcb_atom_t> text;
    for (xcb_atom_t a : {atoms.utf8_string, atoms.text_plain_utf8, xcb_atom_t(XCB_ATOM_STRING)}) {
        if (has(a)) {
            text = a;
            break;
        }
    }
    if (has(atoms.gnome_copied_files)) return std::pair{atoms.gnome_copied_files, SelectionKind{Type::Files, {}}};
    if (text) return std::pair{*text, SelectionKind{Type::Text, {}}};
    if (has(atoms.uri_list)) return std::pair{atoms.uri_list, SelectionKind{Type::Files, {}}};
    if (has(atoms.png)) return std::pair{atoms.png, SelectionKind{Type::Image, "image/png"}};
    if (has(atoms.jpeg)) return std::pair{atoms.jpeg, SelectionKind{Type::Image, "image/jpeg"}};
    return std::nullopt;
}

std::optional<SelectionKind> received(const Atoms& atoms, const SelectionKind& asked, xcb_atom_t type) {
    if (asked.type != SelectionKind::Type::Text) return asked;
    using Charset = SelectionKind::Charset;
    if (type == atoms.utf8_string || type == atoms.text_plain_utf8) return SelectionKind{asked.type, {}, Charset::Utf8};
    if (type == XCB_ATOM_STRING) return SelectionKind{asked.type, {}, Charset::Latin1};
    return std::nullopt;
}

void emit(const Callback& callback, const SelectionKind& kind, std::span<const std::uint8_t> bytes) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (kind.type) {
        case SelectionKind::Type::Text: {
            auto text =
                kind.charset == SelectionKind::Charset::Latin1 ? support::utf8::from_latin1(raw) : support::utf8::repair(raw);
            if (text.find_first_not_of(" \t\n\r\v\f") == std::string::npos) return;
            callback(Text{std::move(text)});
            return;
        }
        case SelectionKind::Type::Files: {
            auto paths = parse_file_list(support::utf8::repair(raw));
            if (!paths) return;
            callback(Files{std::move(*paths)});
            return;
        }
        case SelectionKind::Type::Image:
            if (bytes.empty()) return;
            callback(Image{kind.mime, {bytes.begin(), bytes.end()}});
            return;
    }
}

}  // namespace bl_platform::clipboard::x11

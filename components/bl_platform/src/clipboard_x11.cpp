#include "bl_platform/clipboard_x11.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <variant>

#include <xcb/xfixes.h>

#include "bl_platform/selection_request.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"
#include "support/utf8.hpp"

namespace bl_platform::clipboard::x11 {

namespace {

constexpr std::string_view log_target = "bl_platform::clipboard::x11";
constexpr std::uint32_t text_cap = 1'048'576;
constexpr std::uint32_t image_cap = 10'485'760;

using Clock = std::chrono::steady_clock;
using selection::Miss;
// An owner change that looks older than this when it is read is dated when it was read: the clocks disagree.
constexpr std::uint32_t oldest_change_ms = 600'000;

void log_miss(Miss miss, std::uint32_t cap) {
    switch (miss) {
        case Miss::Refused: return;
        case Miss::Late: support::log::debug(log_target, "selection owner did not answer in time"); return;
        case Miss::TooLarge: support::log::debug(log_target, "skipping oversized selection", {{"cap", cap}}); return;
        case Miss::TooLargeInChunks:
            support::log::debug(log_target, "incremental selection too large; dropped", {{"cap", cap}});
            return;
    }
}

// One watch cycle's connection, on which owner changes arrive, and the requestor that fetches what they bring.
class Cycle {
public:
    Cycle(const Callback& callback, xcb::Connection conn, Atoms atoms, std::uint8_t xfixes_base,
          std::unique_ptr<selection::Requestor> requestor)
        : callback_(callback),
          conn_(std::move(conn)),
          atoms_(atoms),
          xfixes_base_(xfixes_base),
          requestor_(std::move(requestor)) {}

    Error loop() {
        read_server_clock();
        for (;;) {
            auto deadline = settling_ ? std::optional{settling_->since + debounce} : std::nullopt;
            auto event = next_event(conn_, xcb::time_left(deadline));
            if (!event) return event.error();
            auto now = Clock::now();
            if (*event && note_change(***event, now)) continue;
            if (settling_ && now >= settling_->since + debounce) {
                auto change = *settling_;
                settling_.reset();
                // Changes made while the requestor asks wait on this connection and start the next count.
                if (auto f = fetch(change.time, selection::is_own_window(change.owner), change.made); !f)
                    return f.error();
                read_server_clock();
            }
        }
    }

private:
    struct Change {
        Clock::time_point since;
        xcb_timestamp_t time;
        xcb_window_t owner;
        Clock::time_point made;
    };

    // Keeps an owner change as the one to fetch; false for any other event.
    bool note_change(const xcb_generic_event_t& event, Clock::time_point now) {
        if (xcb::kind(event) != xfixes_base_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
        // A burst of changes restarts the count, so only the last one is fetched.
        const auto& change = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
        settling_ = Change{now, change.selection_timestamp, change.owner, made_at(change.timestamp, now)};
        return true;
    }

    // Whether the clipboard changed hands while its content was read: the content may then be the new owner's,
    // which is read again as the new copy it is.
    Result<bool> changed_meanwhile() {
        bool changed = false;
        for (;;) {
            auto event = next_event(conn_, std::chrono::milliseconds(0));
            if (!event) return std::unexpected(event.error());
            if (!*event) return changed;
            changed = note_change(***event, Clock::now()) || changed;
        }
    }

    // The server's clock against ours, read again after every fetch so the two cannot drift apart; a failed
    // reading keeps the last one.
    void read_server_clock() {
        const auto asked = Clock::now();
        auto time = requestor_->server_time();
        if (time) server_clock_ = ServerClock{*time, asked + (Clock::now() - asked) / 2};
    }

    // The moment of an owner change by the server's time stamp of it, `seen` being when it was read: a change that
    // waited in the queue while the watcher fetched or handed over an earlier copy is dated when it was made.
    Clock::time_point made_at(xcb_timestamp_t stamp, Clock::time_point seen) const {
        if (!server_clock_) return seen;
        const auto since_reading = std::chrono::duration_cast<std::chrono::milliseconds>(seen - server_clock_->local);
        // The server's time wraps around every 49.7 days; the difference of two readings does not mind.
        const auto server_seen = static_cast<xcb_timestamp_t>(server_clock_->server + since_reading.count());
        const auto ago = static_cast<std::uint32_t>(server_seen - stamp);
        if (ago > oldest_change_ms) return seen;
        return seen - std::chrono::milliseconds(ago);
    }

    struct ServerClock {
        xcb_timestamp_t server;
        Clock::time_point local;
    };
    std::optional<ServerClock> server_clock_;
    // The last owner change, fetched once no other has followed it for the debounce time.
    std::optional<Change> settling_;

    // Asks the owner that took the selection at `time` for its targets, then for the one content to keep; the copy
    // is handed over as made at `made`.
    Result<void> fetch(xcb_timestamp_t time, bool ours, Clock::time_point made) {
        auto list = requestor_->targets(atoms_.clipboard, time);
        if (!list) return std::unexpected(list.error());
        if (auto* miss = std::get_if<Miss>(&*list)) {
            log_miss(*miss, 0);
            return {};
        }
        const auto& targets = std::get<std::vector<xcb_atom_t>>(*list);
        if (std::ranges::find(targets, atoms_.password_hint) != targets.end()) {
            support::log::debug(log_target, "skipping selection marked as secret");
            return {};
        }
        auto chosen = choose(atoms_, targets, ours);
        if (!chosen) return {};
        const auto& [target, kind] = *chosen;
        auto answer = requestor_->value(atoms_.clipboard, target, time, kind.cap());
        if (!answer) return std::unexpected(answer.error());
        auto* miss = std::get_if<Miss>(&*answer);
        if (miss) log_miss(*miss, kind.cap());
        auto changed = changed_meanwhile();
        if (!changed) return std::unexpected(changed.error());
        if (*changed) {
            support::log::debug(log_target, "the clipboard changed hands while it was read; reading it again");
            return {};
        }
        if (miss) {
            // The user made this copy and would not know it was not kept.
            if (*miss == Miss::TooLarge || *miss == Miss::TooLargeInChunks)
                callback_(TooLarge{kind.type == SelectionKind::Type::Image}, made);
            return {};
        }
        const auto& value = std::get<selection::Value>(*answer);
        auto got = received(atoms_, kind, value.type);
        if (!got) {
            support::log::debug(log_target, "skipping selection that is not text");
            return {};
        }
        emit(callback_, *got, value.bytes, made);
        return {};
    }

    const Callback& callback_;
    xcb::Connection conn_;
    Atoms atoms_;
    std::uint8_t xfixes_base_;
    std::unique_ptr<selection::Requestor> requestor_;
};

// The text in UTF-8; nothing for compound text that switches to other character sets, whose escape sequences or
// control sequence introducers it holds.
std::optional<std::string> decoded_text(SelectionKind::Charset charset, std::string_view raw) {
    using Charset = SelectionKind::Charset;
    switch (charset) {
        case Charset::Utf8: return support::utf8::repair(raw);
        case Charset::Unstated: return support::utf8::valid(raw) ? std::string(raw) : support::utf8::from_latin1(raw);
        case Charset::CompoundText:
            if (raw.find_first_of("\x1B\x9B") != std::string_view::npos) return std::nullopt;
            [[fallthrough]];
        case Charset::Latin1: return support::utf8::from_latin1(raw);
    }
    return std::nullopt;
}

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
    static constexpr std::string_view names[] = {"CLIPBOARD",
                                                 "UTF8_STRING",
                                                 "text/plain;charset=utf-8",
                                                 "x-kde-passwordManagerHint",
                                                 "x-special/gnome-copied-files",
                                                 "text/uri-list",
                                                 "image/png",
                                                 "image/jpeg",
                                                 "TEXT",
                                                 "COMPOUND_TEXT",
                                                 "text/plain"};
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
    auto thread = support::start_named("bl-clipboard",
                                       [callback = std::move(callback), cell] { supervise(callback, cell); });
    if (!thread) {
        set_state(cell, Unavailable{"the clipboard watcher could not start: " + thread.error()});
        return "x11";
    }
    // The watcher lives as long as the process, so nothing joins it.
    thread->detach();
    return "x11";
}

Error run(const Callback& callback, const SharedState& cell) {
    auto conn = xcb::Connection::open();
    if (!conn) return conn.error();
    // Owner changes are reported to this window whatever its event mask.
    auto window = xcb::create_window(*conn, XCB_EVENT_MASK_NO_EVENT);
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
    auto requestor = selection::Requestor::open();
    if (!requestor) return requestor.error();
    xcb_xfixes_select_selection_input(conn->get(), *window, atoms->clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    if (auto f = conn->flush(); !f) return f.error();
    set_state(cell, Running{});
    support::log::info(log_target, "clipboard watcher running (X11 XFixes)");
    return Cycle(callback, std::move(*conn), *atoms, xfixes->first_event, std::move(*requestor)).loop();
}

std::optional<std::pair<xcb_atom_t, SelectionKind>> choose(const Atoms& atoms, std::span<const xcb_atom_t> targets,
                                                           bool ours) {
    auto has = [&](xcb_atom_t a) { return std::ranges::find(targets, a) != targets.end(); };
    using Type = SelectionKind::Type;
    std::optional<xcb_atom_t> text;
    // UTF-8 first, as it holds every text; then the encodings of older programs.
    for (xcb_atom_t a : {atoms.utf8_string, atoms.text_plain_utf8, xcb_atom_t(XCB_ATOM_STRING), atoms.text,
                         atoms.compound_text, atoms.text_plain}) {
        if (has(a)) {
            text = a;
            break;
        }
    }
    if (has(atoms.gnome_copied_files)) return std::pair{atoms.gnome_copied_files, SelectionKind{Type::Files, {}}};
    if (text) return std::pair{*text, SelectionKind{Type::Text, {}}};
    if (has(atoms.uri_list)) return std::pair{atoms.uri_list, SelectionKind{Type::Files, {}}};
    auto picture = std::ranges::find_if(targets, [&](xcb_atom_t a) { return a == atoms.png || a == atoms.jpeg; });
    if (ours && picture != targets.end() && *picture == atoms.jpeg)
        return std::pair{atoms.jpeg, SelectionKind{Type::Image, "image/jpeg"}};
    if (has(atoms.png)) return std::pair{atoms.png, SelectionKind{Type::Image, "image/png"}};
    if (has(atoms.jpeg)) return std::pair{atoms.jpeg, SelectionKind{Type::Image, "image/jpeg"}};
    return std::nullopt;
}

std::optional<SelectionKind> received(const Atoms& atoms, const SelectionKind& asked, xcb_atom_t type) {
    if (asked.type != SelectionKind::Type::Text) return asked;
    using Charset = SelectionKind::Charset;
    if (type == atoms.utf8_string || type == atoms.text_plain_utf8) return SelectionKind{asked.type, {}, Charset::Utf8};
    if (type == XCB_ATOM_STRING) return SelectionKind{asked.type, {}, Charset::Latin1};
    if (type == atoms.compound_text) return SelectionKind{asked.type, {}, Charset::CompoundText};
    // An owner asked for TEXT answers in the type of its choice; one that names TEXT itself says no more.
    if (type == atoms.text_plain || type == atoms.text) return SelectionKind{asked.type, {}, Charset::Unstated};
    return std::nullopt;
}

void emit(const Callback& callback, const SelectionKind& kind, std::span<const std::uint8_t> bytes,
          Clock::time_point copied_at) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (kind.type) {
        case SelectionKind::Type::Text: {
            auto text = decoded_text(kind.charset, raw);
            if (!text) {
                support::log::debug(log_target, "skipping compound text beyond ISO 8859-1");
                return;
            }
            if (text->find_first_not_of(" \t\n\r\v\f") == std::string::npos) return;
            callback(Text{std::move(*text)}, copied_at);
            return;
        }
        case SelectionKind::Type::Files: {
            auto paths = parse_file_list(support::utf8::repair(raw));
            if (!paths) return;
            callback(Files{std::move(*paths)}, copied_at);
            return;
        }
        case SelectionKind::Type::Image:
            if (bytes.empty()) return;
            callback(Image{kind.mime, {bytes.begin(), bytes.end()}}, copied_at);
            return;
    }
}

}  // namespace bl_platform::clipboard::x11

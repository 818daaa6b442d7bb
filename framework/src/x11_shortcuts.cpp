/*
 * Turns texts such as "Ctrl+Alt+T" into key grabs on the root window of an X screen and calls a
 * handler when the key goes down and again when it comes up. Registering parses the text, plans
 * keycodes and modifier sets from the keyboard map last read, asks the server for the grabs and
 * lists the shortcut only once they are all granted. A GLib source on the default main context
 * drains the connection: key events lead to handlers, while keymap notices set a flag that causes
 * one regrab at the end of the drain. The symbol table and modifier masks have to be read before
 * any plan is made, so a regrab reads both again first.
 */
#include "framework/x11_shortcuts.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <glib.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "framework/loop_watch.hpp"
#include "framework/main_thread.hpp"
#include "support/log.hpp"
#include "support/outcome.hpp"
#include "support/xcb.hpp"

namespace framework {

namespace {

constexpr std::string_view log_target = "framework::shortcuts";

// The keysyms this service looks for (X11/keysymdef.h).
constexpr xcb_keysym_t ks_space = 0x20, ks_0 = 0x30, ks_a = 0x61, ks_f1 = 0xffbe;
constexpr xcb_keysym_t ks_num_lock = 0xff7f, ks_scroll_lock = 0xff14;
constexpr xcb_keysym_t ks_alt_l = 0xffe9, ks_alt_r = 0xffea, ks_super_l = 0xffeb, ks_super_r = 0xffec;
// The core protocol's BadAccess, which a key grab gets when another client already holds the same
// key and modifiers.
constexpr std::uint8_t bad_access = 10;

using support::xcb::Owned;
struct FreeSymbols {
    void operator()(xcb_key_symbols_t* s) const { xcb_key_symbols_free(s); }
};

// A shortcut as its text names it.
struct Combo {
    bool super = false, ctrl = false, alt = false, shift = false;
    xcb_keysym_t keysym = 0;
    // Lets add() find duplicates by meaning, not by spelling: "Ctrl+Alt+A" and "Alt+Ctrl+A"
    // compare equal.
    bool operator==(const Combo&) const = default;
};

// Cuts the text at each '+': every word before the last must be a modifier and what remains must
// be one key. "Super+Shift+F5" sets super and shift, leaves "F5" and gives keysym 0xffbe + 4 =
// 0xffc2. Words are case-sensitive, their order is free and a repeated modifier changes nothing.
std::optional<Combo> read_combo(std::string_view text) {
    Combo c;
    std::string_view rest = text;
    for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        std::string_view word = rest.substr(0, plus);
        bool* flag = word == "Super"   ? &c.super
                     : word == "Ctrl"  ? &c.ctrl
                     : word == "Alt"   ? &c.alt
                     : word == "Shift" ? &c.shift
                                       : nullptr;
        // An empty word counts as unknown too, so "+A" is refused just like "A+B".
        if (flag == nullptr) return std::nullopt;
        *flag = true;
        rest.remove_prefix(plus + 1);
    }
    // The test for emptiness matters because all_of is true for an empty range; without it a bare
    // "F" would pass as a function key.
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char d) { return d >= '0' && d <= '9'; });
    };
    // The text has capitals but the lookup wants the unshifted keysym, so "B" becomes 0x62, the
    // code of 'b'. Shift counts only when it is named as a modifier.
    if (rest.size() == 1 && rest[0] >= 'A' && rest[0] <= 'Z')
        c.keysym = ks_a + static_cast<xcb_keysym_t>(rest[0] - 'A');
    else if (rest.size() == 1 && digits(rest)) c.keysym = ks_0 + static_cast<xcb_keysym_t>(rest[0] - '0');
    else if (rest == "SPACE") c.keysym = ks_space;
    else if (rest.size() <= 3 && rest.starts_with('F') && digits(rest.substr(1))) {
        // Zero-padded names (F01) stand for the same key as F1.
        int n = std::atoi(std::string(rest.substr(1)).c_str());
        // The length limit above leaves at most two digits, so atoi cannot overflow; "F0" and
        // "F25" are turned away here.
        if (n < 1 || n > 24) return std::nullopt;
        c.keysym = ks_f1 + static_cast<xcb_keysym_t>(n - 1);
    } else {
        return std::nullopt;
    }
    return c;
}

// The modifier bits the keyboard map gives Alt, Super and the two locks besides CapsLock; 0 where none does.
struct Masks {
    // Each is a single bit in the form that grabs and event states use. plan() refuses a shortcut
    // whose modifier is 0 here, while a lock at 0 just adds nothing to the masks.
    std::uint16_t alt = 0, super = 0, num_lock = 0, scroll_lock = 0;
};

class X11Shortcuts final : public plugins::GlobalShortcuts, public std::enable_shared_from_this<X11Shortcuts> {
public:
    static Result<std::shared_ptr<X11Shortcuts>> create();
    ~X11Shortcuts() override;

    support::Outcome<void> register_shortcut(std::string accelerator, Handler on_event) override {
        // The lambda owns a shared_ptr to this object, so the object outlives the call; it is
        // mutable so that the text and handler can be moved on into add().
        return call_on_main_as_outcome(
            [self = shared_from_this(), text = std::move(accelerator), handler = std::move(on_event)]() mutable {
                return self->add(std::move(text), std::move(handler));
            });
    }
    support::Outcome<void> unregister_all() override {
        return call_on_main_as_outcome([self = shared_from_this()] {
            self->remove_all();
            return support::Outcome<void>{};
        });
    }
    // Looks for the text exactly as it was registered, and answers false when the call to the main
    // thread fails.
    bool is_registered(std::string_view accelerator) const override {
        auto found = call_on_main([self = shared_from_this(), text = std::string(accelerator)] {
            return std::any_of(self->shortcuts_.begin(), self->shortcuts_.end(),
                               [&](const Shortcut& s) { return s.text == text; });
        });
        return found && *found;
    }

    // The event source's side: whether an event waits in xcb's queue, and handling every event there is.
    bool queued();
    bool drain();

private:
    struct Grab {
        xcb_keycode_t keycode;
        std::uint16_t modifiers;
        bool operator==(const Grab&) const = default;
    };
    // The keys and modifier sets a shortcut takes under the keyboard map as last read.
    struct Plan {
        std::vector<xcb_keycode_t> keycodes;
        // Compared with an event's state once on_key() has taken the lock bits out of it.
        std::uint16_t modifiers = 0;  // without the locks
        // One entry for each pairing of a keycode with a distinct set of locks; regrab() compares
        // this list to see whether a shortcut has moved.
        std::vector<Grab> grabs;
    };
    struct Shortcut {
        std::string text;
        Combo combo;
        Handler handler;
        // Empty while the shortcut holds no grabs, and on_key() then never matches it.
        std::vector<xcb_keycode_t> keycodes;
        std::uint16_t modifiers = 0;  // without the locks
        std::vector<Grab> grabs;
        // Set between the reported press and its release; repeated presses in between are dropped.
        bool down = false;
    };

    X11Shortcuts() = default;

    // Folds two layers of failure into one: an error of call_on_main itself becomes its message,
    // otherwise the outcome that f returned is passed on.
    template <class F>
    static support::Outcome<void> call_on_main_as_outcome(F f) {
        auto r = call_on_main(std::move(f));
        if (!r) return std::unexpected(r.error().message());
        return *r;
    }

    support::Outcome<void> add(std::string text, Handler handler);
    void remove_all();
    support::Outcome<Plan> plan(const Shortcut& s) const;
    support::Outcome<void> grab(Shortcut& s);
    void ungrab(Shortcut& s);
    void read_masks();
    void regrab();
    void on_key(bool press, xcb_keycode_t keycode, std::uint16_t state);
    void handle(const xcb_generic_event_t& event);

    // Declared before symbols_, so it is destroyed after it: the symbol table belongs to this
    // connection and is freed while that is still open.
    support::xcb::ConnectionPtr conn_;
    xcb_window_t root_ = XCB_NONE;
    std::unique_ptr<xcb_key_symbols_t, FreeSymbols> symbols_;
    Masks masks_;
    std::uint8_t xkb_event_ = 0;  // the XKB extension's event code, 0 without it
    // Holds the reference g_source_new gave. Either the destructor or drain(), after a lost
    // connection, gives it back; the null afterwards keeps that from happening twice.
    GSource* source_ = nullptr;
    // An event queued() had to take out of xcb's queue to learn that there was one; drain()
    // handles it first.
    Owned<xcb_generic_event_t> pending_;
    // Set by handle() on a keymap notice, cleared by drain() just before it grabs again.
    bool remap_ = false;
    std::vector<Shortcut> shortcuts_;
};

// GLib allocates this whole struct but knows only its head, so the GSource must stay the first
// member for the casts to hold.
struct EventSource {
    GSource source;
    // Not owning: the destructor of X11Shortcuts destroys the source before the object goes away.
    X11Shortcuts* owner;
    gpointer tag;
};

// Returning true skips the wait in poll. The timeout of -1 sets no limit of its own, so otherwise
// the loop sleeps until the descriptor or another source wakes it.
gboolean source_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<EventSource*>(source)->owner->queued();
}

// The queue is asked as well as the descriptor, since an event xcb has already read no longer
// makes the socket readable. Hangup and error conditions count as ready too, so drain() gets to
// notice a lost connection.
gboolean source_check(GSource* source) {
    auto* s = reinterpret_cast<EventSource*>(source);
    return s->owner->queued() || g_source_query_unix_fd(source, s->tag) != 0;
}

// The callback argument goes unused because the source works through its owner. G_SOURCE_REMOVE
// makes GLib destroy the source, which goes with drain() having given up its own reference.
gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
    loop_watch::running("the global shortcuts' key events");
    return reinterpret_cast<EventSource*>(source)->owner->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

GSourceFuncs source_funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

// Connects, reads the keyboard map, sets up the XKB notices and attaches the event source last, so
// a failure at any earlier step leaves no source pointing at the object.
Result<std::shared_ptr<X11Shortcuts>> X11Shortcuts::create() {
    auto fail = [](std::string why) { return std::unexpected(Error{Error::Kind::Shortcuts, std::move(why)}); };
    // The constructor is private, which make_shared could not reach; a shared_ptr must own the
    // object before shared_from_this() can work.
    std::shared_ptr<X11Shortcuts> self(new X11Shortcuts());
    int screen_number = 0;
    self->conn_.reset(xcb_connect(nullptr, &screen_number));
    // xcb_connect returns an object even when it fails, so the failure has to be asked for here.
    if (xcb_connection_has_error(self->conn_.get()) != 0) return fail("cannot connect to the X display");
    auto* conn = self->conn_.get();
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps to the screen that the display name chose; rem reaches 0 if the setup lists fewer
    // screens than that.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return fail("the X display has no such screen");
    self->root_ = screens.data->root;
    self->symbols_.reset(xcb_key_symbols_alloc(conn));
    if (!self->symbols_) return fail("cannot read the keyboard map");

    // A held key makes the server repeat it; with detectable auto-repeat the repeats come as presses only, which
    // the held state of a shortcut then ignores.
    const auto* xkb = xcb_get_extension_data(conn, &xcb_xkb_id);
    // XKB is optional. Without it xkb_event_ stays 0, auto-repeat is not detectable and keymap
    // changes are learned from the core mapping notice alone.
    Owned<xcb_xkb_use_extension_reply_t> use(
        xkb && xkb->present ? xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, 1, 0), nullptr) : nullptr);
    bool detectable = false;
    if (use && use->supported) {
        self->xkb_event_ = xkb->first_event;
        constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        Owned<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
            conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
        // The server answers with the flags now in force, so the bit is looked for in the reply
        // and not taken for granted.
        detectable = flags && (flags->value & flag) != 0;
        constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        constexpr std::uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
        xcb_xkb_select_events_details_t details{};
        xcb_xkb_select_events_aux(conn, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, &details);
    }
    if (!detectable) support::log::warn(log_target, "auto-repeat cannot be told apart: a held shortcut repeats");
    self->read_masks();
    // Selecting events has no reply that would push it out, so it is flushed here before the loop
    // starts to wait.
    if (xcb_flush(conn) <= 0) return fail("the X connection broke");

    auto* source = g_source_new(&source_funcs, sizeof(EventSource));
    auto* es = reinterpret_cast<EventSource*>(source);
    es->owner = self.get();
    es->tag = g_source_add_unix_fd(source, xcb_get_file_descriptor(conn),
                                   static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_name(source, "bl global shortcuts");
    g_source_attach(source, nullptr);
    self->source_ = source;
    return self;
}

X11Shortcuts::~X11Shortcuts() {
    // The source goes first, as it holds a bare pointer to this object.
    if (source_ != nullptr) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    if (!conn_ || xcb_connection_has_error(conn_.get()) != 0) return;
    remove_all();
    xcb_flush(conn_.get());
}

// Finds which modifier bit carries which key by looking up the symbols of the keys in each row. It
// needs symbols_ to be current. If the reply fails, all masks stay 0: shortcuts with Alt or Super
// are then refused by plan(), while others can still be grabbed.
void X11Shortcuts::read_masks() {
    masks_ = {};
    auto* conn = conn_.get();
    Owned<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr));
    if (!map) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int per_modifier = map->keycodes_per_modifier;
    // Shift, Lock and Control are fixed; the other five rows (Mod1 to Mod5) get their meaning from the keys in them.
    for (int row = 3; row < 8; ++row) {
        // The row number is the bit number: Mod1 is row 3 and 0x08, Mod5 is row 7 and 0x80.
        const auto bit = static_cast<std::uint16_t>(1u << row);
        for (int i = 0; i < per_modifier; ++i) {
            // The codes lie row after row. With 4 keys per modifier, the Mod2 row (4) takes
            // indexes 16 to 19; unused places hold 0.
            xcb_keycode_t code = codes[row * per_modifier + i];
            if (code == 0) continue;
            for (int column = 0; column < 4; ++column) {
                xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols_.get(), code, column);
                // The first row that has the key wins, here and in the tests below, so each mask
                // keeps just one bit.
                if ((sym == ks_alt_l || sym == ks_alt_r) && masks_.alt == 0) masks_.alt = bit;
                if ((sym == ks_super_l || sym == ks_super_r) && masks_.super == 0) masks_.super = bit;
                if (sym == ks_num_lock && masks_.num_lock == 0) masks_.num_lock = bit;
                if (sym == ks_scroll_lock && masks_.scroll_lock == 0) masks_.scroll_lock = bit;
            }
        }
    }
}

// Refuses an unreadable text and a combination already listed under any spelling. The shortcut
// enters the list only after its grabs succeed, so a failure leaves the list as it was.
support::Outcome<void> X11Shortcuts::add(std::string text, Handler handler) {
    auto combo = read_combo(text);
    if (!combo) return std::unexpected("cannot read the shortcut \"" + text + "\"");
    for (const auto& s : shortcuts_) {
        if (s.combo == *combo) return std::unexpected("the combination is already registered as " + s.text);
    }
    Shortcut s{std::move(text), *combo, std::move(handler), {}, 0, {}, false};
    if (auto r = grab(s); !r) return r;
    shortcuts_.push_back(std::move(s));
    return {};
}

// Works out what to grab without grabbing it, so regrab() can compare a new plan with the grabs in
// place before it touches them.
support::Outcome<X11Shortcuts::Plan> X11Shortcuts::plan(const Shortcut& s) const {
    std::uint16_t modifiers = 0;
    if (s.combo.shift) modifiers |= XCB_MOD_MASK_SHIFT;
    if (s.combo.ctrl) modifiers |= XCB_MOD_MASK_CONTROL;
    if (s.combo.alt) {
        if (masks_.alt == 0) return std::unexpected(std::string("no modifier of the keyboard map is Alt"));
        modifiers |= masks_.alt;
    }
    if (s.combo.super) {
        if (masks_.super == 0) return std::unexpected(std::string("no modifier of the keyboard map is Super"));
        modifiers |= masks_.super;
    }
    // xcb hands over an allocated list of keycodes ended by XCB_NO_SYMBOL, or null when no key
    // gives the symbol. Several keys may give the same one, and all of them are grabbed.
    Owned<xcb_keycode_t> found(xcb_key_symbols_get_keycode(symbols_.get(), s.combo.keysym));
    std::vector<xcb_keycode_t> keycodes;
    for (const xcb_keycode_t* k = found.get(); k != nullptr && *k != XCB_NO_SYMBOL; ++k) {
        if (std::find(keycodes.begin(), keycodes.end(), *k) == keycodes.end()) keycodes.push_back(*k);
    }
    // For a text without '+', rfind gives npos, and npos + 1 wraps to 0, so the message names the
    // whole text.
    if (keycodes.empty())
        return std::unexpected("no key of the keyboard map gives " + s.text.substr(s.text.rfind('+') + 1));

    // Every combination of the three locks, so the shortcut works whichever of them are on.
    const std::array<std::uint16_t, 3> locks{XCB_MOD_MASK_LOCK, masks_.num_lock, masks_.scroll_lock};
    std::vector<std::uint16_t> lock_sets;
    for (unsigned subset = 0; subset < 8; ++subset) {
        std::uint16_t set = 0;
        for (unsigned i = 0; i < 3; ++i)
            if (subset & (1u << i)) set |= locks[i];
        // A lock without a modifier bit makes subsets coincide. With Lock 0x02, NumLock 0x10 and
        // no ScrollLock, the eight subsets shrink to 0, 0x02, 0x10 and 0x12: four grabs for each
        // keycode.
        if (std::find(lock_sets.begin(), lock_sets.end(), set) == lock_sets.end()) lock_sets.push_back(set);
    }
    Plan plan{std::move(keycodes), modifiers, {}};
    for (auto code : plan.keycodes) {
        for (auto set : lock_sets) plan.grabs.push_back({code, static_cast<std::uint16_t>(modifiers | set)});
    }
    return plan;
}

// Takes all the grabs of a plan or none. The shortcut must hold no grabs on entry, since its list
// is overwritten; regrab() therefore calls ungrab() first.
support::Outcome<void> X11Shortcuts::grab(Shortcut& s) {
    auto* conn = conn_.get();
    auto wanted = plan(s);
    if (!wanted) return std::unexpected(wanted.error());
    std::vector<xcb_void_cookie_t> cookies;
    // All requests are sent before the first answer is awaited, so the waiting is not repeated for
    // each grab.
    for (const auto& g : wanted->grabs) {
        cookies.push_back(
            xcb_grab_key_checked(conn, 1, root_, g.modifiers, g.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::optional<std::uint8_t> refused;
    for (auto cookie : cookies) {
        // The remaining cookies are checked even after a refusal, because xcb keeps the error of a
        // checked request until someone asks for it. The first error is the one reported.
        Owned<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
        if (error && !refused) refused = error->error_code;
    }
    if (xcb_connection_has_error(conn) != 0) return std::unexpected(std::string("the X connection broke"));
    if (refused) {
        // Releasing what was taken leaves the other client's grabs alone: a client only ever ungrabs its own.
        s.grabs = std::move(wanted->grabs);
        ungrab(s);
        if (*refused == bad_access)
            return std::unexpected(std::string("another program already holds this key combination"));
        return std::unexpected("the X server refused the key grab (error " + std::to_string(*refused) + ")");
    }
    s.keycodes = std::move(wanted->keycodes);
    s.modifiers = wanted->modifiers;
    s.grabs = std::move(wanted->grabs);
    return {};
}

void X11Shortcuts::ungrab(Shortcut& s) {
    // The last one is checked, which waits until the server has done them all: a combination given back is free
    // for another program once this returns.
    for (std::size_t i = 0; i < s.grabs.size(); ++i) {
        const auto& g = s.grabs[i];
        if (i + 1 < s.grabs.size()) {
            xcb_ungrab_key(conn_.get(), g.keycode, root_, g.modifiers);
        } else {
            Owned<xcb_generic_error_t> ignored(
                xcb_request_check(conn_.get(), xcb_ungrab_key_checked(conn_.get(), g.keycode, root_, g.modifiers)));
        }
    }
    xcb_flush(conn_.get());
    s.grabs.clear();
    // Without keycodes on_key() skips the shortcut, so it stays silent until a later grab fills
    // them in.
    s.keycodes.clear();
}

void X11Shortcuts::remove_all() {
    for (auto& s : shortcuts_) ungrab(s);
    shortcuts_.clear();
}

// Brings the grabs in line with a changed keyboard map. A shortcut that cannot be grabbed again
// stays in the list with no grabs; its plan then differs from that empty list, so the next keymap
// change tries it once more.
void X11Shortcuts::regrab() {
    symbols_.reset(xcb_key_symbols_alloc(conn_.get()));
    read_masks();
    // The server also sends a keymap notice when another keyboard takes over, with every key as it was. A shortcut
    // whose keys stay is left grabbed: between letting a grab go and taking it again, a press is not ours.
    std::vector<Shortcut*> moved;
    for (auto& s : shortcuts_) {
        auto wanted = plan(s);
        if (!wanted || wanted->grabs != s.grabs) moved.push_back(&s);
    }
    // All are let go before any is taken, so a key one shortcut gives up can go to another.
    for (auto* s : moved) ungrab(*s);
    // The pointers in moved stay valid because nothing here adds to or removes from shortcuts_.
    for (auto* s : moved) {
        if (auto r = grab(*s); !r) {
            support::log::warn(log_target, "shortcut lost after a keymap change",
                               {{"shortcut", s->text}, {"error", r.error()}});
        }
    }
}

void X11Shortcuts::on_key(bool press, xcb_keycode_t keycode, std::uint16_t state) {
    const std::uint16_t locks = XCB_MOD_MASK_LOCK | masks_.num_lock | masks_.scroll_lock;
    // The low byte holds the eight modifiers; mouse buttons and the XKB group sit above it. With
    // NumLock on 0x10, Ctrl and Alt arrive as state 0x1c and leave 0x0c.
    const std::uint16_t held = state & 0xff & static_cast<std::uint16_t>(~locks);
    // Handlers run after the walk, so one that changes the registrations cannot pull the list from under it.
    std::vector<std::pair<Handler, plugins::ShortcutState>> calls;
    for (auto& s : shortcuts_) {
        if (std::find(s.keycodes.begin(), s.keycodes.end(), keycode) == s.keycodes.end()) continue;
        // The modifiers must match exactly, which tells shortcuts on one key apart: Ctrl+A wants
        // 0x04, and Ctrl+Shift+A arrives as 0x05.
        if (press && !s.down && held == s.modifiers) {
            s.down = true;
            // The handler is copied, so it survives even if a call made from it empties the list.
            calls.emplace_back(s.handler, plugins::ShortcutState::Pressed);
        } else if (!press && s.down) {
            // The modifiers may already be up: a release of the key ends the press.
            s.down = false;
            calls.emplace_back(s.handler, plugins::ShortcutState::Released);
        }
    }
    for (auto& [handler, what] : calls) handler(what);
}

// Errors of unchecked requests come through here as well, with response type 0. They match no
// branch, as the XKB one first asks for a nonzero event code.
void X11Shortcuts::handle(const xcb_generic_event_t& event) {
    const std::uint8_t kind = event.response_type & 0x7f;
    if (kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE) {
        // Presses and releases share one layout, so a single cast serves both.
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
        on_key(kind == XCB_KEY_PRESS, key.detail, key.state);
    } else if (kind == XCB_MAPPING_NOTIFY) {
        const auto& mapping = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
        // A pointer mapping concerns mouse buttons only and leaves the grabbed keys as they are.
        if (mapping.request != XCB_MAPPING_POINTER) remap_ = true;
    } else if (xkb_event_ != 0 && kind == xkb_event_) {
        // Every XKB event carries its own kind in the second byte.
        const std::uint8_t xkb_kind = event.pad0;
        if (xkb_kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_kind == XCB_XKB_MAP_NOTIFY) remap_ = true;
    }
}

// Looks only at what xcb has already read, never at the socket. Waiting for a reply, as grab()
// does, can move events from the socket into that queue, where polling the descriptor would not
// show them.
bool X11Shortcuts::queued() {
    if (!pending_) pending_.reset(xcb_poll_for_queued_event(conn_.get()));
    return pending_ != nullptr;
}

bool X11Shortcuts::drain() {
    for (;;) {
        // The pending event was taken from the front of the queue, so it goes before anything
        // polled now; otherwise a release could be handled ahead of its press.
        Owned<xcb_generic_event_t> event = pending_ ? std::move(pending_)
                                                    : Owned<xcb_generic_event_t>(xcb_poll_for_event(conn_.get()));
        if (!event) break;
        handle(*event);
    }
    // One keymap change brings several notices; the keys are grabbed again once for all of them.
    if (remap_) {
        // Cleared before the regrab; notices that arrive during its round trips are handled by the
        // next drain, which sets the flag anew.
        remap_ = false;
        regrab();
    }
    // A broken connection also ends the loop above, as polling then gives null, so the two cases
    // are told apart here.
    if (xcb_connection_has_error(conn_.get()) == 0) return true;
    support::log::error(log_target, "lost the X connection: global shortcuts stop working");
    g_source_unref(source_);
    source_ = nullptr;
    return false;
}

}  // namespace

// Hands the object out as the plugin interface, so callers do not depend on the X11 class; a
// failed setup passes its error on.
Result<std::shared_ptr<plugins::GlobalShortcuts>> x11_global_shortcuts() {
    auto made = X11Shortcuts::create();
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<plugins::GlobalShortcuts>(std::move(*made));
}

}  // namespace framework

#include "framework/x11_shortcuts.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "framework/main_thread.hpp"
#include "framework/testing.hpp"

using framework::plugins::GlobalShortcuts;
using framework::plugins::ShortcutState;
using framework::testing::OtherClient;
using framework::testing::pump_until;
using namespace std::chrono_literals;

namespace {

constexpr xcb_keysym_t ks_n = 0x6e, ks_v = 0x76, ks_num_lock = 0xff7f;

// Presses and releases keys as a user would.
void xdotool(std::vector<std::string> args) { ASSERT_TRUE(framework::testing::xdotool(std::move(args))); }

// What each shortcut's handler saw: P for a press, R for a release.
struct Record {
    std::map<std::string, std::string> seen;
    GlobalShortcuts::Handler handler(const std::string& name) {
        return [this, name](ShortcutState s) { seen[name] += s == ShortcutState::Pressed ? "P" : "R"; };
    }
};

std::shared_ptr<GlobalShortcuts> service() {
    framework::testing::ensure_display();
    auto made = framework::x11_global_shortcuts();
    if (!made) throw std::runtime_error(made.error().message());
    return *made;
}

// Moves the keysym n from its key to a key that had no symbol; gives the old key and the new one.
std::pair<xcb_keycode_t, xcb_keycode_t> move_n_to_a_spare_key(OtherClient& other) {
    auto* conn = other.connection();
    const auto* setup = xcb_get_setup(conn);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count),
                                               nullptr);
    const int per = map->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t spare = 0;
    for (int code = setup->max_keycode; code >= setup->min_keycode && spare == 0; --code) {
        bool empty = true;
        for (int c = 0; c < per; ++c) empty = empty && syms[(code - setup->min_keycode) * per + c] == 0;
        if (empty) spare = static_cast<xcb_keycode_t>(code);
    }
    std::free(map);
    const xcb_keycode_t old_n = other.keycode(ks_n);
    std::vector<xcb_keysym_t> none(per, 0), n(per, 0);
    n[0] = ks_n;
    n[1] = 0x4e;  // N
    xcb_change_keyboard_mapping(conn, 1, old_n, static_cast<std::uint8_t>(per), none.data());
    xcb_change_keyboard_mapping(conn, 1, spare, static_cast<std::uint8_t>(per), n.data());
    other.sync();
    return {old_n, spare};
}

}  // namespace

TEST(X11Shortcuts, EachCombinationCallsItsOwnHandlerWhateverLocksAreOn) {
    auto shortcuts = service();
    Record r;
    for (std::string text : {"Super+Alt+N", "Super+Alt+V", "Super+Alt+P", "Ctrl+Shift+SPACE", "Ctrl+F01"})
        ASSERT_TRUE(shortcuts->register_shortcut(text, r.handler(text))) << text;

    struct Case {
        std::vector<std::string> keys;
        std::string shortcut;
    };
    const Case cases[] = {
        {{"super+alt+v"}, "Super+Alt+V"},
        {{"Num_Lock", "Caps_Lock", "super+alt+n"}, "Super+Alt+N"},  // both locks on now
        {{"super+alt+p"}, "Super+Alt+P"},
        {{"Num_Lock", "ctrl+shift+space"}, "Ctrl+Shift+SPACE"},  // CapsLock alone
        {{"Caps_Lock", "ctrl+F1"}, "Ctrl+F01"},                  // no lock; F01 is the key F1
    };
    for (const auto& c : cases) {
        r.seen.clear();
        for (const auto& k : c.keys) xdotool({"key", k});
        EXPECT_TRUE(pump_until([&] { return r.seen[c.shortcut] == "PR"; })) << c.shortcut << ": " << r.seen[c.shortcut];
        r.seen.erase(c.shortcut);
        for (const auto& [other, events] : r.seen) EXPECT_EQ(events, "") << other << " on " << c.shortcut;
    }
}

TEST(X11Shortcuts, KeysHeldDownArePressedOnce) {
    auto shortcuts = service();
    Record r;
    ASSERT_TRUE(shortcuts->register_shortcut("Super+Alt+N", r.handler("n")));
    xdotool({"keydown", "super+alt+n"});
    ASSERT_TRUE(pump_until([&] { return r.seen["n"] == "P"; }));
    // Held for a second: the server repeats the key all that time.
    auto until = std::chrono::steady_clock::now() + 1s;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    xdotool({"keyup", "super+alt+n"});
    ASSERT_TRUE(pump_until([&] { return r.seen["n"].find('R') != std::string::npos; }));
    EXPECT_EQ(r.seen["n"], "PR");
}

TEST(X11Shortcuts, ACombinationAnotherClientHoldsIsRefusedAndLeftWhole) {
    auto shortcuts = service();
    OtherClient other;
    const auto v = other.keycode(ks_v);
    const auto num_lock = other.modifier_of(ks_num_lock);
    ASSERT_NE(num_lock, 0) << "the keyboard map has NumLock on a modifier";
    // The other client holds only the NumLock variant, so some of our grabs go through before one is refused.
    ASSERT_TRUE(other.grab(v, other.super_alt() | num_lock));

    Record r;
    ASSERT_TRUE(shortcuts->register_shortcut("Super+Alt+N", r.handler("n")));
    auto refused = shortcuts->register_shortcut("Super+Alt+V", r.handler("v"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another program already holds this key combination");
    EXPECT_FALSE(shortcuts->is_registered("Super+Alt+V"));
    EXPECT_TRUE(shortcuts->is_registered("Super+Alt+N"));
    // What went through was given back: the plain combination is free for anyone.
    EXPECT_TRUE(other.grab(v, other.super_alt()));
    EXPECT_FALSE(other.grab(other.keycode(ks_n), other.super_alt()));

    xdotool({"key", "super+alt+n"});
    EXPECT_TRUE(pump_until([&] { return r.seen["n"] == "PR"; }));
}

TEST(X11Shortcuts, UnregisterAllGivesEveryCombinationBack) {
    auto shortcuts = service();
    OtherClient other;
    Record r;
    ASSERT_TRUE(shortcuts->register_shortcut("Super+Alt+N", r.handler("n")));
    ASSERT_TRUE(shortcuts->register_shortcut("Super+Alt+V", r.handler("v")));
    ASSERT_FALSE(other.grab(other.keycode(ks_v), other.super_alt() | XCB_MOD_MASK_LOCK));
    ASSERT_TRUE(shortcuts->unregister_all());
    EXPECT_FALSE(shortcuts->is_registered("Super+Alt+N"));
    const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, other.modifier_of(ks_num_lock),
                                   static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | other.modifier_of(ks_num_lock))};
    for (auto code : {other.keycode(ks_n), other.keycode(ks_v)})
        for (auto lock : locks) EXPECT_TRUE(other.grab(code, other.super_alt() | lock)) << int(code) << " " << lock;
}

TEST(X11Shortcuts, TextsThatNameNoCombinationAreRefused) {
    auto shortcuts = service();
    for (std::string text : {"super+alt+n", "Super+Alt+Esc", "Ctrl+F25", "Ctrl+F0", "Ctrl+F001", "", "Ctrl+", "Hyper+N",
                             "Ctrl++", "Ctrl+n"}) {
        auto r = shortcuts->register_shortcut(text, [](ShortcutState) {});
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), "cannot read the shortcut \"" + text + "\"");
    }
    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+F1", [](ShortcutState) {}));
    auto same = shortcuts->register_shortcut("Ctrl+F01", [](ShortcutState) {});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), "the combination is already registered as Ctrl+F1");
}

TEST(X11Shortcuts, AKeymapChangeGrabsTheKeysAgain) {
    auto shortcuts = service();
    Record r;
    ASSERT_TRUE(shortcuts->register_shortcut("Super+Alt+N", r.handler("n")));
    OtherClient other;
    auto [old_n, new_n] = move_n_to_a_spare_key(other);
    ASSERT_NE(new_n, 0) << "the keyboard map has a key without symbols";
    // A press that reaches the server before our grab of the new key is not ours; the next one is.
    bool fired = false;
    for (int attempt = 0; attempt < 20 && !fired; ++attempt) {
        xdotool({"key", "super+alt+n"});
        fired = pump_until([&] { return r.seen["n"].find('R') != std::string::npos; }, 500ms);
    }
    EXPECT_TRUE(fired);
    // The key that no longer gives n was let go, and the new one is held.
    EXPECT_TRUE(other.grab(old_n, other.super_alt()));
    EXPECT_FALSE(other.grab(new_n, other.super_alt()));
}

// The server sends a keymap notice that moves no key when another keyboard takes over, and when a program writes
// a key's symbols as they are. Presses that come while such notices are handled all reach the handler.
TEST(X11Shortcuts, KeymapNoticesThatMoveNoKeyLoseNoPress) {
    auto shortcuts = service();
    int presses = 0;
    auto count = [&](ShortcutState s) { presses += s == ShortcutState::Pressed; };
    ASSERT_TRUE(shortcuts->register_shortcut("Super+Alt+N", count));
    constexpr int rounds = 300;
    std::thread keyboard([] {
        OtherClient other;
        auto* conn = other.connection();
        const xcb_keycode_t super_l = other.keycode(0xffeb), alt_l = other.keycode(0xffe9), n = other.keycode(ks_n);
        auto* map = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, n, 1), nullptr);
        for (int round = 0; round < rounds; ++round) {
            if (round % 10 == 0)
                xcb_change_keyboard_mapping(conn, 1, n, map->keysyms_per_keycode,
                                            xcb_get_keyboard_mapping_keysyms(map));
            other.press({super_l, alt_l, n});
            other.release({super_l, alt_l, n});
            other.sync();
        }
        std::free(map);
    });
    EXPECT_TRUE(pump_until([&] { return presses == rounds; })) << presses << " of " << rounds << " presses";
    keyboard.join();
}

TEST(X11Shortcuts, CallsFromAnotherThreadWaitForTheMainThread) {
    auto shortcuts = service();
    Record r;
    // No loop turns: the call cannot be carried and says so instead of waiting forever.
    std::string idle_error;
    std::thread([&] {
        auto made = shortcuts->register_shortcut("Super+Alt+N", r.handler("n"));
        idle_error = made ? "ok" : made.error();
    }).join();
    EXPECT_EQ(idle_error, "the event loop is not running");

    // The worker starts from inside the turning loop: started before it, a slow main thread would not be turning it
    // yet when the worker calls.
    std::string outcome;
    std::atomic<bool> answered = false;
    std::thread worker;
    framework::queue_on_main([&] {
        worker = std::thread([&] {
            auto made = shortcuts->register_shortcut("Super+Alt+N", r.handler("n"));
            bool listed = shortcuts->is_registered("Super+Alt+N");
            outcome = made ? (listed ? "registered" : "not listed") : made.error();
            answered = true;
        });
    });
    EXPECT_TRUE(pump_until([&] { return answered.load(); }));
    worker.join();
    EXPECT_EQ(outcome, "registered");
    xdotool({"key", "super+alt+n"});
    EXPECT_TRUE(pump_until([&] { return r.seen["n"] == "PR"; }));
}

// What a window reports about the keyboard focus while another client grabs the keyboard, as a desktop shell does
// with its Super key: the toolkit counts the focus as lost, the user still sees the window focused.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "framework/testing.hpp"
#include "support/temp_dir.hpp"

using framework::Window;
using framework::WindowEvent;
using framework::testing::OtherClient;
using framework::testing::pump_until;

namespace {

constexpr xcb_keysym_t ks_super_l = 0xffeb;

// The toolkit's own view of the window titled `title`: whether it has the focus.
bool toolkit_active(const char* title) {
    GList* all = gtk_window_list_toplevels();
    bool active = false;
    for (GList* w = all; w != nullptr; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t != nullptr && std::string_view(t) == title) active = gtk_window_is_active(GTK_WINDOW(w->data)) == TRUE;
    }
    g_list_free(all);
    return active;
}

struct Focus : ::testing::Test {
    support::TempDir dir;
    std::map<std::string, int> lost;  // label -> focus losses the hook heard of, up to the app's own end
    framework::testing::PageHost host{dir.path()};
    OtherClient shell;

    void SetUp() override {
        host.app().set_window_event_hook([this](Window& w, WindowEvent e) {
            if (e == WindowEvent::FocusLost) ++lost[w.label()];
        });
        ASSERT_TRUE(shell.grab(shell.keycode(ks_super_l), 0)) << "the stand-in shell takes its Super key";
    }

    Window* focused(const std::string& label) {
        Window* w = host.open(label);
        EXPECT_TRUE(w->show() && w->focus());
        EXPECT_TRUE(pump_until([&] { return toolkit_active(label.c_str()) && w->has_focus().value_or(false); }));
        return w;
    }
};

}  // namespace

TEST_F(Focus, AnotherClientsKeyboardGrabIsNoFocusLoss) {
    Window* w = focused("main");
    ASSERT_TRUE(framework::testing::xdotool({"keydown", "Super_L"}));
    ASSERT_TRUE(pump_until([&] { return !toolkit_active("main"); })) << "the toolkit counts the grab as a focus loss";
    EXPECT_TRUE(w->has_focus().value_or(false));
    ASSERT_TRUE(framework::testing::xdotool({"keyup", "Super_L"}));
    ASSERT_TRUE(pump_until([&] { return toolkit_active("main"); }));
    EXPECT_EQ(lost["main"], 0);

    shell.take_focus();
    ASSERT_TRUE(pump_until([&] { return lost["main"] == 1; })) << "a real move of the focus is one";
    EXPECT_FALSE(w->has_focus().value_or(true));
}

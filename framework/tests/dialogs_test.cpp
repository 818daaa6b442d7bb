// Dialogs under a private X server: a file chooser that wants more room than the screen has is made to fit it.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "framework/dialogs.hpp"
#include "framework/testing.hpp"

namespace {

GdkRectangle work_area() {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    return area;
}

// Shows the dialog, asking for the given size, and waits until it is on the screen with a size that `fits`; false
// when it never gets there.
bool shows_fitting(GtkWidget* dialog, int want_width, int want_height, const std::function<bool(int, int)>& fits) {
    gtk_window_set_default_size(GTK_WINDOW(dialog), want_width, want_height);
    gtk_widget_show(dialog);
    int width = 0;
    int height = 0;
    const bool fitted = framework::testing::pump_until([&] {
        gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
        return gtk_widget_get_mapped(dialog) && fits(width, height);
    });
    gtk_widget_destroy(dialog);
    if (!fitted) ADD_FAILURE() << "shown at " << width << "x" << height;
    return fitted;
}

// The file choosers of the toolkit and of the web view are dialogs like this one; a plain dialog stands in for
// them, since a file chooser on a machine without a desktop session can wait for services that never come.
TEST(Dialogs, ADialogLargerThanTheScreenFitsTheScreenItOpensOn) {
    // A screen smaller than the size a file chooser gives itself (1096x822 with the default font).
    setenv("XVFB_SCREEN", "1024x700x24", 0);
    framework::testing::ensure_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    framework::fit_dialogs_to_screen();
    const GdkRectangle area = work_area();

    EXPECT_TRUE(shows_fitting(gtk_dialog_new(), 4000, 3000, [&](int width, int height) {
        return width <= area.width && height <= area.height && width > area.width / 2;
    }));
    // One that fits already keeps its size.
    EXPECT_TRUE(
        shows_fitting(gtk_dialog_new(), 640, 480, [](int width, int height) { return width == 640 && height == 480; }));
}

}  // namespace

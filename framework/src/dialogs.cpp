#include "framework/dialogs.hpp"

#include <algorithm>

#include <gtk/gtk.h>

namespace framework {

namespace {

// Room left around a dialog, so that its edges and the desktop's panels stay in sight.
constexpr int kMargin = 24;

gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    if (!GTK_IS_DIALOG(widget)) return TRUE;
    GtkWindow* window = GTK_WINDOW(widget);
    GtkWindow* parent = gtk_window_get_transient_for(window);
    GdkWindow* placed = gtk_widget_get_window(parent ? GTK_WIDGET(parent) : widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = placed ? gdk_display_get_monitor_at_window(display, placed) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return TRUE;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    const int fit_width = std::max(1, std::min(width, area.width - 2 * kMargin));
    const int fit_height = std::max(1, std::min(height, area.height - 2 * kMargin));
    if (fit_width == width && fit_height == height) return TRUE;
    gtk_window_resize(window, fit_width, fit_height);
    // Without a window manager nothing would place it; with one, this is where it would centre it anyway.
    gtk_window_move(window, area.x + (area.width - fit_width) / 2, area.y + (area.height - fit_height) / 2);
    return TRUE;
}

}  // namespace

void fit_dialogs_to_screen() {
    static gulong hook = 0;
    if (hook != 0) return;
    const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
    hook = g_signal_add_emission_hook(map, 0, on_map, nullptr, nullptr);
}

}  // namespace framework

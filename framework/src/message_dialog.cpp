#include "framework/message_dialog.hpp"

#include <string>
#include <utility>

#include <gtk/gtk.h>

namespace framework {

void show_error_dialog(std::string_view title, std::string_view headline, std::string_view details) {
    const std::string head(headline);
    const std::string body(details);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               head.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the toolkit take the window off the screen before the process goes on to end.
    while (gtk_events_pending()) gtk_main_iteration();
}

BusyWindow::BusyWindow(std::string title, std::string text)
    : title_(std::move(title)), text_(std::move(text)),
      next_(std::chrono::steady_clock::now() + std::chrono::milliseconds(500)) {}

BusyWindow::~BusyWindow() {
    if (window_ == nullptr) return;
    gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
}

void BusyWindow::tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(100);
    if (window_ == nullptr) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_container_set_border_width(GTK_CONTAINER(box), 18);
        gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text_.c_str()), FALSE, FALSE, 0);
        bar_ = gtk_progress_bar_new();
        gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box);
        gtk_widget_show_all(window_);
    }
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_));
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace framework

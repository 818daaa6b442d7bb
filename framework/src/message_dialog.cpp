/*
 * Shows simple GTK windows that turn the event loop themselves. show_error_dialog() and
 * ask_in_dialog() block in run_dialog() until the user answers. BusyWindow instead accompanies a
 * long job: the job calls tick() again and again, which opens the window after a delay, moves its
 * bar and handles the waiting events, and the destructor takes the window away.
 */
#include "framework/message_dialog.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <gtk/gtk.h>

namespace framework {

namespace {

// Shows the message with these buttons (a label and the answer it gives, left to right), Enter pressing the one
// that answers `by_enter`, and returns the answer.
int run_dialog(std::string_view title, std::string_view headline, std::string_view details,
               std::initializer_list<std::pair<std::string_view, int>> buttons, int by_enter) {
    // GTK wants null-terminated text, which a view does not promise. Both strings go in through
    // "%s" below, so that a percent sign in them stays plain text.
    const std::string head(headline);
    const std::string body(details);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               head.c_str());
    for (const auto& [label, answer] : buttons)
        gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(label).c_str(), answer);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), by_enter);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Turns a nested loop until a button is pressed or the window is closed; closing gives
    // GTK_RESPONSE_DELETE_EVENT, which is none of the buttons' answers.
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the toolkit take the window off the screen before the process goes on to end.
    while (gtk_events_pending()) gtk_main_iteration();
    return answer;
}

}  // namespace

void show_error_dialog(std::string_view title, std::string_view headline, std::string_view details) {
    (void)run_dialog(title, headline, details, {{"_Close", GTK_RESPONSE_CLOSE}}, GTK_RESPONSE_CLOSE);
}

bool ask_in_dialog(std::string_view title, std::string_view headline, std::string_view details, std::string_view yes,
                   std::string_view no) {
    // Only the yes button gives true, so closing the window counts as a no.
    return run_dialog(title, headline, details, {{no, GTK_RESPONSE_NO}, {yes, GTK_RESPONSE_YES}}, GTK_RESPONSE_YES) ==
           GTK_RESPONSE_YES;
}

// Nothing shows for the first half second, so that a short job does not flash a window.
BusyWindow::BusyWindow(std::string title, std::string text)
    : title_(std::move(title)),
      text_(std::move(text)),
      next_(std::chrono::steady_clock::now() + std::chrono::milliseconds(500)) {}

BusyWindow::~BusyWindow() {
    // A job that ended early never got a window from tick().
    if (window_ == nullptr) return;
    gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
}

// Cheap to call often, as most of the work is held to one step per 100 ms. For a window made at 0
// ms, a call at 300 returns at once, one at 520 opens the window and sets next_ to 620, and one at
// 580 returns again.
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
    // Moves the bar one step; handling the pending events then draws it, without waiting for new
    // ones, so the job soon goes on.
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_));
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace framework

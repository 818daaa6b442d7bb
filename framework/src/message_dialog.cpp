#include "framework/message_dialog.hpp"

#include <string>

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

}  // namespace framework

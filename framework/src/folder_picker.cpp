/*
 * Lets the user choose a folder in a GTK dialog without blocking the caller. pick_folder() shows
 * the dialog and returns; on_response() later turns the chosen URI into a path through
 * local_path_of() and passes it to the callback. Cancelling, closing the window or choosing a
 * folder that is not local gives the callback an empty answer.
 */
#include "framework/folder_picker.hpp"

#include <gtk/gtk.h>

#include "framework/loop_sources.hpp"
#include "support/glib.hpp"

namespace framework {

std::optional<std::filesystem::path> local_path_of(std::string_view uri) {
    const std::string text(uri);
    char* host_out = nullptr;
    support::GCharPtr path(g_filename_from_uri(text.c_str(), &host_out, nullptr));
    support::GCharPtr host(host_out);
    const bool local = !host || std::string_view(host.get()).empty() || std::string_view(host.get()) == "localhost";
    if (!path || *path == '\0' || !local) return std::nullopt;
    return std::filesystem::path(path.get());
}

namespace {

struct Pending {
    std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::filesystem::path> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (support::GCharPtr uri{gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))})
            folder = local_path_of(uri.get());
    }
    // Taken out first, because `pending` lives only as long as the dialog.
    auto done = std::move(pending->done);
    // Destroying the dialog frees the pending answer with it.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(std::move(folder));
}

}  // namespace

void GtkFolderPicker::pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // The dialog owns this record through its object data, so it is freed even when no response
    // comes; `done` is then never called.
    auto* pending = new Pending{std::move(done)};
    g_object_set_data_full(G_OBJECT(dialog), "bl-pending", pending,
                           [](gpointer p) { delete static_cast<Pending*>(p); });
    // Closing the window answers GTK_RESPONSE_DELETE_EVENT, which counts as a cancel.
    connect_signal(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_widget_show(dialog);
}

}  // namespace framework

/*
 * Builds a GTK file chooser or message box from a request, shows it and returns at once; the
 * answer comes later through the dialog's response signal. The opening function moves the caller's
 * callback to the heap, ties it to the dialog and passes the same pointer to the signal. The
 * response handler turns GTK's response into the program's own answer, takes the callback out,
 * lets the dialog go and only then calls it. Dialogs share no state, so one being open does not
 * disturb another.
 */
#include "shell/gtk_dialogs.hpp"

#include "log/log.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::gtk";

// Kept until the response, when the request may be gone: the buttons shown decide what a close
// without a button means.
struct PendingMessage {
    MessageDialogButtons buttons;
    MessageDialogCallback done;
};

void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingMessage*>(data);
    std::optional<MessageDialogAnswer> pressed;
    switch (response) {
        case GTK_RESPONSE_OK: pressed = MessageDialogAnswer::Ok; break;
        case GTK_RESPONSE_CANCEL: pressed = MessageDialogAnswer::Cancel; break;
        case GTK_RESPONSE_YES: pressed = MessageDialogAnswer::Yes; break;
        case GTK_RESPONSE_NO: pressed = MessageDialogAnswer::No; break;
        default: break;  // closed by the window manager or Escape
    }
    // A press counts only if this box offers that button: a Yes from a box opened with Ok alone
    // gets the dismissal answer, as an empty `pressed` does.
    const MessageDialogAnswer answer = pressed && message_dialog_offers(pending->buttons, *pressed)
                                           ? *pressed
                                           : message_dialog_dismissal(pending->buttons);
    // Taken out first, because destroying the dialog can delete `pending`. A moved-from function
    // has an unspecified value, so the null leaves it surely empty.
    MessageDialogCallback callback = std::move(pending->done);
    pending->done = nullptr;
    // Frees the dialog and its stored callback.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (!callback) return;
    // The caller is GTK's C code, which an exception must not unwind through, so a throwing
    // callback ends here as a log line.
    try {
        callback(answer);
    } catch (const std::exception& e) {
        log::error(kLogTarget, "message dialog callback failed: {}", e.what());
    } catch (...) {
        log::error(kLogTarget, "message dialog callback failed");
    }
}

// A folder starts there; a file starts in its folder.
void set_start_folder(GtkFileChooser* chooser, const std::string& initial_path) {
    if (initial_path.empty()) return;
    std::string folder = initial_path;
    // For a file "/data/notes/a.txt" this gives "/data/notes"; a bare "a.txt" gives ".", the
    // working directory.
    if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
        gchar* parent = g_path_get_dirname(initial_path.c_str());
        folder = parent ? parent : "";
        g_free(parent);
    }
    // Only one level up is tried: when that folder does not exist either, the chooser keeps its
    // own default.
    if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
}

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* done = static_cast<FileDialogPathsCallback*>(data);
    // Empty means dismissed; an accept that yields no file name is reported the same way, so the
    // callback never gets an empty list.
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The list and its strings belong to the caller: the names are copied before both are
        // freed.
        GSList* paths = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> list;
        for (GSList* item = paths; item != nullptr; item = item->next) {
            if (item->data) list.emplace_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(paths, g_free);
        if (!list.empty()) chosen = std::move(list);
    }
    FileDialogPathsCallback callback = std::move(*done);
    *done = nullptr;
    // Drops the last reference: the dialog and its stored callback go.
    g_object_unref(dialog);
    if (!callback) return;
    try {
        callback(std::move(chosen));
    } catch (const std::exception& e) {
        log::error(kLogTarget, "file dialog callback failed: {}", e.what());
    } catch (...) {
        log::error(kLogTarget, "file dialog callback failed");
    }
}

}  // namespace

// `request` is read only during this call; `done` alone outlives it.
void open_file_dialog(GtkWindow* parent, const FileDialogRequest& request, FileDialogPathsCallback done) {
    const bool save = request.kind == FileDialogKind::Save;
    const bool folder = request.kind == FileDialogKind::Folder;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), parent,
        save     ? GTK_FILE_CHOOSER_ACTION_SAVE
        : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                 : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // `multiple` counts for opening files only; saving and folder choice take one path.
    gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogKind::Open && request.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.initial_path) set_start_folder(chooser, *request.initial_path);
    for (const auto& filter : request.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // Extensions come without the dot: "txt" becomes "*.txt", while ".txt" would become
            // "*..txt".
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    if (save && request.proposed_name) gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());

    // The callback travels with the dialog and is freed with it.
    auto* pending = new FileDialogPathsCallback(std::move(done));
    g_object_set_data_full(G_OBJECT(dialog), "brimvale-dialog-done", pending,
                           [](gpointer data) { delete static_cast<FileDialogPathsCallback*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open_message_dialog(GtkWindow* parent, const MessageDialogRequest& request, MessageDialogCallback done) {
    const GtkMessageType type = request.kind == MessageDialogKind::Error     ? GTK_MESSAGE_ERROR
                                : request.kind == MessageDialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                             : GTK_MESSAGE_INFO;
    // GTK has no ready-made set for Yes, No and Cancel, so that box starts bare and gets its
    // buttons below.
    const GtkButtonsType buttons = request.buttons == MessageDialogButtons::Ok         ? GTK_BUTTONS_OK
                                   : request.buttons == MessageDialogButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                   : request.buttons == MessageDialogButtons::YesNo    ? GTK_BUTTONS_YES_NO
                                                                                       : GTK_BUTTONS_NONE;
    // The message goes in as an argument to "%s", so a percent sign in it, as in "50% done", is
    // shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0),
        type, buttons, "%s", request.message.c_str());
    if (request.buttons == MessageDialogButtons::YesNoCancel) {
        // These response ids must be ones the response handler's switch knows; the null ends the
        // argument list.
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_No", GTK_RESPONSE_NO, "_Yes",
                               GTK_RESPONSE_YES, nullptr);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    auto* pending = new PendingMessage{request.buttons, std::move(done)};
    g_object_set_data_full(G_OBJECT(dialog), "brimvale-dialog-done", pending,
                           [](gpointer data) { delete static_cast<PendingMessage*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_dialog_response), pending);
    gtk_widget_show(dialog);
}

}  // namespace brimvale::shell

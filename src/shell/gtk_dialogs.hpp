#pragma once
// The file chooser and the message box over GTK: each shows without blocking
// and calls `done` once, on the UI thread, with what the user chose (nothing
// for a chooser dismissed; a message box closed without a button answers as
// message_dialog_dismissal says). REQUIRES: UI thread.

#include "shell/shell.hpp"

#include <gtk/gtk.h>

namespace brimvale::shell {

// Modal to `parent` when it is not null.
void open_file_dialog(GtkWindow* parent, const FileDialogRequest& request, FileDialogPathsCallback done);
void open_message_dialog(GtkWindow* parent, const MessageDialogRequest& request, MessageDialogCallback done);

}  // namespace brimvale::shell

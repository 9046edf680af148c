#pragma once
// The names of the message box's kinds, button sets and answers, as pages
// send and receive them ("info", "OkCancel", "Yes", ...).

#include "shell/shell.hpp"

#include <optional>
#include <string_view>

namespace brimvale::shell {

// "info", "warning", "error"; nothing for another name.
std::optional<MessageDialogKind> message_dialog_kind_named(std::string_view name);
std::string_view message_dialog_kind_name(MessageDialogKind kind);

// "Ok", "OkCancel", "YesNo", "YesNoCancel"; nothing for another name.
std::optional<MessageDialogButtons> message_dialog_buttons_named(std::string_view name);
std::string_view message_dialog_buttons_name(MessageDialogButtons buttons);

// "Ok", "Cancel", "Yes", "No"; nothing for another name.
std::optional<MessageDialogAnswer> message_dialog_answer_named(std::string_view name);
std::string_view message_dialog_answer_name(MessageDialogAnswer answer);

}  // namespace brimvale::shell

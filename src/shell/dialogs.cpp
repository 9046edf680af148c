/*
 * Maps the kinds, button sets and answers of message dialogs to their names and back through
 * constant tables, and holds the rules on which answers a button set offers. Both directions scan
 * the same table, so a name that is recognised prints back unchanged. The single-path file dialog
 * is built on the multi-path one: it narrows the request, then cuts the result down to one path
 * for the caller's callback.
 */
#include "shell/message_dialogs.hpp"

#include <array>
#include <utility>

namespace brimvale::shell {
namespace {

// The match is exact, letter case included: among the button names "OkCancel" is found, while
// "okcancel" gives nothing.
template <typename Enum, std::size_t N>
std::optional<Enum> named(const std::array<std::pair<Enum, std::string_view>, N>& names, std::string_view name) {
    for (const auto& [value, text] : names) {
        if (text == name) return value;
    }
    return std::nullopt;
}

// A value outside the table gets the first entry's name instead of an empty text: an out-of-range
// kind reads "info".
template <typename Enum, std::size_t N>
std::string_view name_of(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
    for (const auto& [entry, text] : names) {
        if (entry == value) return text;
    }
    return names.front().second;
}

constexpr std::array<std::pair<MessageDialogKind, std::string_view>, 3> kKindNames = {{
    {MessageDialogKind::Info, "info"},
    {MessageDialogKind::Warning, "warning"},
    {MessageDialogKind::Error, "error"},
}};

constexpr std::array<std::pair<MessageDialogButtons, std::string_view>, 4> kButtonsNames = {{
    {MessageDialogButtons::Ok, "Ok"},
    {MessageDialogButtons::OkCancel, "OkCancel"},
    {MessageDialogButtons::YesNo, "YesNo"},
    {MessageDialogButtons::YesNoCancel, "YesNoCancel"},
}};

constexpr std::array<std::pair<MessageDialogAnswer, std::string_view>, 4> kAnswerNames = {{
    {MessageDialogAnswer::Ok, "Ok"},
    {MessageDialogAnswer::Cancel, "Cancel"},
    {MessageDialogAnswer::Yes, "Yes"},
    {MessageDialogAnswer::No, "No"},
}};

}  // namespace

void Shell::show_file_dialog(FileDialogRequest request, FileDialogCallback done) {
    // Overrides whatever the caller asked for, because `done` can take one path at most.
    request.multiple = false;
    show_file_dialog_paths(std::move(request), [done = std::move(done)](std::optional<std::vector<std::string>> chosen) {
        if (!done) return;
        // An empty list is reported like no choice at all, which also keeps front() below off an
        // empty vector.
        if (!chosen || chosen->empty()) return done(std::nullopt);
        done(std::move(chosen->front()));
    });
}

// The result must be an answer that message_dialog_offers accepts for the same buttons. YesNo has
// no Cancel, so it gives No; Ok has a single answer to give.
MessageDialogAnswer message_dialog_dismissal(MessageDialogButtons buttons) {
    switch (buttons) {
        case MessageDialogButtons::Ok: return MessageDialogAnswer::Ok;
        case MessageDialogButtons::YesNo: return MessageDialogAnswer::No;
        case MessageDialogButtons::OkCancel:
        case MessageDialogButtons::YesNoCancel: break;
    }
    return MessageDialogAnswer::Cancel;
}

bool message_dialog_offers(MessageDialogButtons buttons, MessageDialogAnswer answer) {
    switch (buttons) {
        case MessageDialogButtons::Ok: return answer == MessageDialogAnswer::Ok;
        case MessageDialogButtons::OkCancel:
            return answer == MessageDialogAnswer::Ok || answer == MessageDialogAnswer::Cancel;
        case MessageDialogButtons::YesNo: return answer == MessageDialogAnswer::Yes || answer == MessageDialogAnswer::No;
        // Leaving out Ok leaves Yes, No and Cancel. An answer added to the enum would be offered
        // here too unless this test changes.
        case MessageDialogButtons::YesNoCancel: return answer != MessageDialogAnswer::Ok;
    }
    return false;
}

std::optional<MessageDialogKind> message_dialog_kind_named(std::string_view name) { return named(kKindNames, name); }
std::string_view message_dialog_kind_name(MessageDialogKind kind) { return name_of(kKindNames, kind); }

std::optional<MessageDialogButtons> message_dialog_buttons_named(std::string_view name) {
    return named(kButtonsNames, name);
}
std::string_view message_dialog_buttons_name(MessageDialogButtons buttons) { return name_of(kButtonsNames, buttons); }

std::optional<MessageDialogAnswer> message_dialog_answer_named(std::string_view name) {
    return named(kAnswerNames, name);
}
std::string_view message_dialog_answer_name(MessageDialogAnswer answer) { return name_of(kAnswerNames, answer); }

}  // namespace brimvale::shell

#pragma once
// Putting a text on the system clipboard for the user (tray actions, the LLM
// improvements): one attempt, the outcome only logged. The X11 clipboard
// needs no open and close around the write; the platform's clipboard
// service owns the selection.
// Log target `brimvale_lib::desktop::clipboard`.

#include "platform/clipboard.hpp"

#include <string_view>

namespace brimvale::engine {

// Replaces the clipboard's content with `text` kept to printable characters,
// line feeds and tabs (text::printable_text, the rule the
// `insert_text` command types by), visible to clipboard managers. Logs "Copied text to clipboard (<n> chars)" or warns "Failed to
// set clipboard text: <why>"; never the text itself. No retry.
void copy_to_clipboard(platform::Clipboard& clipboard, std::string_view text);
// The same on the platform's clipboard.
void copy_to_clipboard(std::string_view text);

}  // namespace brimvale::engine

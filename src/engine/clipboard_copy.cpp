#include "engine/clipboard_copy.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace brimvale::engine {
namespace {
constexpr auto kLogTarget = "brimvale_lib::desktop::clipboard";
}

void copy_to_clipboard(platform::Clipboard& clipboard, std::string_view text) {
    // Kept as insert_text keeps what it types: no control bytes, no
    // bidirectional overrides that would reorder the text where it is pasted.
    const std::string printable = text::printable_text(text);
    if (auto written = clipboard.set_text(printable, false); !written) {
        log::warn(kLogTarget, "Failed to set clipboard text: {}", written.error());
        return;
    }
    log::info(kLogTarget, "Copied text to clipboard ({} chars)", text::char_count(printable));
}

void copy_to_clipboard(std::string_view text) { copy_to_clipboard(*platform::current_platform().clipboard, text); }

}  // namespace brimvale::engine

#include "text/strip_ansi.hpp"

namespace brimvale::text {
namespace {
constexpr char kEscape = '\x1b';
constexpr char kControlSequenceIntroducer = '[';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != kEscape) {
            out.push_back(text[i++]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == kControlSequenceIntroducer) {
            i += 2;
            while (i < text.size() && !is_ascii_letter(text[i])) ++i;
            if (i < text.size()) ++i;  // the final letter
            continue;
        }
        ++i;  // a lone ESC: the next character is examined on its own
    }
    return out;
}

}  // namespace brimvale::text

#pragma once
// Terminal colour sequences in log text.

#include <string>
#include <string_view>

namespace brimvale::text {

// `text` without terminal escape sequences: ESC "[" and everything after it up
// to and including the first ASCII letter is removed (a sequence that never
// ends runs to the end of the text); any other ESC is removed alone, keeping
// the character after it.
std::string strip_ansi(std::string_view text);

}  // namespace brimvale::text

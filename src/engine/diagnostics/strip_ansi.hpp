#pragma once
// Terminal colour sequences in log text.

#include <string>
#include <string_view>

namespace brimvale::engine::diagnostics {

// `text` with every sequence ESC "[" ... up to and including the first ASCII
// letter removed (a sequence that never ends runs to the end of the text).
// An ESC not followed by "[" is kept.
std::string strip_ansi(std::string_view text);

}  // namespace brimvale::engine::diagnostics

#pragma once
// UTF-8 well-formedness, as the reads of text files and environment values
// require ("stream did not contain valid UTF-8").

#include <string_view>

namespace brimvale::utf8 {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogate code points, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// The error text of a read whose bytes are not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace brimvale::utf8

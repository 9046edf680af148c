#pragma once
// Texts that leave the machine in error reports: quoted user content and the
// user's folder names are redacted, and every text is capped in length.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimvale::reporting {

// `text` cut to its first `limit` characters (Unicode scalar values) plus
// "…" when it is longer; unchanged otherwise.
std::string truncate_chars(std::string_view text, std::size_t limit);

// Three passes: (1) a quoted part ("…", `…`, «…») stays only when its inner
// text is 1 to 120 bytes without white space, otherwise the whole part,
// marks included, becomes "[redacted]" (an unclosed mark redacts to the end);
// (2) the folder name after "\Users\", "/Users/" or "/home/" (ASCII letters
// matched in any case) becomes "[user]"; (3) `truncate_chars` with `limit`.
std::string redact_report_text(std::string_view text, std::size_t limit);

}  // namespace brimvale::reporting

#pragma once
// Unicode helpers shared by the text steps of the dictation pipeline: UTF-8
// decoding, the White_Space / Alphabetic / Numeric properties, full case
// mappings and word splitting. Cyrillic matters here (Russian filler lists,
// capitalisation), so nothing below is ASCII-only unless its name says so.
//
// Malformed UTF-8 never fails: each byte that does not start a valid sequence
// counts as one character of its own and is copied through unchanged.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::text {

// One character of a UTF-8 string: its code point and where its bytes lie.
// `valid` is false for a stray byte, whose `value` is U+FFFD.
struct Char {
    char32_t value = 0;
    std::size_t offset = 0;  // bytes from the start of the string
    std::size_t length = 0;  // bytes of this character (1 to 4)
    bool valid = true;
};

std::vector<Char> decode(std::string_view text);

// Appends the UTF-8 form of `cp` (U+FFFD for a value that is no scalar value).
void append_utf8(std::string& out, char32_t cp);

// The first `count` characters of `bytes`, each stray byte replaced by
// U+FFFD (how a tool's error output is quoted in a message).
std::string first_chars_lossy(std::string_view bytes, std::size_t count);

// `text` keeping only printable characters, line feeds and tabs, as every
// recognised or rewritten text is kept: a CR, or a CR LF pair, becomes one
// line feed; the other C0 controls, DEL and the C1 controls go, and so do the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066
// to U+2069), which would reorder what is shown; a stray byte becomes U+FFFD.
std::string printable_text(std::string_view text);

// Number of characters (Unicode scalar values; a stray byte counts as one).
std::size_t char_count(std::string_view text);

// The Unicode White_Space property: tab to carriage return, space, U+0085,
// no-break spaces, the U+2000 block spaces, line and paragraph separators,
// U+205F and the ideographic space.
bool is_white_space(char32_t cp);

// The Unicode Alphabetic property: letters, letter numbers and the combining
// marks that letters of many scripts are written with.
bool is_alphabetic(char32_t cp);

// The Unicode Numeric property: decimal digits, letter numbers, other numbers.
bool is_numeric(char32_t cp);

// Full lower-case mapping of a whole text (one character may become several).
std::string to_lower(std::string_view text);

// Appends the full lower-case / upper-case mapping of one character.
void append_lower(std::string& out, const Char& ch, std::string_view source);
void append_upper(std::string& out, const Char& ch, std::string_view source);

// The maximal runs of non-White_Space characters, in order.
std::vector<std::string_view> split_words(std::string_view text);
// The same words as owned strings, for results that outlive `text`.
std::vector<std::string> split_words_owned(std::string_view text);

// `text` without leading and trailing White_Space.
std::string_view trim(std::string_view text);

// True when both texts are equal after mapping ASCII letters to lower case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// `text` with the ASCII letters A to Z mapped to lower case; every other byte
// is kept.
std::string to_lower_ascii(std::string_view text);

// The text in the debugging notation of log lines: double quotes around it,
// backslash, quote, tab, line feed, carriage return and other control
// characters escaped (control characters as \u{hex}).
std::string debug_quoted(std::string_view text);

// Joins texts with single spaces.
std::string join_with_spaces(const std::vector<std::string>& parts);

}  // namespace brimvale::text

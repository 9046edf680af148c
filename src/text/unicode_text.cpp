/*
 * Decodes UTF-8 into code points with their byte spans, and builds classification, case mapping,
 * cleaning, splitting and quoting on that. decode is the common first step; helpers that keep a
 * character copy its bytes back out of the source through its span, so a Char is only meaningful
 * with the string it was decoded from. utf8proc supplies categories and one-to-one case mappings,
 * and a small table adds longer upper-case forms. The ASCII-only helpers skip decoding and work
 * byte by byte. No mutable state is kept between calls.
 */
#include "text/unicode_text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace brimvale::text {
namespace {

constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char32_t kCapitalIWithDotAbove = 0x0130;

// Unconditional entries of the Unicode special casing table whose upper-case
// form is longer than one character. utf8proc only knows the one-character
// (simple) mappings, which leave these letters unchanged.
struct MultiUpper {
    char32_t from;
    std::array<char32_t, 3> to;  // unused tail entries are 0
};
// append_upper scans this from the top and stops at the first match, so the order is free but each
// `from` should appear once. The unused zeros must stay at zero, because that value is what the
// loop skips.
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053, 0}},          // ß -> SS
    {0x0149, {0x02BC, 0x004E, 0}},          // ŉ
    {0x01F0, {0x004A, 0x030C, 0}},          // ǰ
    {0x0390, {0x0399, 0x0308, 0x0301}},     // ΐ
    {0x03B0, {0x03A5, 0x0308, 0x0301}},     // ΰ
    {0x0587, {0x0535, 0x0552, 0}},          // և
    {0x1E96, {0x0048, 0x0331, 0}},          // ẖ
    {0x1E97, {0x0054, 0x0308, 0}},          // ẗ
    {0x1E98, {0x0057, 0x030A, 0}},          // ẘ
    {0x1E99, {0x0059, 0x030A, 0}},          // ẙ
    {0x1E9A, {0x0041, 0x02BE, 0}},          // ẚ
    {0xFB00, {0x0046, 0x0046, 0}},          // ﬀ
    {0xFB01, {0x0046, 0x0049, 0}},          // ﬁ
    {0xFB02, {0x0046, 0x004C, 0}},          // ﬂ
    {0xFB03, {0x0046, 0x0046, 0x0049}},     // ﬃ
    {0xFB04, {0x0046, 0x0046, 0x004C}},     // ﬄ
    {0xFB05, {0x0053, 0x0054, 0}},          // ﬅ
    {0xFB06, {0x0053, 0x0054, 0}},          // ﬆ
    {0xFB13, {0x0544, 0x0546, 0}},          // ﬓ
    {0xFB14, {0x0544, 0x0535, 0}},          // ﬔ
    {0xFB15, {0x0544, 0x053B, 0}},          // ﬕ
    {0xFB16, {0x054E, 0x0546, 0}},          // ﬖ
    {0xFB17, {0x0544, 0x053D, 0}},          // ﬗ
};

utf8proc_category_t category(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// `source` must be the very text `ch` was decoded from, since the offset is applied to it
// directly. Used for stray bytes, whose `value` no longer tells which byte was there.
void append_source_bytes(std::string& out, const Char& ch, std::string_view source) {
    out.append(source.substr(ch.offset, ch.length));
}

}  // namespace

// The spans cover the text without gaps or overlaps, in order, which is what lets callers cut
// substrings from offsets. Each character takes at least one byte, so the reserved size is always
// enough. Example: "a", 0xFF, "b" gives offsets 0, 1 and 2, the middle one not valid.
std::vector<Char> decode(std::string_view text) {
    std::vector<Char> chars;
    chars.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        // Advancing by a single byte after a failure guarantees the loop ends and resumes at the
        // next possible start. A three-byte sequence cut after two bytes therefore yields two
        // stray characters.
        if (n <= 0 || cp < 0) {
            chars.push_back({kReplacementChar, pos, 1, false});
            pos += 1;
            continue;
        }
        chars.push_back({static_cast<char32_t>(cp), pos, static_cast<std::size_t>(n), true});
        pos += static_cast<std::size_t>(n);
    }
    return chars;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF are replaced before encoding, so the result always fits
    // the four-byte buffer.
    if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp))) cp = kReplacementChar;
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto chars = decode(text);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const Char& ch = chars[i];
        const char32_t cp = ch.value;
        if (!ch.valid) {
            append_utf8(out, kReplacementChar);
        } else if (cp == U'\r') {
            // A CR directly before an LF adds nothing, because the LF writes the line feed on the
            // next turn. "a", CR, CR, LF gives "a" and two line feeds: one for the first CR, one
            // for the pair.
            if (i + 1 == chars.size() || chars[i + 1].value != U'\n') out += '\n';
        } else if (cp == U'\n' || cp == U'\t') {
            out += static_cast<char>(cp);
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
                   (cp >= 0x2066 && cp <= 0x2069)) {
            continue;
        } else {
            out.append(text.substr(ch.offset, ch.length));
        }
    }
    return out;
}

// Counts code points, not what a reader sees as letters: "e" followed by a combining accent counts
// as two.
std::size_t char_count(std::string_view text) { return decode(text).size(); }

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool is_alphabetic(char32_t cp) {
    // Circled Latin letters carry Other_Alphabetic although they are symbols.
    if (cp >= 0x24B6 && cp <= 0x24E9) return true;
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        // Letter numbers such as the Roman numeral U+2160 are accepted here and in is_numeric, so
        // the two tests do not exclude each other.
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
            return true;
        default:
            return false;
    }
}

bool is_numeric(char32_t cp) {
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

void append_lower(std::string& out, const Char& ch, std::string_view source) {
    if (!ch.valid) {
        append_source_bytes(out, ch, source);
        return;
    }
    if (ch.value == kCapitalIWithDotAbove) {
        // İ lowers to i followed by a combining dot above.
        out.push_back('i');
        append_utf8(out, 0x0307);
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch.value))));
}

void append_upper(std::string& out, const Char& ch, std::string_view source) {
    if (!ch.valid) {
        append_source_bytes(out, ch, source);
        return;
    }
    // The table is tried before utf8proc. For ß it appends S and S and skips the zero; the return
    // then keeps the one-to-one mapping below from adding a further character.
    for (const auto& entry : kMultiUpper) {
        if (entry.from != ch.value) continue;
        for (char32_t cp : entry.to) {
            if (cp != 0) append_utf8(out, cp);
        }
        return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(ch.value))));
}

std::string to_lower(std::string_view text) {
    std::string out;
    // Only a starting size: the result can outgrow it, as İ takes two bytes and its lower-case
    // form three.
    out.reserve(text.size());
    for (const auto& ch : decode(text)) append_lower(out, ch, text);
    return out;
}

// The returned views point into `text`, so its storage must outlive them. A stray byte counts as
// part of a word. For " ab c" a word starts at 1 and is cut at the space at 3, giving "ab"; the
// next starts at 4.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for (const auto& ch : decode(text)) {
        const bool space = ch.valid && is_white_space(ch.value);
        if (space && in_word) {
            words.push_back(text.substr(start, ch.offset - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = ch.offset;
            in_word = true;
        }
    }
    // A word that runs to the end of the text has no closing space to push it.
    if (in_word) words.push_back(text.substr(start));
    return words;
}

std::string_view trim(std::string_view text) {
    const auto chars = decode(text);
    std::size_t first = 0;
    while (first < chars.size() && chars[first].valid && is_white_space(chars[first].value)) ++first;
    // Empty or all-space text ends here. Past this point chars[first] is not a space, so at least
    // one character remains and `last - 1` below is a valid index.
    if (first == chars.size()) return {};
    std::size_t last = chars.size();
    while (last > first && chars[last - 1].valid && is_white_space(chars[last - 1].value)) --last;
    // Character indexes are turned back into byte offsets here. For "  hi " `first` is 2 and
    // `last` is 4, so bytes 2 up to 4 are returned, as a view into `text`.
    const std::size_t begin = chars[first].offset;
    const std::size_t end = chars[last - 1].offset + chars[last - 1].length;
    return text.substr(begin, end - begin);
}

namespace {
// Works on single bytes of UTF-8 without harm to longer characters, because all their bytes lie
// outside the ASCII range.
char lower_ascii_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // ASCII lowering never changes a length, so texts of different size cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
    }
    return true;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii_char(c);
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const auto& ch : decode(text)) {
        if (!ch.valid) {
            append_utf8(out, kReplacementChar);
            continue;
        }
        switch (ch.value) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            default:
                if (category(ch.value) == UTF8PROC_CATEGORY_CC) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.value));
                } else {
                    out.append(text.substr(ch.offset, ch.length));
                }
        }
    }
    out += '"';
    return out;
}

std::string join_with_spaces(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator depends on position, not content, so an empty part still gets its space:
        // "a", "" and "b" join with two spaces between the letters.
        if (i > 0) out += ' ';
        out += parts[i];
    }
    return out;
}

std::vector<std::string> split_words_owned(std::string_view text) {
    std::vector<std::string> out;
    for (auto w : split_words(text)) out.emplace_back(w);
    return out;
}

std::string first_chars_lossy(std::string_view bytes, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    for (const auto& ch : decode(bytes)) {
        // Tested before anything is appended, so a count of 0 gives an empty string; with 2, "abc"
        // stops at the third character and gives "ab".
        if (taken++ == count) break;
        if (ch.valid) {
            out.append(bytes.substr(ch.offset, ch.length));
        } else {
            append_utf8(out, U'\uFFFD');
        }
    }
    return out;
}

}  // namespace brimvale::text

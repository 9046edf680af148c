/*
 * Redacts and shortens report texts in a chain of passes, each building a new string from the
 * output of the one before. The passes step through the text with `decode`, so multi-byte
 * characters are not split, and bytes that are not valid UTF-8 are carried along instead of
 * stopping the scan. Nothing is shared between calls.
 */
#include "reporting/report_text.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace brimvale::reporting {
namespace {

constexpr std::size_t kMaxQuotedBytes = 120;
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kUser = "[user]";
constexpr std::string_view kEllipsis = "\u2026";

// One decoded character: its code point and its byte length. Invalid bytes
// decode as themselves, one byte long, so nothing is ever lost.
struct Decoded {
    char32_t cp;
    std::size_t len;
};

// Needs i < s.size(). The length is at least 1, so loops that add it always advance. The bytes E2
// 80 A6 give (2 << 12) | (0 << 6) | 0x26 = 0x2026, length 3; with the last byte missing, E2 is
// returned alone with length 1.
Decoded decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto bits = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0 && cont(1)) return {(char32_t(b & 0x1F) << 6) | bits(1), 2};
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) return {(char32_t(b & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        return {(char32_t(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    }
    return {b, 1};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Nothing means that the character opens no quote; a lone closing U+00BB is therefore ordinary
// text.
std::optional<char32_t> closing_mark(char32_t open) {
    switch (open) {
        case U'"': return U'"';
        case U'`': return U'`';
        case U'\u00AB': return U'\u00BB';
        default: return std::nullopt;
    }
}

std::string redact_quotes(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded open = decode(text, i);
        const auto close = closing_mark(open.cp);
        if (!close) {
            out.append(text.substr(i, open.len));
            i += open.len;
            continue;
        }
        const std::size_t inner_start = i + open.len;
        std::size_t j = inner_start;
        // Only the matching mark ends the part; other marks inside are plain content, so a
        // backtick between double quotes opens nothing.
        bool has_space = false;
        bool closed = false;
        while (j < text.size()) {
            const Decoded d = decode(text, j);
            if (d.cp == *close) {
                closed = true;
                break;
            }
            if (is_white_space(d.cp)) has_space = true;
            j += d.len;
        }
        if (!closed) {
            out += kRedacted;
            break;
        }
        const std::size_t inner_bytes = j - inner_start;
        // Measured rather than assumed: U+00BB takes two bytes in UTF-8, but a bare BB byte
        // decodes to the same mark with length 1.
        const std::size_t close_len = decode(text, j).len;
        if (inner_bytes >= 1 && inner_bytes <= kMaxQuotedBytes && !has_space) {
            out.append(text.substr(i, j + close_len - i));
        } else {
            out += kRedacted;
        }
        i = j + close_len;
    }
    return out;
}

// Folds only A to Z, independent of the locale; bytes of other characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Copies the text up to and including each marker, then puts the placeholder in place of the name:
// "/home/ann/x" becomes "/home/[user]/x".
std::string redact_user_folders(std::string_view text) {
    constexpr std::array<std::string_view, 3> kMarkers = {"\\Users\\", "/Users/", "/home/"};
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        // The earliest match; on a tie the marker listed first.
        std::size_t found = std::string_view::npos;
        std::size_t marker_len = 0;
        for (std::size_t k = pos; k < text.size() && found == std::string_view::npos; ++k) {
            for (auto marker : kMarkers) {
                if (k + marker.size() <= text.size() && ascii_iequal(text.substr(k, marker.size()), marker)) {
                    found = k;
                    marker_len = marker.size();
                    break;
                }
            }
        }
        if (found == std::string_view::npos) break;
        const std::size_t run_start = found + marker_len;
        // Taken from the text, not from the marker table, so the original letter case survives.
        out.append(text.substr(pos, run_start - pos));
        std::size_t run_end = run_start;
        while (run_end < text.size()) {
            const Decoded d = decode(text, run_end);
            if (is_white_space(d.cp) || d.cp == U'/' || d.cp == U'\\') break;
            run_end += d.len;
        }
        // An empty name, as in "/home//x", gets no placeholder.
        if (run_end > run_start) out += kUser;
        // Rests on the separator, which may itself begin the next marker: in "/home/ann/Users/bob"
        // both names are replaced.
        pos = run_end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); i += decode(text, i).len) {
        // Notes where the first surplus character starts. With limit 3, "abcd" sets cut to 3 and
        // yields "abc" plus the ellipsis, so a shortened text has limit + 1 characters.
        if (chars == limit) cut = i;
        ++chars;
    }
    if (chars <= limit) return std::string(text);
    std::string out(text.substr(0, cut));
    out += kEllipsis;
    return out;
}

std::string redact_report_text(std::string_view text, std::size_t limit) {
    // The cut comes last, so a quote whose closing mark lies beyond the limit is still judged
    // whole, and the limit counts the placeholders too.
    return truncate_chars(redact_user_folders(redact_quotes(text)), limit);
}

}  // namespace brimvale::reporting

/*
 * Converts between UTF-8 and code points, and supplies the method names, clock readings and stop
 * counter that insertions share. Lengths and Backspace counts go through to_code_points, so they
 * use the same unit as the typed position of a stopped insertion. The stop functions forward to
 * the counter inside the shared insertion lock.
 */
#include "text_insertion/insertion_types.hpp"

#include "text_insertion/insertion_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace brimvale::text_insertion {

InsertMethod parse_insert_method(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string lower(text);
    // std::tolower is undefined for negative values other than EOF, so the lambda takes unsigned
    // char: bytes from 0x80 up are negative where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "unicode") return InsertMethod::Unicode;
    if (lower == "clipboard") return InsertMethod::Clipboard;
    if (lower == "keyboard") return InsertMethod::Keyboard;
    return InsertMethod::Auto;
}

std::string_view method_log_name(InsertMethod method) {
    switch (method) {
        case InsertMethod::Unicode: return "Unicode";
        case InsertMethod::Clipboard: return "Clipboard";
        case InsertMethod::Keyboard: return "Keyboard";
        case InsertMethod::Auto: break;
    }
    return "Auto";
}

std::string_view method_used_name(InsertMethod method) {
    switch (method) {
        case InsertMethod::Unicode: return "unicode";
        case InsertMethod::Clipboard: return "clipboard";
        case InsertMethod::Keyboard: return "keyboard";
        case InsertMethod::Auto: break;
    }
    return "none";
}

nlohmann::json InsertionOutcome::to_json() const {
    return {{"method_used", method_used}, {"chars_inserted", chars_inserted}, {"duration_ms", duration_ms}};
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more: C3 A9
// becomes (0x03 << 6) | 0x29 = U+00E9.
std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) { len = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
        // len stays 0 for a byte that cannot start a character. The size test stops a sequence cut
        // off at the end of the text from being read past it.
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        // Only one byte is skipped, so the bytes after it are tried afresh: E2 82 41 gives U+FFFD,
        // U+FFFD and "A", and the valid letter survives.
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::size_t code_point_count(std::string_view utf8) { return to_code_points(utf8).size(); }

std::size_t backspace_units(std::string_view utf8) { return code_point_count(utf8); }

// The inverse of the decoding above, choosing the length by value: U+20AC lies below 0x10000 and
// becomes E2 82 AC. Bytes that were malformed on the way in come back as an encoded U+FFFD.
std::string to_utf8(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Bumps an atomic and draws no ticket, so it returns at once even while a typing insertion holds
// the lock.
void stop_running_typing() { insertion_lock().stop_running_typing(); }
std::uint64_t typing_stop_generation() { return insertion_lock().typing_stop_generation(); }

std::string hex_window(WindowId window) { return fmt::format("0x{:X}", window); }

std::chrono::steady_clock::time_point MachineInsertionClock::now() { return std::chrono::steady_clock::now(); }

// Wall-clock time, which moves when the system time is adjusted; the tracker ages its segments by
// it, while elapsed_ms uses the steady now().
double MachineInsertionClock::unix_time_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const double secs = std::chrono::duration<double>(d).count();
    return secs > 0 ? secs : 0.0;
}

void MachineInsertionClock::sleep(std::chrono::milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::uint64_t elapsed_ms(InsertionClock& clock, std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    // Fractions are cut off, so 1.9 ms gives 1. A negative difference must become 0 before the
    // cast, which would otherwise wrap it to a huge unsigned number.
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

}  // namespace brimvale::text_insertion

/*
 * Turns a log record into its printed text: a fixed-width prefix of time, level and tag, then the
 * message. format_log_line drives the rest: it derives the tag from the target, picks colours,
 * lays out the body and joins the parts. In colour mode a single-line message goes through
 * wrap_log_message, which has each line split into words, broken at the cheapest places and
 * rejoined with an indent. Without colour nothing is wrapped, and escape sequences are stripped at
 * the end. No state is kept between calls; everything comes from the arguments and the constant
 * tables.
 */
#include "log/log_format.hpp"

#include "text/strip_ansi.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace brimvale::logging {

using log::Level;

namespace {

constexpr std::string_view kFrameColour = "\x1b[2m";
constexpr std::string_view kEmptyTagColour = "\x1b[36m";
constexpr std::string_view kTagColours[8] = {"\x1b[36m", "\x1b[32m", "\x1b[33m", "\x1b[34m",
                                             "\x1b[35m", "\x1b[96m", "\x1b[92m", "\x1b[93m"};
// The two widths must agree with kMessageColumn: "[HH:MM:SS]" takes 10 columns, the level with
// brackets 7, the tag with brackets 10, and three separating spaces make 30. Changing one alone
// misaligns continuation lines.
constexpr std::size_t kTagWidth = 8;
constexpr std::size_t kLevelWidth = 5;
// Below this many columns for the message, wrapping would only make it worse.
constexpr std::size_t kMinWrapWidth = 20;

// Optimal-fit penalties.
constexpr double kLinePenalty = 1000;
// Charged per column over the target, so even one column too many (2500) costs more than the flat
// charge for a further line (1000).
constexpr double kOverflowPenalty = 2500;
// A last line made of a single fragment narrower than a quarter of its target pays the small extra
// below; for a target of 60 that means under 15 columns.
constexpr double kShortLastLineFraction = 4;
constexpr double kShortLastLinePenalty = 25;

struct TagEntry {
    std::string_view segment;
    std::string_view tag;
};
// Matched exactly and with case against the last segment of a target. Several segments may share
// one tag, so "router" and "engine" both print as ENGINE.
constexpr TagEntry kTags[] = {
    {"tray", "TRAY"},         {"engine", "ENGINE"},       {"router", "ENGINE"},      {"models", "MODELS"},
    {"catalog", "MODELS"},    {"registry", "MODELS"},     {"download", "MODELS"},    {"constants", "CONST"},
    {"audio", "AUDIO"},       {"capture", "AUDIO"},       {"resampler", "AUDIO"},    {"level_meter", "AUDIO"},
    {"whisper", "WHISPER"},   {"inference", "WHISPER"},   {"model_loader", "WHISPER"}, {"error", "ERROR"},
    {"window_utils", "WINDOW"}, {"hotkeys", "HOTKEYS"},   {"commands", "CMD"},       {"settings_cache", "SETTINGS"},
    {"brimvale_lib", "APP"},
};

std::string_view builtin_level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[1;31m";
        case Level::Warn: return "\x1b[1;33m";
        case Level::Info: return "\x1b[1;32m";
        case Level::Debug: return "\x1b[2;36m";
        case Level::Trace: return "\x1b[2m";
    }
    // Reached only by a value outside the enumerators; the level is then printed uncoloured.
    return "";
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// True for ASCII bytes too; only continuation bytes (10xxxxxx) fail, so counting the bytes that
// pass counts characters.
bool is_utf8_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

// Display width in characters, escape sequences not counted.
std::size_t visible_width(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            // Skips to the letter that ends the sequence. A sequence that never ends swallows the
            // rest of the text, which then adds no width.
            i += 2;
            while (i < s.size() && !is_ascii_letter(s[i])) ++i;
            if (i < s.size()) ++i;
            continue;
        }
        if (is_utf8_lead(static_cast<unsigned char>(s[i]))) ++n;
        ++i;
    }
    return n;
}

struct Fragment {
    std::string text;        // the word
    std::size_t width;       // its visible width
    std::size_t whitespace;  // spaces after it
};

// Splits a word longer than `limit` characters into pieces of `limit`.
void push_word(std::vector<Fragment>& out, std::string_view word, std::size_t spaces, std::size_t limit) {
    const std::size_t width = visible_width(word);
    if (width <= limit) {
        out.push_back({std::string(word), width, spaces});
        return;
    }
    std::size_t start = 0;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (!is_utf8_lead(static_cast<unsigned char>(word[i]))) continue;
        if (chars == limit) {
            out.push_back({std::string(word.substr(start, i - start)), chars, 0});
            start = i;
            chars = 0;
        }
        ++chars;
    }
    out.push_back({std::string(word.substr(start)), chars, 0});
    out.back().whitespace = spaces;
}

// Runs of spaces are kept as counts, so the original spacing survives inside a line: "  ab c"
// gives an empty word with 2 spaces, "ab" with 1 and "c" with 0. An empty line gives no words.
std::vector<Fragment> split_words(std::string_view line, std::size_t limit) {
    std::vector<Fragment> words;
    std::size_t i = 0;
    // Leading spaces belong to an empty first word.
    std::size_t lead = 0;
    while (i < line.size() && line[i] == ' ') ++i, ++lead;
    if (lead > 0) words.push_back({"", 0, lead});
    while (i < line.size()) {
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        const std::string_view word = line.substr(start, i - start);
        std::size_t spaces = 0;
        while (i < line.size() && line[i] == ' ') ++i, ++spaces;
        push_word(words, word, spaces, limit);
    }
    return words;
}

// Least-raggedness line breaking over `words`; first line `first` wide, the
// others `rest` wide. Returns the start index of each line.
std::vector<std::size_t> optimal_breaks(const std::vector<Fragment>& words, double first, double rest) {
    const std::size_t n = words.size();
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + double(words[k].width + words[k].whitespace);

    std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
    std::vector<std::size_t> from(n + 1, 0);
    best[0] = 0;
    for (std::size_t j = 1; j <= n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            const double target = std::max(i == 0 ? first : rest, 1.0);
            // Prefix sums give the width of words i to j-1 directly. Spaces after the line's last
            // word are not counted, because wrap_line does not print them.
            const double width = prefix[j] - prefix[i] - double(words[j - 1].whitespace);
            double cost = best[i] + kLinePenalty;
            if (width > target) {
                cost += (width - target) * kOverflowPenalty;
            } else if (j < n) {
                // Squaring the gap favours even lines: two gaps of 10 cost 200, while gaps of 0
                // and 20 cost 400. The final line is exempt, so it may end early for free.
                const double gap = target - width;
                cost += gap * gap;
            } else if (i + 1 == j && width < target / kShortLastLineFraction) {
                cost += kShortLastLinePenalty;
            }
            if (cost < best[j]) {
                best[j] = cost;
                from[j] = i;
            }
        }
    }
    std::vector<std::size_t> starts;
    // Follows the line starts back from the end; they come out last line first, hence the
    // reversal.
    for (std::size_t pos = n; pos > 0; pos = from[pos]) starts.push_back(from[pos]);
    std::reverse(starts.begin(), starts.end());
    return starts;
}

std::string wrap_line(std::string_view line, std::size_t available) {
    // The indent is taken out of the continuation width: with 90 available, the first line may
    // hold 90 characters and later ones 60. Words are split at the smaller limit, since any of
    // them may land on a continuation line.
    const std::size_t rest = available > kMessageColumn ? available - kMessageColumn : 0;
    const std::vector<Fragment> words = split_words(line, std::max<std::size_t>(rest, 1));
    if (words.empty()) return std::string(line);
    const std::vector<std::size_t> starts = optimal_breaks(words, double(available), double(rest));
    const std::string indent(kMessageColumn, ' ');
    std::string out;
    for (std::size_t l = 0; l < starts.size(); ++l) {
        const std::size_t begin = starts[l];
        const std::size_t end = l + 1 < starts.size() ? starts[l + 1] : words.size();
        if (l > 0) out += '\n' + indent;
        for (std::size_t k = begin; k < end; ++k) {
            out += words[k].text;
            if (k + 1 < end) out.append(words[k].whitespace, ' ');
        }
    }
    return out;
}

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t chars = visible_width(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace

// The names are also the keys looked up in LogColorConfig::level_colors, and the longest ones fill
// kLevelWidth exactly.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

// The webview prefix is tested before the target is split, so whatever follows it is ignored.
// Otherwise "brimvale_lib::engine::audio::capture" is cut to "capture" and gives AUDIO. A target
// ending in "::" gives an empty tag.
std::string log_tag_for_target(std::string_view target) {
    if (target.starts_with("webview:")) return "WEBVIEW";
    const auto cut = target.rfind("::");
    const std::string_view segment = cut == std::string_view::npos ? target : target.substr(cut + 2);
    for (const auto& entry : kTags) {
        if (entry.segment == segment) return std::string(entry.tag);
    }
    return std::string(segment);
}

std::string wrap_log_message(std::string_view message, int width) {
    // Compared as signed numbers first, so a narrow or negative width gives 0 instead of wrapping
    // round to a huge unsigned value. A width of 120 leaves 90; 49 leaves 19, too few to wrap.
    const std::size_t available = width >= int(kMessageColumn) ? std::size_t(width) - kMessageColumn : 0;
    if (available < kMinWrapWidth) return std::string(message);
    // This counts bytes, so non-ASCII text may go on to wrap_line although it fits; a single line
    // is the cheapest layout there, so it still gets no break.
    if (text::strip_ansi(message).size() <= available) return std::string(message);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto nl = message.find('\n', start);
        out += wrap_line(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
                         available);
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            const LogColorConfig& colors, const TerminalState& terminal, std::string_view time_hms) {
    const bool colour = terminal.colour;
    // With colour off these stay empty, so the same appends below build a plain prefix.
    const std::string_view frame = colour ? kFrameColour : "";
    const std::string_view reset = colour ? std::string_view(colors.reset) : "";

    const std::string_view name = level_name(level);
    std::string_view level_colour;
    if (colour) {
        auto it = colors.level_colors.find(std::string(name));
        level_colour = it != colors.level_colors.end() ? std::string_view(it->second) : builtin_level_colour(level);
    }

    const std::string tag = log_tag_for_target(target);
    std::string_view tag_colour;
    if (colour) {
        unsigned sum = 0;
        // The same tag gets the same colour on each line: "CMD" sums to 67 + 77 + 68 = 212, and
        // 212 % 8 picks entry 4.
        for (unsigned char c : tag) sum = (sum + c) % 256;
        tag_colour = tag.empty() ? kEmptyTagColour : kTagColours[sum % 8];
    }
    std::string_view printed_tag = tag;
    // Cuts only where a character begins, so "log_format" prints as "log_form". If byte 8 lies
    // inside a character, the tag is printed whole.
    if (tag.size() > kTagWidth && is_utf8_lead(static_cast<unsigned char>(tag[kTagWidth]))) {
        printed_tag = std::string_view(tag).substr(0, kTagWidth);
    }

    std::string body;
    if (message.find('\n') != std::string_view::npos) {
        // A message with its own line breaks keeps them: each following line is indented to the
        // message column and none is wrapped, even in colour mode.
        const std::string indent = "\n" + std::string(kMessageColumn, ' ');
        for (char c : message) {
            if (c == '\n') {
                body += indent;
            } else {
                body += c;
            }
        }
    } else if (colour) {
        body = wrap_log_message(message, terminal.width);
    } else {
        body = std::string(message);
    }

    std::string line;
    line.reserve(body.size() + 80);
    // Each coloured part is closed by a reset before the next begins; otherwise the dim frame
    // style would carry over into the time, level and tag.
    line += frame, line += '[', line += reset, line += time_hms;
    line += frame, line += "] [", line += reset;
    line += level_colour, line += pad(name, kLevelWidth), line += reset;
    line += frame, line += "] [", line += reset;
    line += tag_colour, line += pad(printed_tag, kTagWidth), line += reset;
    line += frame, line += ']', line += reset;
    line += ' ';
    line += body;
    return colour ? line : text::strip_ansi(line);
}

}  // namespace brimvale::logging

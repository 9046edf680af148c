/*
 * Reads a tokenizer.json into a CtcTokenizer and turns token ids back into text. Loading passes
 * the file's text to the parser, which fills two parallel tables indexed by token id, first from
 * the vocabulary and then from the added tokens. It also rejects pre-tokenizer patterns that do
 * not compile and takes the spacing rules from the decoder section. decode_ids changes nothing in
 * the tokenizer; it applies those tables and rules to a list of ids.
 */
#include "engine/parakeet/ctc_tokenizer.hpp"

#include "json_limits.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oniguruma.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace brimvale::engine::parakeet {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kWordBoundary = "\u2581";
// Upper bound on ids (1,048,576). set_piece sizes its tables by the id, so without it one huge id
// in the file could exhaust memory.
constexpr std::size_t kMaxTokens = 1u << 20;

// Both tables grow together, so an index valid in one is valid in the other. Id 5 on an empty
// tokenizer makes them 6 long and leaves 0 to 4 as empty, non-special pieces. A second call for
// the same id replaces the first. The caller must have checked the id against kMaxTokens.
void set_piece(CtcTokenizer& t, std::uint64_t id, std::string piece, bool special) {
    if (id >= t.pieces.size()) {
        t.pieces.resize(static_cast<std::size_t>(id) + 1);
        t.special.resize(static_cast<std::size_t>(id) + 1, false);
    }
    t.pieces[static_cast<std::size_t>(id)] = std::move(piece);
    t.special[static_cast<std::size_t>(id)] = special;
}

// Compiles one pre-tokeniser pattern to check that it can be run.
tl::expected<void, std::string> compile_pattern(const std::string& pattern) {
    static std::once_flag init;
    // The library is set up once per process, even when several threads load tokenizers at the
    // same time.
    std::call_once(init, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
    regex_t* regex = nullptr;
    OnigErrorInfo info;
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        return tl::unexpected(fmt::format("invalid pre-tokenizer pattern: {}", reinterpret_cast<char*>(message)));
    }
    // Only the result of compiling matters; decoding ids never uses the pattern.
    onig_free(regex);
    return {};
}

// Every Split pre-tokeniser's regular expression, nested sequences included.
tl::expected<void, std::string> check_pre_tokenizer(const Json& node) {
    // A null pre_tokenizer is accepted as having nothing to check.
    if (!node.is_object()) return {};
    if (node.value("type", "") == "Split" && node.contains("pattern") && node["pattern"].contains("Regex")) {
        if (auto ok = compile_pattern(node["pattern"]["Regex"].get<std::string>()); !ok) return ok;
    }
    if (node.contains("pretokenizers")) {
        for (const Json& child : node["pretokenizers"]) {
            if (auto ok = check_pre_tokenizer(child); !ok) return ok;
        }
    }
    return {};
}

// Children of a Sequence are applied in order to the same tokenizer. Metaspace overwrites
// strip_leading_space, while Strip can only turn it on: a "never" Metaspace followed by a Strip
// with start 1 ends as true, the reverse order as false.
void read_decoder(const Json& node, CtcTokenizer& t) {
    if (!node.is_object()) return;
    const std::string type = node.value("type", "");
    if (type == "Metaspace") {
        // An explicit prepend_scheme wins over add_prefix_space; with neither given, the scheme is
        // "always".
        const std::string scheme = node.value("prepend_scheme", node.value("add_prefix_space", true) ? "always" : "never");
        t.strip_leading_space = scheme != "never";
    } else if (type == "Strip") {
        t.strip_leading_space = t.strip_leading_space || node.value("start", 0) > 0;
    } else if (type == "WordPiece") {
        t.continuation_prefix = node.value("prefix", "##");
    } else if (type == "Sequence" && node.contains("decoders")) {
        for (const Json& child : node["decoders"]) read_decoder(child, t);
    }
}

// "<0xNN>" as its byte, or -1.
int byte_fallback(std::string_view piece) {
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return -1;
    int value = 0;
    for (char c : piece.substr(3, 2)) {
        // Each hex digit shifts the earlier one up by four bits: "<0xE2>" gives 14, then 14 * 16 +
        // 2 = 226.
        value <<= 4;
        if (c >= '0' && c <= '9') value |= c - '0';
        else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
        else return -1;
    }
    return value;
}

}  // namespace

tl::expected<CtcTokenizer, std::string> parse_ctc_tokenizer(std::string_view json_text) {
    Json doc = parse_json_or_discarded(json_text);
    if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(std::string("tokenizer.json is not a JSON object"));
    if (!doc.contains("model") || !doc["model"].is_object() || !doc["model"].contains("vocab")) {
        return tl::unexpected(std::string("tokenizer.json has no model vocabulary"));
    }
    CtcTokenizer t;
    const Json& vocab = doc["model"]["vocab"];
    // The vocabulary comes in two forms: an object mapping each piece to its id, or an array whose
    // entries start with the piece and whose position is the id.
    if (vocab.is_object()) {
        for (const auto& [piece, id] : vocab.items()) {
            if (!id.is_number_unsigned() || id.get<std::uint64_t>() >= kMaxTokens) {
                return tl::unexpected(fmt::format("bad id for token '{}'", piece));
            }
            set_piece(t, id.get<std::uint64_t>(), piece, false);
        }
    } else if (vocab.is_array()) {
        if (vocab.size() >= kMaxTokens) return tl::unexpected(std::string("vocabulary too large"));
        for (std::size_t id = 0; id < vocab.size(); ++id) {
            const Json& entry = vocab[id];
            if (!entry.is_array() || entry.empty() || !entry[0].is_string()) {
                return tl::unexpected(fmt::format("bad vocabulary entry {}", id));
            }
            set_piece(t, id, entry[0].get<std::string>(), false);
        }
    } else {
        return tl::unexpected(std::string("tokenizer.json has no model vocabulary"));
    }
    // Added tokens come after the vocabulary so that their text and special flag win for an id
    // both define. An entry without a usable id or content is skipped, but an id over the limit
    // fails the load.
    if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
        for (const Json& added : doc["added_tokens"]) {
            if (!added.contains("id") || !added["id"].is_number_unsigned() || !added.contains("content")) continue;
            const auto id = added["id"].get<std::uint64_t>();
            if (id >= kMaxTokens) return tl::unexpected(std::string("bad added token id"));
            set_piece(t, id, added["content"].get<std::string>(), added.value("special", false));
        }
    }
    if (doc.contains("pre_tokenizer")) {
        if (auto ok = check_pre_tokenizer(doc["pre_tokenizer"]); !ok) return tl::unexpected(ok.error());
    }
    if (doc.contains("decoder")) read_decoder(doc["decoder"], t);
    return t;
}

tl::expected<CtcTokenizer, std::string> load_ctc_tokenizer(const std::filesystem::path& file) {
    std::error_code ec;
    // Checked before opening, because reading a pipe could block.
    if (!std::filesystem::is_regular_file(file, ec)) {
        return tl::unexpected(fmt::format("cannot read {}: not a regular file", file.string()));
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    // Streaming an empty buffer sets the fail bit, so an empty file is reported here as
    // unreadable.
    if (!in || !(text << in.rdbuf())) return tl::unexpected(fmt::format("cannot read {}", file.string()));
    return parse_ctc_tokenizer(text.str());
}

// With a continuation prefix of "##", the pieces "play", "##ing", "now" become "playing now".
// Without one, word-boundary marks become spaces: "▁he", "llo", "▁you" give " hello you", and the
// leading space goes if the tokenizer strips it.
tl::expected<std::string, std::string> decode_ids(const CtcTokenizer& tokenizer, std::span<const std::uint32_t> ids) {
    std::string text;
    bool first = true;
    for (std::uint32_t id : ids) {
        if (id >= tokenizer.pieces.size()) return tl::unexpected(fmt::format("token id {} is out of vocabulary", id));
        // Skipped before first is cleared, so a leading special token does not put a space before
        // the first word.
        if (tokenizer.special[id]) continue;
        std::string_view piece = tokenizer.pieces[id];
        if (const int byte = byte_fallback(piece); byte >= 0) {
            // The raw byte is appended as it is, since one character may be spread over several
            // ids; a partial id list can therefore end inside a character.
            text.push_back(static_cast<char>(byte));
            first = false;
            continue;
        }
        if (!tokenizer.continuation_prefix.empty()) {
            if (piece.starts_with(tokenizer.continuation_prefix)) {
                piece.remove_prefix(tokenizer.continuation_prefix.size());
            } else if (!first) {
                text += ' ';
            }
            text += piece;
            first = false;
            continue;
        }
        std::string part(piece);
        for (std::size_t pos = part.find(kWordBoundary); pos != std::string::npos; pos = part.find(kWordBoundary, pos + 1)) {
            part.replace(pos, kWordBoundary.size(), " ");
        }
        text += part;
        first = false;
    }
    // Done once on the finished text, so that spaces between words stay.
    if (tokenizer.strip_leading_space && text.starts_with(' ')) text.erase(0, 1);
    return text;
}

}  // namespace brimvale::engine::parakeet

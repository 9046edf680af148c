#pragma once
// The CTC model's vocabulary from its tokenizer.json: the pieces by id
// (model.vocab as an object of piece to id, or a Unigram list of [piece,
// score]), the added tokens with their special flag, and the decoder's rules
// for turning ids back into text ("▁" as a space, byte-fallback pieces
// "<0xNN>" as bytes, "##" word-piece continuations, and the leading space the
// word-boundary decoders strip). The pre-tokeniser's regular expressions are
// compiled with Oniguruma when the file is loaded, so a file with a pattern
// the tokenizer could not run is refused.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::parakeet {

struct CtcTokenizer {
    std::vector<std::string> pieces;  // by id
    std::vector<bool> special;        // by id
    bool strip_leading_space = false;
    std::string continuation_prefix;  // "##" for word-piece vocabularies, else empty
};

// Parses the JSON text; the error is a readable reason.
tl::expected<CtcTokenizer, std::string> parse_ctc_tokenizer(std::string_view json_text);
tl::expected<CtcTokenizer, std::string> load_ctc_tokenizer(const std::filesystem::path& file);

// The text of `ids` with special tokens skipped; an id outside the vocabulary
// is an error.
tl::expected<std::string, std::string> decode_ids(const CtcTokenizer& tokenizer, std::span<const std::uint32_t> ids);

}  // namespace brimvale::engine::parakeet

#pragma once
// GigaAM's vocab.txt: one "token id" pair a line (the id after the last space,
// the token everything before it), read into a list indexed by id, and the
// tokens that never reach the text.
// Log target `brimvale_lib::engine::gigaam`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::gigaam {

inline constexpr std::string_view kUnknownToken = "<unk>";
// Real vocabularies hold about a thousand tokens; a line whose id reaches this
// is treated as unparseable.
inline constexpr std::uint64_t kMaxVocabId = 1u << 20;

struct GigaamVocab {
    std::vector<std::string> tokens;  // indexed by id; gaps read "<unk>"
    std::size_t blank_idx = 0;
};

// Parses the file's text. Unparseable lines are skipped with a warning; a
// vocabulary without "<blank>"/"<blk>" warns and uses blank 0. Logs the
// "GigaAM vocab: ..." summary.
GigaamVocab parse_gigaam_vocab(std::string_view text);

// "<blank>", "<unk>", "<blk>" and "<pad>".
bool is_special_vocab_token(std::string_view token);

}  // namespace brimvale::engine::gigaam

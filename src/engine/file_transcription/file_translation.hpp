#pragma once
// Translation of a transcribed file's text by the LLM post-processing, in
// chunks small enough for one LLM request: the text is split into sentences,
// the sentences grouped into chunks of at most 4000 characters, and each chunk
// translated on its own. A chunk the LLM cannot translate keeps its original
// text, so the result is always the whole text.
// Log target `brimvale_lib::engine::api_engines::llm`.

#include "engine/llm_step/llm_step.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::file_transcription {

// Characters (Unicode scalar values) of one chunk, counting the whitespace
// between its sentences.
inline constexpr std::size_t kTranslationChunkChars = 4000;
// The LLM mode file translation asks for; with a target language the LLM
// translates instead of applying the mode's prompt.
inline constexpr std::string_view kTranslationMode = "improve";

// One unit of translation: its text, and the whitespace that followed its
// last sentence (kept out of the request, put back after the answer).
struct TranslationChunk {
    std::string text;
    std::string trailing_whitespace;
};

// Splits `text` into sentences and groups them into chunks. A whitespace run
// ends a sentence when the character before it is ".", "!", "?" or "…", or
// when it holds a line feed; whitespace before the first character stays in
// the first sentence. A sentence longer than the limit forms a chunk of its
// own. Concatenating every chunk's text and trailing whitespace gives `text`
// back unchanged.
std::vector<TranslationChunk> split_translation_chunks(std::string_view text);

// Aborts a running translate_file_text from any thread. Shared, because the
// abort may arrive after the translation has returned.
class TranslationAbort {
public:
    void abort();
    bool aborted() const;

private:
    friend class ChunkWait;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool aborted_ = false;
    std::uint64_t request_ = 0;                 // the chunk request now awaited
    std::optional<llm_step::LlmResult> answer_;    // its answer, once given
};

struct FileTranslation {
    std::string text;
    std::size_t chunks = 0;
    std::size_t failed_chunks = 0;
};

// `translate_file_text`: translates each chunk of `text` into `target_language`
// (trimmed) through `llm`, emitting the "Translating" progress before each
// chunk when there are at least two. A chunk fails when the LLM answers an
// error (logged at warn level) or a text that is blank after trimming; it
// then contributes its original text. A translation is used as the LLM gave
// it, untrimmed. Nothing when `abort` fired before the last chunk was
// answered. `language` is the recognised language code passed to the LLM.
// Blocks the calling thread while the LLM works.
std::optional<FileTranslation> translate_file_text(std::string_view text, std::string_view target_language,
                                                   std::string_view language, llm_step::LlmPostProcessor& llm,
                                                   const std::shared_ptr<TranslationAbort>& abort,
                                                   const llm_step::EventEmitter& emit);

}  // namespace brimvale::engine::file_transcription

/*
 * Translates a transcript one chunk at a time and joins the answers with the original whitespace
 * between them. The text is cut into sentence views over the caller's buffer, which are packed
 * greedily into chunks that own their strings. Each chunk becomes one LLM request, whose callback
 * stores the result in the shared TranslationAbort while the calling thread sleeps there until an
 * answer or an abort arrives. Requests run strictly in sequence, and a request number guarded by
 * the shared mutex ties an answer to its chunk.
 */
#include "engine/file_transcription/file_translation.hpp"

#include "errors/exception_text.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <exception>

namespace brimvale::engine::file_transcription {

namespace ut = text;

namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::api_engines::llm";

// Both views point into the text given to split_sentences, so a Sentence must not outlive that
// buffer.
struct Sentence {
    std::string_view text;
    std::string_view whitespace;  // the run that ended it ("" for the last one)
    std::size_t chars = 0;        // characters of `text`
};

bool ends_sentence(char32_t cp) { return cp == U'.' || cp == U'!' || cp == U'?' || cp == U'\u2026'; }

// "Hi. Yes" gives {"Hi.", " ", 3} and {"Yes", "", 3}. The dot in "3.14" ends nothing, because
// sentences end only at whitespace.
std::vector<Sentence> split_sentences(std::string_view text) {
    const auto chars = ut::decode(text);
    std::vector<Sentence> sentences;
    std::size_t start = 0;         // byte offset of the current sentence
    std::size_t start_index = 0;   // its first character's index
    bool has_content = false;      // any non-whitespace character yet
    char32_t last = 0;             // its last non-whitespace character
    std::size_t i = 0;
    while (i < chars.size()) {
        if (!ut::is_white_space(chars[i].value)) {
            has_content = true;
            last = chars[i].value;
            ++i;
            continue;
        }
        // The whole run is scanned before deciding, so a line feed anywhere in it counts: "a \n b"
        // splits without punctuation.
        std::size_t j = i;
        bool line_feed = false;
        while (j < chars.size() && ut::is_white_space(chars[j].value)) {
            line_feed = line_feed || chars[j].value == U'\n';
            ++j;
        }
        // Whitespace before the first character belongs to the first sentence.
        if (has_content && (ends_sentence(last) || line_feed)) {
            // Slicing needs byte offsets while the limit counts characters; the two differ after
            // any multi-byte character, hence start and start_index side by side.
            const std::size_t run_start = chars[i].offset;
            const std::size_t run_end = j < chars.size() ? chars[j].offset : text.size();
            sentences.push_back({text.substr(start, run_start - start), text.substr(run_start, run_end - run_start),
                                 i - start_index});
            start = run_end;
            start_index = j;
            has_content = false;
            last = 0;
        }
        // A run that ended no sentence stays inside the current one, since start has not moved.
        i = j;
    }
    // Text whose last run ended a sentence leaves start at the end, so no empty sentence is added.
    // Text of whitespace alone comes out here as one sentence.
    if (start < text.size()) sentences.push_back({text.substr(start), {}, chars.size() - start_index});
    return sentences;
}

}  // namespace

std::vector<TranslationChunk> split_translation_chunks(std::string_view text) {
    std::vector<TranslationChunk> chunks;
    std::size_t chunk_chars = 0;
    for (const Sentence& sentence : split_sentences(text)) {
        if (!chunks.empty()) {
            TranslationChunk& current = chunks.back();
            const std::size_t gap = ut::char_count(current.trailing_whitespace);
            // The gap counts because joining puts it inside the request: 3990 characters, a gap of
            // 1 and a sentence of 9 make 4000 and fit, while a sentence of 10 opens a new chunk.
            if (chunk_chars + gap + sentence.chars <= kTranslationChunkChars) {
                current.text += current.trailing_whitespace;
                current.text += sentence.text;
                current.trailing_whitespace = std::string(sentence.whitespace);
                chunk_chars += gap + sentence.chars;
                continue;
            }
        }
        // An overlong sentence also lands here uncut; its count is already above the limit, so the
        // next sentence opens another chunk.
        chunks.push_back({std::string(sentence.text), std::string(sentence.whitespace)});
        chunk_chars = sentence.chars;
    }
    return chunks;
}

// The flag is never cleared, so a state aborted once also ends later waits on it.
void TranslationAbort::abort() {
    std::lock_guard hold(lock_);
    aborted_ = true;
    changed_.notify_all();
}

bool TranslationAbort::aborted() const {
    std::lock_guard hold(lock_);
    return aborted_;
}

// One chunk's request: hands the LLM a callback that only the current request
// may fill, and waits for its answer or the abort, whichever comes first.
class ChunkWait {
public:
    // Taking a new number disowns callbacks of earlier requests, so this must run before the
    // request is sent.
    explicit ChunkWait(std::shared_ptr<TranslationAbort> state) : state_(std::move(state)) {
        std::lock_guard hold(state_->lock_);
        id_ = ++state_->request_;
        state_->answer_.reset();
    }

    llm_step::LlmDone callback() const {
        // The callback shares ownership of the state, so it may still run after
        // translate_file_text has returned. The first answer to a request wins.
        return [state = state_, id = id_](llm_step::LlmResult result) {
            std::lock_guard hold(state->lock_);
            // A late answer to an earlier chunk must not stand for this one.
            if (state->request_ != id || state->answer_) return;
            state->answer_ = std::move(result);
            state->changed_.notify_all();
        };
    }

    // The answer, or nothing when aborted first.
    std::optional<llm_step::LlmResult> wait() {
        std::unique_lock hold(state_->lock_);
        // The predicate is tested before sleeping, so an answer given inside postprocess_text
        // itself is not missed.
        state_->changed_.wait(hold, [&] { return state_->aborted_ || state_->answer_.has_value(); });
        // An abort wins even when an answer is already there.
        if (state_->aborted_) return std::nullopt;
        return std::move(state_->answer_);
    }

private:
    std::shared_ptr<TranslationAbort> state_;
    std::uint64_t id_ = 0;
};

std::optional<FileTranslation> translate_file_text(std::string_view text, std::string_view target_language,
                                                   std::string_view language, llm_step::LlmPostProcessor& llm,
                                                   const std::shared_ptr<TranslationAbort>& abort,
                                                   const llm_step::EventEmitter& emit) {
    const std::string target(ut::trim(target_language));
    const auto abort_state = abort ? abort : std::make_shared<TranslationAbort>();
    // Empty text gives no chunks, hence an empty result without calling the LLM.
    const std::vector<TranslationChunk> chunks = split_translation_chunks(text);
    FileTranslation out;
    out.chunks = chunks.size();

    for (std::size_t index = 0; index < chunks.size(); ++index) {
        const TranslationChunk& chunk = chunks[index];
        if (chunks.size() >= 2 && emit) {
            // The percentage counts chunks finished before this one: three chunks report 0, 33 and
            // 66.
            emit("bv:transcription_progress",
                 {{"stage", "Translating"}, {"percent", index * 100 / chunks.size()}});
        }
        ChunkWait wait(abort_state);
        llm_step::LlmRequest request{chunk.text, std::string(language), target, false};
        std::optional<llm_step::LlmResult> answer;
        try {
            llm.postprocess_text(std::move(request), wait.callback());
            answer = wait.wait();
        } catch (const std::exception& e) {
            // A throwing request counts as a failed chunk, so the remaining chunks are still
            // translated.
            answer = llm_step::LlmResult(tl::unexpect, AppError::engine(exception_text(e, kLogTarget)));
        }
        if (!answer) return std::nullopt;

        if (!*answer) {
            log::warn(kLogTarget, "File translation chunk {}/{} failed: {}", index + 1, chunks.size(),
                      answer->error().display());
        }
        // The outer optional is engaged here; the inner result holds either the text or an error.
        if (*answer && !ut::trim(**answer).empty()) {
            out.text += **answer;
        } else {
            ++out.failed_chunks;
            out.text += chunk.text;
        }
        out.text += chunk.trailing_whitespace;
    }
    return out;
}

}  // namespace brimvale::engine::file_transcription

// Sentence splitting, chunking and the chunk-by-chunk translation of a
// transcribed file, with an LLM fake that answers on its own thread.

#include "file_fixture.hpp"

#include "engine/file_transcription/file_translation.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <thread>

namespace brimvale::engine::file_transcription::test {
namespace {

using llm_step::LlmDone;
using llm_step::LlmRequest;
using llm_step::LlmResult;

// The length includes the full stop, so sentence(3000, 'a') is 2999 letters and a ".". chars must
// be at least 1: with 0 the subtraction wraps around and std::string throws.
std::string sentence(std::size_t chars, char letter) { return std::string(chars - 1, letter) + "."; }

// Puts each chunk back in front of its own whitespace, which must give the source text again if
// splitting neither lost nor moved a character.
std::string joined(const std::vector<TranslationChunk>& chunks) {
    std::string out;
    for (const auto& c : chunks) out += c.text + c.trailing_whitespace;
    return out;
}

TEST(FileTranslationChunks, SentencesAreGroupedUpTo4000Characters) {
    const std::string cyr_a = "\xD0\xB0";  // U+0430, two bytes
    std::string cyrillic;
    // 1998 letters and the full stop are 1999 characters but 3997 bytes. Two of these with a space
    // come to 3999 characters, just inside the limit, and 7995 bytes, so counting bytes would
    // split them.
    for (int i = 0; i < 1998; ++i) cyrillic += cyr_a;
    cyrillic += ".";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, std::string>> chunks;  // text, trailing whitespace
    };
    const std::string a = sentence(3000, 'a'), b = sentence(3000, 'b'), c = sentence(3000, 'c');
    // The whitespace between two sentences counts towards the 4000: 2000 + 1 + 1999 still fits,
    // 2000 + 1 + 2000 does not. At a split that whitespace moves to trailing_whitespace of the
    // earlier chunk. A single sentence over the limit is never cut, hence the one chunk of 9000.
    const std::vector<Case> cases = {
        {"9000 characters without an end", std::string(9000, 'x'), {{std::string(9000, 'x'), ""}}},
        {"three 3000-character sentences", a + " " + b + "  " + c, {{a, " "}, {b, "  "}, {c, ""}}},
        {"short sentences share a chunk", "One. Two! Three? Four\u2026 five",
         {{"One. Two! Three? Four\u2026 five", ""}}},
        {"a line feed ends a sentence without punctuation", std::string(2500, 'p') + "\n" + std::string(2500, 'q'),
         {{std::string(2500, 'p'), "\n"}, {std::string(2500, 'q'), ""}}},
        {"whitespace without a sentence end stays inside", std::string(2500, 'p') + " " + std::string(2500, 'q'),
         {{std::string(2500, 'p') + " " + std::string(2500, 'q'), ""}}},
        {"leading whitespace stays in the first sentence", " \n " + sentence(3000, 'a') + "\t" + sentence(1500, 'b'),
         {{" \n " + sentence(3000, 'a'), "\t"}, {sentence(1500, 'b'), ""}}},
        {"characters are counted, not bytes", cyrillic + " " + cyrillic, {{cyrillic + " " + cyrillic, ""}}},
        {"exactly 4000 with the space fits", sentence(2000, 'a') + " " + sentence(1999, 'b'),
         {{sentence(2000, 'a') + " " + sentence(1999, 'b'), ""}}},
        {"4001 with the space does not", sentence(2000, 'a') + " " + sentence(2000, 'b'),
         {{sentence(2000, 'a'), " "}, {sentence(2000, 'b'), ""}}},
        {"trailing whitespace after the last sentence", "Done. \n", {{"Done.", " \n"}}},
        {"nothing", "", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const auto chunks = split_translation_chunks(test.text);
        // Has to stop the test here, because the loop indexes the expected list by the actual
        // chunk count.
        ASSERT_EQ(chunks.size(), test.chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].text, test.chunks[i].first) << i;
            EXPECT_EQ(chunks[i].trailing_whitespace, test.chunks[i].second) << i;
        }
        EXPECT_EQ(joined(chunks), test.text);
    }
}

// Answers each request from another thread with `answer(request)`.
class ThreadedLlm final : public llm_step::LlmPostProcessor {
public:
    explicit ThreadedLlm(std::function<LlmResult(const LlmRequest&)> answer) : answer_(std::move(answer)) {}
    // The threads use answer_, so they must end before the members are destroyed, and destroying a
    // joinable std::thread would terminate the program. Whatever the answer captures by reference
    // must be declared before the ThreadedLlm.
    ~ThreadedLlm() override {
        for (auto& t : threads_) t.join();
    }
    void postprocess_text(LlmRequest request, LlmDone done) override {
        // Recorded on the calling thread before the answering thread starts, so the list is in
        // call order.
        requests.push_back(request);
        // request and done are copied into the thread because this call returns before the answer
        // is given.
        threads_.emplace_back([this, request, done] { done(answer_(request)); });
    }
    std::vector<LlmRequest> requests;

private:
    std::function<LlmResult(const LlmRequest&)> answer_;
    std::vector<std::thread> threads_;
};

// The emitter holds a pointer to this object, so a Progress must stay in place for as long as its
// emitter can be called. There is no lock; the tests read seen after the translation has returned.
struct Progress {
    std::vector<Json> seen;
    llm_step::EventEmitter emitter() {
        return [this](const std::string& event, const Json& payload) {
            if (event == "bv:transcription_progress") seen.push_back(payload);
        };
    }
};

TEST(FileTranslation, ThreeChunksReportProgressAndKeepTheirWhitespace) {
    const std::string a = sentence(3000, 'a'), b = sentence(3000, 'b'), c = sentence(3000, 'c');
    // The answer carries the length of the text it was sent. A separator sent along would show up
    // as T3001, and the spaces around it show whether answers are trimmed.
    ThreadedLlm llm([](const LlmRequest& r) { return LlmResult(" T" + std::to_string(r.text.size()) + " "); });
    Progress progress;
    auto out = translate_file_text(a + " " + b + "\n" + c, "  de ", "en", llm, nullptr, progress.emitter());
    ASSERT_TRUE(out);
    // Between the first two answers are three spaces: the end of one answer, the separator from
    // the source, and the start of the next. The line feed after the second chunk survives in the
    // same way.
    EXPECT_EQ(out->text, " T3000   T3000 \n T3000 ");
    EXPECT_EQ(out->chunks, 3u);
    EXPECT_EQ(out->failed_chunks, 0u);
    // The values are finished chunks out of three, rounded down: 0, 33 and 66. No 100 is reported
    // from here.
    EXPECT_EQ(progress.seen, (std::vector<Json>{{{"stage", "Translating"}, {"percent", 0}},
                                                {{"stage", "Translating"}, {"percent", 33}},
                                                {{"stage", "Translating"}, {"percent", 66}}}));
    ASSERT_EQ(llm.requests.size(), 3u);
    for (const auto& r : llm.requests) {
        // The target was passed as "  de " and must reach each request without its spaces.
        EXPECT_EQ(r.translate_target, std::optional<std::string>("de"));
        EXPECT_EQ(r.language, "en");
    }
}

TEST(FileTranslation, OneChunkReportsNoProgress) {
    ThreadedLlm llm([](const LlmRequest&) { return LlmResult("Hallo."); });
    Progress progress;
    // Without a sentence end the 9000 characters stay one chunk, so even a long text can run
    // without a progress event.
    auto out = translate_file_text(std::string(9000, 'x'), "de", "en", llm, nullptr, progress.emitter());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "Hallo.");
    EXPECT_EQ(out->chunks, 1u);
    EXPECT_TRUE(progress.seen.empty());
}

TEST(FileTranslation, FailedChunksKeepTheirOriginalTextAndErrorsAreLogged) {
    const std::string a = sentence(3000, 'a'), b = sentence(3000, 'b'), c = sentence(3000, 'c');
    brimvale::testing::LogCapture logs;
    ThreadedLlm llm([&](const LlmRequest& r) -> LlmResult {
        // Comparing with the bare sentence works because the separator is kept out of the request
        // text.
        if (r.text == a) return tl::unexpected(AppError::engine("provider down"));
        if (r.text == b) return LlmResult(" \n ");  // blank: failed, without a log line
        return LlmResult("C");
    });
    Progress progress;
    auto out = translate_file_text(a + " " + b + " " + c, "de", "en", llm, nullptr, progress.emitter());
    ASSERT_TRUE(out);
    // The first two chunks fall back to their source text and only the third is replaced. The
    // separators stay in all cases, and the call as a whole still succeeds.
    EXPECT_EQ(out->text, a + " " + b + " C");
    EXPECT_EQ(out->failed_chunks, 2u);
    const auto warned = logs.containing("File translation chunk");
    // Two chunks failed but one line is expected, since the blank answer is counted without being
    // logged. The chunk number in the message starts at one.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "File translation chunk 1/3 failed: Engine error: provider down");
    EXPECT_EQ(warned[0].target, "brimvale_lib::engine::api_engines::llm");
}

TEST(FileTranslation, AbortWhileAChunkWaitsAnswersNothing) {
    // The LLM never answers; the abort alone must end the wait.
    struct SilentLlm final : llm_step::LlmPostProcessor {
        void postprocess_text(LlmRequest, LlmDone done) override {
            // Stored before the promise is set, so the callback is already in place when the
            // aborting thread wakes up.
            kept = std::move(done);
            // A promise can be set only once, so this fake can take a single request; "Hello."
            // makes just one chunk.
            asked.set_value();
        }
        LlmDone kept;
        std::promise<void> asked;
    } llm;
    auto abort = std::make_shared<TranslationAbort>();
    // The future is taken here, on the test thread, before any request exists. Waiting for it
    // makes the abort arrive after the request was made, not before the translation began.
    std::thread aborter([abort, asked = llm.asked.get_future()] {
        asked.wait();
        abort->abort();
    });
    auto out = translate_file_text("Hello.", "de", "en", llm, abort, {});
    // Returns only if a request was made, because the thread waits for that first.
    aborter.join();
    EXPECT_FALSE(out);
    // A late answer after the abort is dropped harmlessly.
    ASSERT_TRUE(llm.kept);
    // translate_file_text has already returned, so the callback may touch only state that it keeps
    // alive itself.
    llm.kept(LlmResult("late"));
}

}  // namespace
}  // namespace brimvale::engine::file_transcription::test

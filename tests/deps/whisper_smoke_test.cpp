// Smoke test of the whisper.cpp build that scripts/setup installs: the tiny
// fixture model loads through the public API, decodes real speech into the
// phrase its decoder is wired to spell under each decoding mode the
// application may pick, and broken model files fail to load without a crash.
#include <ggml-backend.h>
#include <whisper.h>

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kModelPath = BRIMVALE_TINY_WHISPER_MODEL;
constexpr const char* kSpeechPath = BRIMVALE_SPEECH_WAV;
// What the fixture model transcribes any audio as, one segment per window.
constexpr const char* kWiredText = BRIMVALE_TINY_WHISPER_TEXT;
// <|0.00|> .. <|1.00|>, in whisper.cpp's 10 ms units.
constexpr int64_t kWiredStart = 0;
constexpr int64_t kWiredEnd = 100;
constexpr int kThreads = 2;

void quiet_log(ggml_log_level /*level*/, const char* /*text*/, void* /*user*/) {}

struct ContextDeleter {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextDeleter>;

ContextPtr load_model(const std::string& path) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  return ContextPtr(whisper_init_from_file_with_params(path.c_str(), params));
}

// Samples of a 16 kHz mono file as floats in [-1, 1]; empty when the file is
// missing or in another format.
std::vector<float> read_speech(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> samples;
  if (info.samplerate == WHISPER_SAMPLE_RATE && info.channels == 1) {
    samples.resize(static_cast<size_t>(info.frames));
    samples.resize(static_cast<size_t>(sf_readf_float(file, samples.data(), info.frames)));
  }
  sf_close(file);
  return samples;
}

class WhisperSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    whisper_log_set(quiet_log, nullptr);
    // ggml's backends are shared objects beside its libraries.
    ggml_backend_load_all_from_path(BRIMVALE_DEPS_LIB_DIR);
  }
};

TEST_F(WhisperSmoke, TinyModelDecodesSpeechInEveryDecodingMode) {
  const std::vector<float> speech = read_speech(kSpeechPath);
  ASSERT_GT(speech.size(), static_cast<size_t>(WHISPER_SAMPLE_RATE)) << kSpeechPath;
  ContextPtr ctx = load_model(kModelPath);
  ASSERT_NE(ctx, nullptr) << kModelPath;
  ASSERT_TRUE(whisper_is_multilingual(ctx.get()));

  struct Case {
    const char* name;
    whisper_sampling_strategy strategy;
    const char* language;
    bool no_timestamps;
    bool single_segment;
    const char* initial_prompt;
  };
  const Case cases[] = {
      {"greedy with timestamps", WHISPER_SAMPLING_GREEDY, "en", false, false, nullptr},
      {"language detection", WHISPER_SAMPLING_GREEDY, "auto", false, false, nullptr},
      {"beam search", WHISPER_SAMPLING_BEAM_SEARCH, "en", false, false, nullptr},
      {"no timestamps", WHISPER_SAMPLING_GREEDY, "en", true, false, nullptr},
      {"single segment", WHISPER_SAMPLING_GREEDY, "en", false, true, nullptr},
      {"initial prompt", WHISPER_SAMPLING_GREEDY, "en", false, false, "Brimvale, dictation."},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whisper_full_params params = whisper_full_default_params(c.strategy);
    params.n_threads = kThreads;
    params.language = c.language;
    params.no_timestamps = c.no_timestamps;
    params.single_segment = c.single_segment;
    params.initial_prompt = c.initial_prompt;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;

    ASSERT_EQ(whisper_full(ctx.get(), params, speech.data(), static_cast<int>(speech.size())), 0);
    EXPECT_EQ(whisper_full_lang_id(ctx.get()), whisper_lang_id("en"));

    // The clip is shorter than one 30 s window: exactly one segment.
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    EXPECT_EQ(std::string(whisper_full_get_segment_text(ctx.get(), 0)), kWiredText);
    EXPECT_GT(whisper_full_n_tokens(ctx.get(), 0), 0);

    // With timestamps off, whisper.cpp 1.9.3 derives t0 from a timestamp
    // token it never sampled and reports about -1007 s: segment times mean
    // nothing in that mode, so callers must not read them.
    if (c.no_timestamps) continue;
    const int64_t t0 = whisper_full_get_segment_t0(ctx.get(), 0);
    const int64_t t1 = whisper_full_get_segment_t1(ctx.get(), 0);
    EXPECT_GE(t0, 0);
    EXPECT_GT(t1, t0);
    if (!c.single_segment) {
      EXPECT_EQ(t0, kWiredStart);
      EXPECT_EQ(t1, kWiredEnd);
    }
  }
}

TEST_F(WhisperSmoke, BrokenModelFilesFailToLoadCleanly) {
  const fs::path dir = fs::path(::testing::TempDir()) / "whisper_smoke_broken_models";
  fs::create_directories(dir);

  std::ifstream source(kModelPath, std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  ASSERT_GT(model.size(), 1024u);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string bad_magic = model;
  bad_magic[0] ^= 0x5a;
  // Not listed, because whisper.cpp 1.9.3 does not reject them: a file cut
  // inside its last tensor loads with that tensor partly unread; one cut
  // before its first tensor counts as an "empty test model", which loads and
  // transcribes nothing (cut in the vocabulary) or aborts the process while
  // building the graph (cut in the header). Callers must check a model
  // file's length against its tensor table before handing it over.
  const Case cases[] = {
      {"empty", ""},
      {"bad magic", bad_magic},
      {"cut inside the tensors", model.substr(0, model.size() / 2)},
  };

  EXPECT_EQ(load_model((dir / "does-not-exist.bin").string()), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "broken.bin";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    }
    EXPECT_EQ(load_model(path.string()), nullptr);
  }
  fs::remove_all(dir);
}

}  // namespace

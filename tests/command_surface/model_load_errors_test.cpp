/*
 * Tests how failures while loading a model are turned into a message for the user, an error code
 * and a log line, along with the choice of execution provider and the estimate of video memory.
 * The message is picked by searching the error text for known phrases, then corrected by where
 * each attempt ran. LogCapture records the log lines, so it has to exist before the calls it
 * observes.
 */
#include "engine/inference/model_load_errors.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace brimvale::engine::inference {
namespace {

using testing::LogCapture;

TEST(ExecutionProvider, ExactValuesOnly) {
    LogCapture logs;
    EXPECT_EQ(choose_execution_provider("directml"), ExecutionProvider::DirectMl);
    EXPECT_EQ(choose_execution_provider("cpu"), ExecutionProvider::Cpu);
    EXPECT_EQ(choose_execution_provider("cuda"), ExecutionProvider::Cpu);
    EXPECT_EQ(choose_execution_provider("DirectML"), ExecutionProvider::DirectMl);
    EXPECT_EQ(choose_execution_provider(""), ExecutionProvider::DirectMl);
    // The odd spelling "DirectML" and the empty value both end in the automatic choice, which
    // makes two lines. Only the exact "directml" is logged as explicit, although the provider is
    // the same in all three cases.
    EXPECT_EQ(logs.count(log::Level::Info, "Using DirectML execution provider (auto)"), 2u);
    EXPECT_EQ(logs.count(log::Level::Info, "Using DirectML execution provider (explicit)"), 1u);
    EXPECT_EQ(logs.count(log::Level::Warn, "CUDA requested but onnx-cuda feature not compiled, falling back to CPU"), 1u);
}

TEST(GpuErrorMessage, FirstMatchingGroupDecides) {
    const std::string vram = "Недостаточно VRAM. Попробуйте меньшую модель или переключитесь на CPU.";
    const std::string driver = "GPU driver error. Обновите драйвер видеокарты или перезагрузите.";
    const std::string corrupt = "Файл модели повреждён. Удалите и скачайте заново.";
    const std::string generic = "Не удалось загрузить модель на GPU.";
    // Taken from the function itself so that the table need not repeat the long text; the line
    // below pins down its beginning.
    const std::string init = gpu_error_user_message("createdevice");
    EXPECT_TRUE(init.starts_with("Сбой инициализации GPU (Vulkan)"));
    const struct {
        const char* error;
        std::string message;
    } cases[] = {
        {"VK_ERROR_OUT_OF_DEVICE_MEMORY", vram},
        {"failed to read C:/models/Zoom/x.bin", vram},  // "oom" inside a word still counts
        {"Device Lost while driver reset", driver},
        {"bad magic in file", corrupt},
        {"vk::InitializationFailedError", init},
        {"failed to create a new whisper context", init},
        {"something else", generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(gpu_error_user_message(c.error), c.message);
    }
    // A CPU attempt that failed as well makes a failed context a plain GPU failure.
    EXPECT_EQ(model_load_user_message("failed to create a new whisper context", true, true), generic);
}

TEST(ModelLoadError, JoinsDetailsAndLogs) {
    LogCapture logs;
    // The user's message comes from the matching phrase in the first attempt, and the details list
    // every attempt in order, joined by " | ". The log line has the raw details without the user's
    // message.
    const auto error =
        format_model_load_error("Whisper", std::string("/m/ggml-tiny.bin"),
                                {{.on_gpu = true, .text = "Vulkan: bad magic"}, {.text = "CPU: second"}});
    EXPECT_EQ(error.kind(), AppErrorKind::ModelLoad);
    EXPECT_EQ(error.display(),
              "Model load error: Файл модели повреждён. Удалите и скачайте заново. (details: Vulkan: "
              "bad magic | CPU: second)");
    EXPECT_EQ(logs.count(log::Level::Error,
                         "Whisper model load failed for '/m/ggml-tiny.bin': Vulkan: bad magic | CPU: second"),
              1u);
    // Without a path the log line loses its "for '...'" part instead of showing empty quotes.
    format_model_load_error("GigaAM", std::nullopt, {{.text = "x"}});
    EXPECT_EQ(logs.count(log::Level::Error, "GigaAM model load failed: x"), 1u);
}

// Where each attempt ran decides whether the GPU messages apply, whatever the
// attempts' labels say; a damaged file is a storage fault, the rest internal.
TEST(ModelLoadError, AttemptsDecideByWhereTheyRanNotByTheirLabels) {
    LogCapture logs;
    const std::string vram = "Недостаточно VRAM. Попробуйте меньшую модель или переключитесь на CPU.";
    const std::string corrupt = "Файл модели повреждён. Удалите и скачайте заново.";
    const std::string generic = "Не удалось загрузить модель.";
    const std::string gpu_generic = "Не удалось загрузить модель на GPU.";
    const struct {
        const char* name;
        std::vector<LoadFailure> failures;
        std::string message;
        ErrorCode code;
    } cases[] = {
        {"cpu attempt named otherwise",
         {{.on_gpu = false, .text = "Fallback: out of memory"}},
         generic,
         ErrorCode::Internal},
        {"gpu attempt named CPU", {{.on_gpu = true, .text = "CPU-like: out of memory"}}, vram, ErrorCode::Internal},
        {"gpu then cpu context failure",
         {{.on_gpu = true, .text = "Vulkan: failed to create a new whisper context"},
          {.on_gpu = false, .text = "Fallback: failed to create a new whisper context"}},
         gpu_generic,
         ErrorCode::Internal},
        {"damaged by the loader's own check",
         {{.damaged_file = true, .text = "header: unexpected"}},
         corrupt,
         ErrorCode::Storage},
        {"damaged by the library's words", {{.text = "CPU: bad magic"}}, corrupt, ErrorCode::Storage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = format_model_load_error("Whisper", std::nullopt, c.failures);
        // Compares the beginning only, since the details after it repeat the attempts' texts,
        // which JoinsDetailsAndLogs checks in full.
        EXPECT_TRUE(error.message().starts_with(c.message + " (details: ")) << error.message();
        // The code depends on the file being damaged, whether the loader's flag or the library's
        // wording says so. Each of the other cases has the internal code, including running out of
        // memory.
        EXPECT_EQ(error.code(), c.code);
    }
}

TEST(VramEstimate, ThresholdsAndOneDecimal) {
    EXPECT_EQ(log_vram_requirement("m", 0), "");
    EXPECT_EQ(log_vram_requirement("m", 2'147'483'648ULL), "");  // 2.6 GB: below the info threshold
    EXPECT_EQ(log_vram_requirement("m", 3'221'225'472ULL), "m requires ~3.9 GB VRAM.");
    EXPECT_EQ(log_vram_requirement("Parakeet model", 5'368'709'120ULL),
              "Parakeet model requires ~6.5 GB VRAM. Ensure GPU has sufficient memory.");
}

}  // namespace
}  // namespace brimvale::engine::inference

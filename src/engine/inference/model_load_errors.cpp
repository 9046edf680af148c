/*
 * Turns the settings and failures of a model load into decisions and text: which ONNX provider to
 * prefer, which message the user reads, and how much video memory a file is likely to need. A
 * failed load goes through format_model_load_error, which joins the texts of the attempts, has
 * classify_load_error match them against known phrases, and lets text_of pick the wording in the
 * interface's language. model_load_user_message takes the same path for a caller with one error
 * text. Nothing is kept between calls, and the language is looked up whenever a message is made.
 */
#include "engine/inference/model_load_errors.hpp"

#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace brimvale::engine::inference {
namespace {

constexpr auto kOnnxTarget = "brimvale_lib::engine::onnx_common";
constexpr auto kCommonTarget = "brimvale_lib::engine::engine_common";

// The estimate adds 30 % to the file size for the context and work buffers.
constexpr double kVramOverhead = 1.3;
constexpr double kVramWarnGb = 6.0;
constexpr double kVramInfoGb = 3.0;

// The user messages in the interface's two languages.
struct UserMessages {
    const char* vram;
    const char* driver;
    const char* corrupt;
    const char* init_failed;
    const char* gpu_generic;
    const char* generic;  // no GPU was tried
};

// The texts are bound to the fields of UserMessages by position, so both tables must follow its
// declaration order. The compiler cannot notice a swap, because every field is a const char*.
constexpr UserMessages kRussian{
    "Недостаточно VRAM. Попробуйте меньшую модель или переключитесь на CPU.",
    "GPU driver error. Обновите драйвер видеокарты или перезагрузите.",
    "Файл модели повреждён. Удалите и скачайте заново.",
    "Сбой инициализации GPU (Vulkan) — драйвер видеокарты не смог создать устройство. Перезагрузите компьютер; "
    "если не поможет — обновите или откатите драйвер, либо выберите ускоритель «Авто»/CPU в Настройках → Модели.",
    "Не удалось загрузить модель на GPU.",
    "Не удалось загрузить модель.",
};

constexpr UserMessages kEnglish{
    "Not enough video memory. Try a smaller model or switch to the CPU.",
    "GPU driver error. Update the graphics driver or restart the computer.",
    "The model file is damaged or incomplete. Delete it and download it again.",
    "GPU (Vulkan) initialisation failed: the graphics driver could not create a device. Restart the computer; if "
    "that does not help, update or roll back the driver, or choose the Auto or CPU accelerator in Settings → Models.",
    "Could not load the model on the GPU.",
    "Could not load the model.",
};

// The interface speaks Russian when the `language` setting is Russian, as
// the tray's labels do; English otherwise.
const UserMessages& user_messages() {
    return settings_cache::get_str("language", "ru") == "ru" ? kRussian : kEnglish;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// Which of the fixed user messages a failed load gets.
enum class LoadMessage { Vram, Driver, Corrupt, InitFailed, GpuGeneric, Generic };

// The tests run in order and the first match wins. "GPU: out of memory | CPU: failed to parse"
// with both attempts made is Vram, although it also holds a damaged-file phrase; with only the CPU
// tried, the memory and driver tests are skipped and the same text is Corrupt.
LoadMessage classify_load_error(std::string_view error, bool gpu_attempted, bool cpu_attempted) {
    std::string lower(error);
    // The needles are all lower case, so the text has to be as well. The unsigned char parameter
    // matters: std::tolower is undefined for most negative values, which bytes of non-ASCII text
    // can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (gpu_attempted && contains_any(lower, {"out of memory", "vk_error_out_of_device_memory", "oom"})) {
        return LoadMessage::Vram;
    }
    if (gpu_attempted && contains_any(lower, {"device lost", "vk_error_device_lost", "driver"}))
        return LoadMessage::Driver;
    // There is no GPU condition here, because a damaged file fails on the CPU just the same. The
    // test stands before the Generic return so that a CPU-only load can still report the file.
    if (contains_any(lower, {"invalid model", "failed to parse", "bad magic", "corrupt", "protobuf parsing failed",
                             "invalid_protobuf", "is not a regular file", "too small", "does not exist", "no such file",
                             "invalid_graph", "failed to load model", "does not have a graph", "load model from"}))
        return LoadMessage::Corrupt;
    if (!gpu_attempted) return LoadMessage::Generic;
    if (contains_any(lower, {"initializationfailed", "initialization_failed", "createdevice"})) {
        return LoadMessage::InitFailed;
    }
    if (contains_any(lower, {"failed to create a new whisper context"})) {
        return cpu_attempted ? LoadMessage::GpuGeneric : LoadMessage::InitFailed;
    }
    return LoadMessage::GpuGeneric;
}

std::string text_of(LoadMessage which) {
    const UserMessages& m = user_messages();
    // Without a default label the compiler can warn about a new LoadMessage that has no case.
    // Generic leaves the switch and takes the return below it.
    switch (which) {
        case LoadMessage::Vram: return m.vram;
        case LoadMessage::Driver: return m.driver;
        case LoadMessage::Corrupt: return m.corrupt;
        case LoadMessage::InitFailed: return m.init_failed;
        case LoadMessage::GpuGeneric: return m.gpu_generic;
        case LoadMessage::Generic: break;
    }
    return m.generic;
}

}  // namespace

// Matching is exact and case-sensitive, so "CPU" in capitals takes the automatic path at the end.
// DirectMl is only a preference at this point: onnx::usable_provider can still turn it into Cpu.
ExecutionProvider choose_execution_provider(std::string_view value) {
    if (value == "directml") {
        log::info(kOnnxTarget, "Using DirectML execution provider (explicit)");
        return ExecutionProvider::DirectMl;
    }
    if (value == "cuda") {
        log::warn(kOnnxTarget, "CUDA requested but onnx-cuda feature not compiled, falling back to CPU");
        return ExecutionProvider::Cpu;
    }
    if (value == "cpu") return ExecutionProvider::Cpu;
    log::info(kOnnxTarget, "Using DirectML execution provider (auto)");
    return ExecutionProvider::DirectMl;
}

std::string model_load_user_message(std::string_view error, bool gpu_attempted, bool cpu_attempted) {
    return text_of(classify_load_error(error, gpu_attempted, cpu_attempted));
}

std::string gpu_error_user_message(std::string_view error) { return model_load_user_message(error, true); }

AppError format_model_load_error(std::string_view engine_label, const std::optional<std::string>& model_path,
                                 const std::vector<LoadFailure>& failures) {
    std::vector<std::string_view> texts;
    texts.reserve(failures.size());
    bool gpu_attempted = false;
    bool cpu_attempted = false;
    bool damaged_file = false;
    // A GPU attempt followed by a CPU attempt sets both flags, which changes how a missing whisper
    // context is classified.
    for (const LoadFailure& f : failures) {
        texts.push_back(f.text);
        (f.on_gpu ? gpu_attempted : cpu_attempted) = true;
        damaged_file = damaged_file || f.damaged_file;
    }
    const std::string details = fmt::format("{}", fmt::join(texts, " | "));
    // The loader's own finding outranks the texts: damaged_file on a single attempt gives Corrupt,
    // whatever the messages say.
    const LoadMessage which =
        damaged_file ? LoadMessage::Corrupt : classify_load_error(details, gpu_attempted, cpu_attempted);
    if (model_path) {
        log::error(kCommonTarget, "{} model load failed for '{}': {}", engine_label, *model_path, details);
    } else {
        log::error(kCommonTarget, "{} model load failed: {}", engine_label, details);
    }
    AppError error(AppErrorKind::ModelLoad, fmt::format("{} (details: {})", text_of(which), details));
    if (which == LoadMessage::Corrupt) return std::move(error).with_code(ErrorCode::Storage);
    return error;
}

std::string log_vram_requirement(std::string_view model_name, std::uint64_t size_bytes) {
    if (size_bytes == 0) return {};
    // A 5 GiB file gives 5 x 1.3 = 6.5 and a warning, 3 GiB gives 3.9 and an info line, 2 GiB
    // gives 2.6 and nothing. Both comparisons are strict, so an estimate equal to a threshold
    // falls to the lower level.
    const double estimate = static_cast<double>(size_bytes) / static_cast<double>(1ULL << 30) * kVramOverhead;
    if (estimate > kVramWarnGb) {
        auto line = fmt::format("{} requires ~{:.1f} GB VRAM. Ensure GPU has sufficient memory.", model_name, estimate);
        log::warn(kCommonTarget, "{}", line);
        return line;
    }
    if (estimate > kVramInfoGb) {
        auto line = fmt::format("{} requires ~{:.1f} GB VRAM.", model_name, estimate);
        log::info(kCommonTarget, "{}", line);
        return line;
    }
    return {};
}

}  // namespace brimvale::engine::inference

/*
 * Works out from the folder, the model id and the settings which kind of Parakeet model to load
 * and at which precision, then tries one or two execution providers in turn. Each attempt builds a
 * configure hook for its provider and hands it to load_tdt_model or load_ctc_model. The first
 * success ends the loop, while failures are collected for the final error text. The slot is
 * replaced only after a load has succeeded, so a failed call does not touch it.
 */
#include "engine/parakeet/parakeet_model.hpp"

#include "engine/inference/onnx_session.hpp"
#include "log/log.hpp"
#include "runtime/process_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace brimvale::engine::parakeet {
namespace {

namespace fs = std::filesystem;
constexpr auto kLogTarget = "brimvale_lib::engine::parakeet";

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Adds up the .onnx files directly in the folder, for the memory log line only. A file whose size
// cannot be read is left out, and an unreadable folder gives 0.
std::uint64_t onnx_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".onnx") continue;
        std::error_code size_ec;
        const auto size = fs::file_size(it->path(), size_ec);
        if (!size_ec) total += size;
    }
    return total;
}

}  // namespace

ParakeetKind parakeet_kind(const fs::path& dir, const std::string& model_id, const SettingsSnapshot& config) {
    const std::string custom = config.get_str("custom_model_path", "");
    // Both paths are compared as normalised text without touching the disk, so "m/./x" equals
    // "m/x" but a symbolic link does not equal its target.
    if (!custom.empty() && fs::path(custom).lexically_normal() == dir.lexically_normal()) {
        std::error_code ec;
        // A custom folder's id says nothing dependable about its contents, so the files decide: a
        // decoder-joint network means TDT, anything else CTC.
        const bool joint = fs::exists(dir / "decoder_joint-model.onnx", ec) ||
                           fs::exists(dir / "decoder_joint-model.int8.onnx", ec);
        return joint ? ParakeetKind::Tdt : ParakeetKind::Ctc;
    }
    // The || binds before the ?:, so either test gives Ctc, and an id that meets neither is taken
    // as Tdt.
    return model_id.find("ctc") != std::string::npos || model_id == "parakeet-small" ? ParakeetKind::Ctc
                                                                                     : ParakeetKind::Tdt;
}

Precision parakeet_precision(const std::string& model_id) {
    // Only the suffix counts: "x-int8" is Int8, "x-int8-v2" is Full.
    return model_id.ends_with("-int8") ? Precision::Int8 : Precision::Full;
}

namespace {

// The custom model path loads whatever its folder holds, in file order; a
// catalogue folder loads the files of the id's precision.
Precision precision_for(const fs::path& dir, const std::string& model_id, const SettingsSnapshot& config) {
    const std::string custom = config.get_str("custom_model_path", "");
    // The same path test as in parakeet_kind, so both agree on whether a folder is the custom one.
    // Change them together.
    if (!custom.empty() && fs::path(custom).lexically_normal() == dir.lexically_normal()) return Precision::Full;
    return parakeet_precision(model_id);
}

}  // namespace

AppResult<void> load_parakeet_model(ParakeetSlot& slot, const fs::path& dir, const std::string& model_id,
                                    const std::string& accelerator, const SettingsSnapshot& config) {
    return load_parakeet_model(slot, dir, model_id, accelerator, config, inference::select_gpu_for_directml);
}

AppResult<void> load_parakeet_model(ParakeetSlot& slot, const fs::path& dir, const std::string& model_id,
                                    const std::string& accelerator, const SettingsSnapshot& config,
                                    const GpuSelector& select) {
    log::info(kLogTarget, "Loading Parakeet model: {} from {} (accelerator: {})", model_id, dir.string(), accelerator);
    inference::log_vram_requirement("Parakeet model", onnx_bytes(dir));
    const inference::ExecutionProvider provider = inference::onnx::usable_provider(inference::choose_execution_provider(accelerator));
    const unsigned threads = default_thread_count(kParakeetMinThreads, kParakeetMaxThreads, kParakeetFallbackThreads);
    std::vector<inference::ExecutionProvider> attempts{provider};
    // Only "auto", in any letter case, earns a second try on the CPU: with DirectML chosen the
    // list is DirectML, then CPU. An accelerator named outright gets one attempt, and its failure
    // is the result.
    if (provider != inference::ExecutionProvider::Cpu && iequals(accelerator, "auto")) attempts.push_back(inference::ExecutionProvider::Cpu);
    const ParakeetKind kind = parakeet_kind(dir, model_id, config);
    const Precision precision = precision_for(dir, model_id, config);
    const std::string gpu_device = config.get_str("gpu_device", "auto");
    log::info(kLogTarget, "Parakeet session: intra_threads={}, opt_level=Level3", threads);

    std::vector<inference::LoadFailure> failures;
    std::optional<std::variant<TdtModel, CtcModel>> model;
    inference::ExecutionProvider winner = inference::ExecutionProvider::Cpu;
    for (inference::ExecutionProvider attempt : attempts) {
        std::int32_t device = 0;
        // The selector is asked only for a DirectML attempt; without an index in its answer,
        // device 0 is used.
        if (attempt == inference::ExecutionProvider::DirectMl) {
            const inference::GpuSelection gpu = select(gpu_device);
            if (gpu.device_name) {
                log::info(kLogTarget, "Parakeet DirectML target: '{}' (idx={})", *gpu.device_name,
                          gpu.device_index ? fmt::format("Some({})", *gpu.device_index) : std::string("None"));
            }
            device = gpu.device_index ? static_cast<std::int32_t>(*gpu.device_index) : 0;
        }
        ExecutionConfig execution;
        // Runs inside the load call below, once per session and thus twice for TDT, and replaces
        // the default thread counts of ExecutionConfig. It refers to `threads` by reference, so it
        // must not outlive this function; attempt and device are copied.
        execution.configure = [&, attempt, device](Ort::SessionOptions& options) -> tl::expected<void, std::string> {
            auto ok = inference::onnx::ort_call([&] {
                options.SetIntraOpNumThreads(static_cast<int>(threads));
                options.SetGraphOptimizationLevel(inference::onnx::kGraphOptLevel3);
            });
            if (!ok) return ok;
            if (attempt == inference::ExecutionProvider::DirectMl) return inference::onnx::append_directml_provider(options, device);
            return {};
        };
        // tl::expected needs a value or an error from the start; both branches below overwrite
        // this placeholder.
        tl::expected<std::variant<TdtModel, CtcModel>, RecognizerError> loaded = tl::unexpected(RecognizerError::config(""));
        if (kind == ParakeetKind::Tdt) {
            auto tdt = load_tdt_model(dir, execution, precision);
            if (tdt) loaded = std::variant<TdtModel, CtcModel>(std::move(*tdt)); else loaded = tl::unexpected(tdt.error());
        } else {
            // Precision plays no part here: load_ctc_model picks the file by its own name order.
            auto ctc = load_ctc_model(dir, execution);
            if (ctc) loaded = std::variant<TdtModel, CtcModel>(std::move(*ctc)); else loaded = tl::unexpected(ctc.error());
        }
        if (loaded) {
            model = std::move(*loaded);
            winner = attempt;
            break;
        }
        const std::string error = format_recognizer_error(loaded.error());
        // Every failed attempt adds one entry below, so the size plus one is the number of the
        // current attempt.
        log::warn(kLogTarget, "Parakeet load attempt {}/{} ({}) failed for '{}': {}", failures.size() + 1,
                  attempts.size(), inference::onnx::provider_name(attempt), model_id, error);
        // A vocabulary, tokenizer or folder the loader itself finds wrong is
        // a damaged model, whatever the runtime would have said.
        const RecognizerErrorKind why = loaded.error().kind;
        failures.push_back({.on_gpu = attempt == inference::ExecutionProvider::DirectMl,
                            .damaged_file = why == RecognizerErrorKind::Config || why == RecognizerErrorKind::Tokenizer,
                            .text = fmt::format("{}: {}", inference::onnx::provider_name(attempt), error)});
    }
    // Still empty only when all attempts have failed, so the message can draw on each of their
    // reasons.
    if (!model) return tl::unexpected(format_model_load_error("Parakeet", model_id, failures));
    // A model together with a failure means the second attempt won, and that one is the CPU.
    if (!failures.empty()) log::warn(kLogTarget, "Parakeet loaded on CPU fallback after a GPU failure for '{}'", model_id);

    LoadedParakeetModel loaded;
    loaded.model_name = model_id;
    loaded.model_path = dir.string();
    loaded.recognizer = std::make_shared<ParakeetRecognizer>();
    loaded.recognizer->model = std::move(*model);
    // Taken from the attempt that succeeded, not from the provider first chosen, so it is false
    // after a fallback.
    loaded.on_gpu = winner == inference::ExecutionProvider::DirectMl;
    slot.replace(std::move(loaded));
    log::info(kLogTarget, "Parakeet model loaded successfully: {} ({})", model_id,
              kind == ParakeetKind::Tdt ? "Tdt" : "Ctc");
    return {};
}

}  // namespace brimvale::engine::parakeet

/*
 * Turns a model folder into a filled slot: it finds the ONNX file, parses vocab.txt, then walks an
 * ordered list of execution-provider attempts until one session opens. The list is built up front
 * from the accelerator and GPU settings, and each attempt starts from new session options, so a
 * failed GPU setup carries nothing into the next try. Failures are gathered on the way and become
 * one error when no attempt succeeds. The slot is written once, after the steps that can fail, so
 * an early return leaves the previous model in place.
 */
#include "engine/gigaam/gigaam_model.hpp"

#include "engine/gigaam/gigaam_vocab.hpp"
#include "engine/inference/onnx_model_dir.hpp"
#include "log/log.hpp"
#include "runtime/process_args.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace brimvale::engine::gigaam {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::gigaam";

// Opens one attempt's session; the error is the attempt's failure text.
tl::expected<std::unique_ptr<Ort::Session>, std::string> open_attempt(const GigaamSessionAttempt& attempt,
                                                                      const std::filesystem::path& model_file) {
    // The nullptr form makes no ONNX Runtime object. The real options are built inside ort_call,
    // so a failure there comes back as this attempt's text and the next attempt can still run.
    Ort::SessionOptions options{nullptr};
    if (auto ok = inference::onnx::ort_call([&] { options = Ort::SessionOptions(); }); !ok) {
        return tl::unexpected("session builder: " + ok.error());
    }
    const unsigned threads = default_thread_count(kGigaamMinThreads, kGigaamMaxThreads, kGigaamFallbackThreads);
    if (auto ok = inference::onnx::ort_call([&] { options.SetIntraOpNumThreads(static_cast<int>(threads)); }); !ok) {
        return tl::unexpected("session intra_threads: " + ok.error());
    }
    if (auto ok = inference::onnx::ort_call([&] { options.SetGraphOptimizationLevel(inference::onnx::kGraphOptLevel3); }); !ok) {
        return tl::unexpected("session opt_level: " + ok.error());
    }
    // A CPU attempt appends no provider, because ONNX Runtime then runs on its built-in CPU one. A
    // DirectML attempt without a known index uses adapter 0.
    if (attempt.provider == inference::ExecutionProvider::DirectMl) {
        if (auto ok = inference::onnx::append_directml_provider(options, attempt.device.value_or(0)); !ok) {
            return tl::unexpected(fmt::format("{} EP: {}", attempt.label, ok.error()));
        }
    }
    auto session = inference::onnx::open_onnx_session(options, model_file);
    if (!session) return tl::unexpected("commit: " + session.error());
    return std::move(*session);
}

// Keeps "no index" apart from index 0, which build_gigaam_attempts relies on when it compares two
// selections.
std::optional<std::int32_t> dxgi_index(const inference::GpuSelection& selection) {
    if (!selection.device_index) return std::nullopt;
    return static_cast<std::int32_t>(*selection.device_index);
}

// The DXGI index of the selection: on Linux there is no DXGI list, so only
// the name and the fall-back flag come from the Vulkan side.
inference::GpuSelection directml_selection(const std::string& gpu_device) { return inference::select_gpu_for_directml(gpu_device); }

}  // namespace

std::vector<GigaamSessionAttempt> build_gigaam_attempts(inference::ExecutionProvider provider, const std::string& accelerator,
                                                        const std::string& gpu_device, const GpuSelector& select) {
    // The selector is not called for Cpu, so no GPU lookup takes place.
    if (provider == inference::ExecutionProvider::Cpu) return {{"CPU", inference::ExecutionProvider::Cpu, std::nullopt}};
    std::vector<GigaamSessionAttempt> attempts;
    const inference::GpuSelection chosen = select(gpu_device);
    const auto chosen_index = dxgi_index(chosen);
    attempts.push_back({fmt::format("DirectML '{}'", chosen.device_name.value_or("system default")),
                        inference::ExecutionProvider::DirectMl, chosen_index});
    // With "auto", or a choice that already fell back, a second selection would add nothing new,
    // so it is skipped.
    if (gpu_device != "auto" && !chosen.fell_back) {
        const inference::GpuSelection automatic = select("auto");
        const auto auto_index = dxgi_index(automatic);
        // Compared by index, not by name. If the setting picks adapter 1 and the automatic choice
        // is 0, the order is DirectML 1, DirectML 0, then CPU for accelerator "auto". If both are
        // 1, the middle attempt is left out.
        if (auto_index && (!chosen_index || *chosen_index != *auto_index)) {
            attempts.push_back({fmt::format("DirectML '{}' (auto fallback)", automatic.device_name.value_or("auto")),
                                inference::ExecutionProvider::DirectMl, auto_index});
        }
    }
    // An accelerator named explicitly gets no CPU attempt here, so its GPU failure reaches the
    // user instead of a silent switch to the CPU.
    if (accelerator == "auto") attempts.push_back({"CPU (final fallback)", inference::ExecutionProvider::Cpu, std::nullopt});
    return attempts;
}

AppResult<void> load_gigaam_model(GigaamSlot& slot, const std::filesystem::path& dir, const std::string& model_name,
                                  const std::string& accelerator, const SettingsSnapshot& config) {
    return load_gigaam_model(slot, dir, model_name, accelerator, config, directml_selection);
}

AppResult<void> load_gigaam_model(GigaamSlot& slot, const std::filesystem::path& dir, const std::string& model_name,
                                  const std::string& accelerator, const SettingsSnapshot& config,
                                  const GpuSelector& select) {
    const std::string gpu_device = config.get_str("gpu_device", "auto");
    log::info(kLogTarget, "Loading GigaAM model: {} from {} (accelerator: {}, gpu_device: {})", model_name,
              dir.string(), accelerator, gpu_device);

    // The quantised file first: it is what the catalogue downloads.
    const auto model_file = inference::first_present(dir, {"model.int8.onnx", "model.fp16.onnx", "model.onnx"});
    if (!model_file) {
        return tl::unexpected(AppError::model_load(fmt::format("No ONNX model file in {}", dir.string())));
    }
    // The error_code overload does not throw. An unreadable size is passed on as 0 and does not
    // stop the load, since the figure serves only the VRAM report.
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(*model_file, size_ec);
    inference::log_vram_requirement("GigaAM model", size_ec ? 0 : size);

    // On some platforms a directory opens as a stream and then reads as nothing, which would pass
    // for an empty vocabulary. A missing file gets past this test and is reported by the open
    // below.
    if (std::error_code kind_ec; std::filesystem::exists(dir / "vocab.txt", kind_ec) &&
                                 !std::filesystem::is_regular_file(dir / "vocab.txt", kind_ec)) {
        return tl::unexpected(AppError::model_load(
            fmt::format("Failed to read vocab.txt: {} is not a regular file", (dir / "vocab.txt").string())));
    }
    std::ifstream vocab_file(dir / "vocab.txt", std::ios::binary);
    if (!vocab_file) {
        const std::error_code ec(errno, std::generic_category());
        return tl::unexpected(AppError::model_load(fmt::format("Failed to read vocab.txt: {}", ec.message())));
    }
    // An empty file reads as no text (streaming an empty buffer sets failbit).
    std::stringstream vocab_text;
    vocab_text << vocab_file.rdbuf();
    // Parsing has no failure result: even an empty file gives a list of one "<unk>" entry, so the
    // load goes on to the session attempts.
    GigaamVocab vocab = parse_gigaam_vocab(vocab_text.str());

    const inference::ExecutionProvider provider = inference::onnx::usable_provider(inference::choose_execution_provider(accelerator));
    const auto attempts = build_gigaam_attempts(provider, accelerator, gpu_device, select);
    std::vector<inference::LoadFailure> failures;
    std::unique_ptr<Ort::Session> session;
    // Points into `attempts`, which is const and outlives the loop, so the pointer stays valid
    // when on_gpu is worked out from it.
    const GigaamSessionAttempt* winner = nullptr;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const GigaamSessionAttempt& attempt = attempts[i];
        log::info(kLogTarget, "GigaAM session attempt {}/{}: {}", i + 1, attempts.size(), attempt.label);
        auto opened = open_attempt(attempt, *model_file);
        if (!opened) {
            log::warn(kLogTarget, "GigaAM attempt {}/{} ({}) failed: {}", i + 1, attempts.size(), attempt.label,
                      opened.error());
            // One entry per failed attempt, in attempt order. on_gpu records where that attempt
            // ran, not what the settings asked for.
            failures.push_back({.on_gpu = attempt.provider != inference::ExecutionProvider::Cpu,
                                .damaged_file = false,
                                .text = fmt::format("{}: {}", attempt.label, opened.error())});
            continue;
        }
        // Each earlier pass ended in `continue`, so `i` is also the number of failures before this
        // success.
        if (i > 0) {
            log::warn(kLogTarget, "GigaAM session loaded on fallback target '{}' after {} earlier failure(s)",
                      attempt.label, i);
        }
        session = std::move(*opened);
        winner = &attempt;
        break;
    }
    if (!winner) return tl::unexpected(format_model_load_error("GigaAM", std::nullopt, failures));

    LoadedGigaamModel loaded;
    loaded.model_name = model_name;
    loaded.model_path = dir.string();
    loaded.session = std::make_shared<GigaamSession>();
    loaded.session->session = std::move(session);
    loaded.blank_idx = vocab.blank_idx;
    loaded.vocab = std::make_shared<const std::vector<std::string>>(std::move(vocab.tokens));
    // Taken from the attempt that succeeded: a load that began on DirectML and ended on "CPU
    // (final fallback)" is marked as not on the GPU.
    loaded.on_gpu = winner->provider != inference::ExecutionProvider::Cpu;
    // Must stay after the last failing step, because this is where the previous model is given up.
    slot.replace(std::move(loaded));
    log::info(kLogTarget, "GigaAM model loaded: {}", model_name);
    return {};
}

}  // namespace brimvale::engine::gigaam

/*
 * Collects system figures, the active engine, the model and selected settings into one Markdown
 * list. A single builder produces the text, and both the bundle answer and the file export call
 * it, so the two share one layout. Redaction runs once over the finished text, which means a newly
 * added line is covered as long as it is appended before the return. The export settles its
 * parameter and target first and builds the text only when there is somewhere to write it.
 */
#include "engine/diagnostics/diagnostics_text.hpp"

#include "file_access/file_guards.hpp"
#include "page_context/identity.hpp"
#include "engine/inference/gpu_info.hpp"
#include "engine/diagnostics/system_snapshot.hpp"
#include "engine/inference/engine_state.hpp"
#include "reporting/secret_redaction.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/diagnostics/system_info.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "log/log.hpp"
#include "platform/durable_write.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

namespace brimvale::engine::diagnostics {
namespace {

constexpr auto kLog = "brimvale_lib::engine::diagnostics";

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

using Json = nlohmann::json;

// The fallback is false, so a flag that was never set reads the same as one switched off.
std::string bool_text(const char* key) { return settings_cache::get_bool(key, false) ? "true" : "false"; }

// Three forms: "unknown" without an adapter or a name, the bare name when the memory total is 0,
// and otherwise both, so 8192 gives "name (8192 MB VRAM)".
std::string gpu_text() {
    const auto gpu = inference::query_gpu_info();
    if (!gpu || gpu->name.empty()) return "unknown";
    if (gpu->vram_total_mb == 0) return gpu->name;
    return fmt::format("{} ({} MB VRAM)", gpu->name, gpu->vram_total_mb);
}

// A loaded model wins over the `model_size` setting, which may name another one. A loaded model
// without an id shows the dash and does not fall back to the setting, since that could report a
// model that is not the one in memory.
std::string model_text(residency::ModelBackend& backend, inference::EngineKind engine) {
    if (is_engine_model_loaded(backend, engine)) {
        const auto info = loaded_model_info(backend, engine);
        return info && !info->id.empty() ? info->id : kNotSet;
    }
    return settings_cache::get_str("model_size", kNotSet);
}

}  // namespace

std::string build_diagnostics_text(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys) {
    // Taken once, so the CPU and RAM lines come from the same reading.
    const auto reading = refresh_system_snapshot();
    const auto os = platform::current_platform().system_facts->os();
    // Also read once: the engine line and the model line then speak of the same engine.
    const auto engine = inference::active_engine();

    std::string text;
    auto line = [&text](std::string_view s) {
        text += s;
        text += '\n';
    };
    line("**Brimvale diagnostics**");
    line(fmt::format("- Version: {}", page_context::kAppVersion));
    line(fmt::format("- OS: {} {} (kernel {}, {})", os.name, os.version, os.kernel_version, kArch));
    line(fmt::format("- CPU cores: {}", reading.cpu_count));
    line(fmt::format("- RAM total: {} MB", bytes_to_mb(reading.memory.total)));
    line(fmt::format("- GPU: {}", gpu_text()));
    // The service is the stored setting while the engine is the active one, so the two halves come
    // from different sources.
    line(fmt::format("- Service / engine: {} / {}", settings_cache::get_str("service", "whisper-cpp"), inference::engine_id(engine)));
    line(fmt::format("- Model: {}", model_text(backend, engine)));
    line(fmt::format("- Accelerator (whisper / ort): {} / {}", settings_cache::get_str("whisper_accelerator", "auto"),
                     settings_cache::get_str("ort_accelerator", "auto")));
    line(fmt::format("- Language: {}", settings_cache::get_str("language", kNotSet)));
    line(fmt::format("- Insert method: {}", settings_cache::get_str("insert_method", "auto")));
    line(fmt::format("- LLM post-process: {}", bool_text("llm_auto_postprocess")));
    line(fmt::format("- Voice commands: {}", bool_text("voice_commands_enabled")));
    line(fmt::format("- PTT glitches (absorbed / premature stops): {} / {}", hotkeys.ptt_release_glitches(),
                     hotkeys.ptt_premature_stops()));
    line(fmt::format("- Error reporting: {}", bool_text("error_reporting_enabled")));
    // Support receives this text; no stored key may be pasted along with it.
    return reporting::redact_stored_secrets(text);
}

Json get_diagnostics_bundle(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys) {
    return Json{{"bundle", build_diagnostics_text(backend, hotkeys)}};
}

AppResult<Json> export_diagnostics(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys, const Json& params) {
    // The order matters: `contains` guards the lookup, because operator[] on a const JSON object
    // needs the key to exist. An empty string passes here and is left to the target check.
    if (!params.is_object() || !params.contains("path") || !params["path"].is_string()) {
        return tl::unexpected(AppError::command("Missing 'path' parameter").with_code(ErrorCode::InvalidArgument));
    }
    const auto path = params["path"].get<std::string>();
    // Never over the program's own files: a "backup" of history.db or the
    // settings replaced by this text would lose them.
    auto target = file_access::open_write_target(path);
    // A refused target keeps its own error; only a failed write is wrapped as a storage error
    // below.
    if (!target) return tl::unexpected(target.error());
    // `target` has to live until the write returns, as the options receive just the raw pointer
    // from `folder.get()`.
    if (auto written = platform::write_file_durably(target->path, build_diagnostics_text(backend, hotkeys),
                                                    {.folder = target->folder.get()});
        !written) {
        return tl::unexpected(
            AppError::engine(fmt::format("Failed to write diagnostics to {}: {}", path, written.error().error.message()))
                .with_code(ErrorCode::Storage));
    }
    log::info(kLog, "Diagnostics exported to {}", path);
    return Json{{"status", "ok"}, {"path", path}};
}

}  // namespace brimvale::engine::diagnostics

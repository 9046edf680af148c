/*
 * Finds a GGML model file, loads it through whisper.cpp and keeps the result in a slot that
 * threads share. A load turns the settings into an ordered list of attempts, tries them until one
 * gives a context, works out where the model really runs, creates a decoding state and then swaps
 * the new model into the slot. Two device numberings run side by side: ggml's picks the device to
 * load on, the Vulkan one finds the card in the GPU list for flash attention. A model copied out
 * of the slot shares ownership of its context, which therefore survives a later swap.
 */
#include "engine/whisper/whisper_model.hpp"

#include "file_access/path_validation.hpp"

#include "data/data_paths.hpp"
#include "engine/inference/ggml_backends.hpp"
#include "engine/inference/model_load_errors.hpp"
#include "engine/models/ggml_file_check.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/models_folder.hpp"

#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <shared_mutex>

namespace brimvale::engine::whisper {
namespace {

namespace fs = std::filesystem;
constexpr auto kLogTarget = "brimvale_lib::engine::whisper";
constexpr auto kLoaderTarget = "brimvale_lib::engine::whisper::model_loader";
constexpr std::uint32_t kNvidiaVendor = 0x10DE;
// NVIDIA cards whose flash-attention path in ggml's Vulkan backend is broken.
constexpr const char* kNoFlashAttnModels[] = {"RTX 5050", "RTX 5060", "RTX 5070", "RTX 5080", "RTX 5090"};
constexpr const char* kStateFailure = "Failed to create a new whisper context.";

// whisper.cpp's log callback is global to the process, so one installation serves all loads. With
// call_once, a second thread loading at the same time waits until the callback and the backends
// are in place.
void redirect_native_logs_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(inference::forward_ggml_log, nullptr);
        inference::load_ggml_backends();  // also forwards ggml's own lines
    });
}

std::string optional_index(const std::optional<std::int32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// The `whisper_flash_attn` "auto" decision for a listed GPU: on unless it is
// an NVIDIA RTX 50 series; off without a device.
bool gpu_takes_flash_attn(bool has_device, std::int32_t vulkan_index, const std::vector<inference::GpuDevice>& gpus) {
    // A negative index must stop here: cast to unsigned, -1 would become 4294967295 in the
    // comparison below.
    if (!has_device || vulkan_index < 0) return false;
    const auto it = std::find_if(gpus.begin(), gpus.end(), [&](const inference::GpuDevice& g) {
        return g.vulkan_index && *g.vulkan_index == static_cast<std::uint32_t>(vulkan_index);
    });
    // A card that is not in the list cannot be judged, so flash attention stays off.
    if (it == gpus.end()) return false;
    if (it->vendor_id != kNvidiaVendor) return true;
    std::string upper = it->name;
    // The table is in upper case and matched as a substring: "GeForce RTX 5070 Ti" contains "RTX
    // 5070" and gets no flash attention, "GeForce RTX 4070" does. The lambda takes unsigned char
    // because toupper is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return std::none_of(std::begin(kNoFlashAttnModels), std::end(kNoFlashAttnModels),
                        [&](const char* model) { return upper.find(model) != std::string::npos; });
}

// Flash attention for one attempt with `setting` as `whisper_flash_attn`;
// the GPUs are listed only when the setting leaves it to the device.
bool flash_attn_for(const std::string& setting, bool has_device, std::int32_t vulkan_index) {
    // "on" wins even without a device; the loader masks the answer with use_gpu afterwards. A
    // value other than "on" and "off" is treated as "auto".
    if (setting == "on") return true;
    if (setting == "off") return false;
    if (!has_device) return false;
    return gpu_takes_flash_attn(has_device, vulkan_index, inference::enumerate_gpus());
}

std::optional<std::int32_t> as_index(const std::optional<std::uint32_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// The custom file counts only when it is a regular file inside the allowed
// roots (links resolved): a path edited into settings.json must not make the
// loader open a system file. Quiet, like every other unusable custom path.
bool custom_file_allowed(const std::string& custom) {
    std::error_code ec;
    // canonical fails on a missing file, which rejects the path. As links are resolved first, a
    // link inside a model folder is judged by where it points.
    const fs::path canonical = fs::canonical(custom, ec);
    if (ec || !fs::is_regular_file(canonical, ec)) return false;
    std::vector<fs::path> roots = file_access::static_allowed_roots();
    for (auto& root : file_access::normalise_roots(file_access::model_roots())) roots.push_back(std::move(root));
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return file_access::path_within(canonical, root); });
}

}  // namespace

WhisperDecodingState::~WhisperDecodingState() {
    // The body runs before the members are destroyed, so the context this object holds is still
    // alive while the state is freed.
    if (state) whisper_free_state(state);
}

std::optional<fs::path> resolve_whisper_model_path(const std::string& model_id, const SettingsSnapshot& config) {
    const std::string custom = config.get_str("custom_model_path", "");
    if (!custom.empty()) {
        if (custom_file_allowed(custom)) {
            log::info(kLoaderTarget, "Using custom model path: {}", custom);
            return fs::path(custom);
        }
    }
    // Reached with no custom path or a rejected one: the model id is then looked up in the ggml
    // models folder.
    return resolve_whisper_model_path(model_id, settings_cache::engine_models_dir("ggml"));
}

// Lists the load attempts in order of preference: the chosen GPU, the automatic GPU, the CPU. With
// accelerator "auto", a named card at index 1 and an automatic choice of 0, that gives GPU 1, GPU
// 0, CPU. "cpu" leaves just the last and "gpu" leaves it out, so the list always has an entry,
// which the loader relies on.
std::vector<WhisperLoadAttempt> build_whisper_load_attempts(
    const std::string& accelerator, const std::string& gpu_device, bool vulkan_pinned,
    const std::function<inference::GpuSelection(const std::string&)>& select, const GgmlDeviceOf& to_ggml) {
    // Translates a Vulkan index into ggml's device number. An attempt stores the translated number
    // as vulkan_device and the untranslated index as classify_device.
    const auto ggml_device = [&](const std::optional<std::int32_t>& index) -> std::optional<std::int32_t> {
        if (!index) return std::nullopt;
        return to_ggml(static_cast<std::uint32_t>(*index));
    };
    std::vector<WhisperLoadAttempt> attempts;
    if (accelerator != "cpu") {
        const inference::GpuSelection chosen = select(gpu_device);
        const std::string name = chosen.device_name.value_or("system default");
        const auto index = as_index(chosen.device_index);
        if (vulkan_pinned) {
            // No device number is stored for a pinned GPU, so the loader asks for device 0, and no
            // automatic GPU is tried after it. The index is still kept for the flash attention
            // decision.
            attempts.push_back({"GPU '" + name + "' (pinned)", std::nullopt, index, true});
        } else {
            attempts.push_back({"GPU '" + name + "'", ggml_device(index), index, true});
            // A second GPU is worth trying only if a particular one was asked for and found: after
            // "auto" or a selection that already fell back, no further GPU attempt is added.
            if (gpu_device != "auto" && !chosen.fell_back) {
                const inference::GpuSelection automatic = select("auto");
                const auto auto_index = as_index(automatic.device_index);
                // Skips the automatic choice when it is the card already tried, and adds it when
                // the first selection had no index to compare.
                if (auto_index && (!index || *index != *auto_index)) {
                    attempts.push_back({"GPU '" + automatic.device_name.value_or("auto") + "' (auto fallback)",
                                        ggml_device(auto_index), auto_index, true});
                }
            }
        }
    }
    if (accelerator != "gpu") attempts.push_back({"CPU", std::nullopt, std::nullopt, false});
    return attempts;
}

bool resolve_whisper_flash_attn(bool has_device, std::int32_t vulkan_index) {
    return flash_attn_for(settings_cache::get_str("whisper_flash_attn", "auto"), has_device, vulkan_index);
}

// The same decision made from a GPU list the caller already has, so the GPUs are not listed again.
bool resolve_whisper_flash_attn(bool has_device, std::int32_t vulkan_index, const std::vector<inference::GpuDevice>& gpus) {
    const std::string setting = settings_cache::get_str("whisper_flash_attn", "auto");
    if (setting == "on") return true;
    if (setting == "off") return false;
    return gpu_takes_flash_attn(has_device, vulkan_index, gpus);
}

bool gpu_attempt_has_device(const WhisperLoadAttempt& attempt, std::size_t ggml_gpu_count) {
    // No device number means device 0, just as the loader passes it on. With one ggml GPU, an
    // attempt without a number therefore has a device, while number 1 does not.
    const std::int32_t device = attempt.vulkan_device.value_or(0);
    return attempt.use_gpu && device >= 0 && static_cast<std::size_t>(device) < ggml_gpu_count;
}

// Says where the winning attempt really runs and, if that is not the GPU, why. A CPU win with no
// failures before it means the CPU was the first choice, so neither a reason nor the failure flag
// is set.
WhisperPlacement whisper_placement(const WhisperLoadAttempt& won, const std::vector<std::string>& failures,
                                   bool vulkan_gpu_listed, std::size_t ggml_gpu_count, bool gpu_present) {
    WhisperPlacement placement;
    // On a machine with no GPU at all, running on the CPU is not a fallback, so no reason is
    // given.
    if (!gpu_present && ggml_gpu_count == 0) return placement;
    if (won.use_gpu) {
        // A GPU attempt that whisper.cpp accepted without a ggml GPU device
        // runs on the CPU: that is a fallback, not a GPU model, but nothing
        // failed.
        placement.on_gpu = vulkan_gpu_listed && gpu_attempt_has_device(won, ggml_gpu_count);
        if (!placement.on_gpu) placement.gpu_fallback_reason = kNoVulkanReason;
    } else if (!failures.empty()) {
        // The first failure belongs to the most preferred attempt, so its text is the one
        // reported.
        placement.gpu_fallback_reason = failures.front();
        placement.cpu_after_gpu_failure = true;
    }
    return placement;
}

AppResult<void> load_whisper_model(WhisperSlot& slot, const std::string& model_path, const std::string& model_name) {
    return load_whisper_model(slot, model_path, model_name, SettingsSnapshot::current());
}

// Errors return before slot.replace, so a failed load leaves the slot and the model in it as they
// were. The settings come from `config` throughout, which keeps one load consistent if they change
// meanwhile.
AppResult<void> load_whisper_model(WhisperSlot& slot, const std::string& model_path, const std::string& model_name,
                                   const SettingsSnapshot& config) {
    redirect_native_logs_once();
    const std::string accelerator = config.get_str("whisper_accelerator", "auto");
    const std::string gpu_device = config.get_str("gpu_device", "auto");
    const std::string flash_attn = config.get_str("whisper_flash_attn", "auto");
    log::info(kLogTarget, "Loading GGML model: {} from {} (accelerator: {}, gpu_device: {})", model_name, model_path,
              accelerator, gpu_device);
    // whisper.cpp aborts or reports success on a damaged file: refuse it first.
    // A missing file goes on to the attempts, which report it as before.
    std::error_code ec;
    if (fs::exists(model_path, ec)) {
        if (auto checked = models::check_ggml_whisper_file(model_path); !checked) {
            return tl::unexpected(inference::format_model_load_error(
                "Whisper", model_name,
                {inference::LoadFailure{
                    .on_gpu = false, .damaged_file = true, .text = "invalid model file: " + checked.error()}}));
        }
    }
    // A missing file sets `ec` here, which skips the memory estimate and lets the attempts report
    // the failure.
    const auto size = fs::file_size(model_path, ec);
    if (!ec) inference::log_vram_requirement("Model", size);

    const auto attempts = build_whisper_load_attempts(
        accelerator, gpu_device, inference::pinned_vulkan_device().has_value(),
        [](const std::string& v) { return inference::select_gpu_for_vulkan(v); },
        [](std::uint32_t index) { return inference::ggml_vulkan_device(index); });
    const std::size_t ggml_gpus = inference::ggml_gpu_devices().size();
    // With the CPU attempt last, a GPU attempt that ggml has no device for
    // runs on the CPU (reported below); with GPU attempts only, the user
    // asked for the GPU and such an attempt fails.
    const bool cpu_attempt_last = !attempts.back().use_gpu;
    std::vector<inference::LoadFailure> failures;
    std::shared_ptr<whisper_context> context;
    std::size_t winner = 0;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const WhisperLoadAttempt& a = attempts[i];
        log::info(kLogTarget, "Loading '{}' attempt {}/{}: {}", model_name, i + 1, attempts.size(), a.label);
        // Takes the Vulkan index, not ggml's device number, because the GPU list is searched by
        // it; -1 stands for no index.
        const bool flash = flash_attn_for(flash_attn, a.classify_device.has_value(), a.classify_device.value_or(-1));
        log::info(kLogTarget, "whisper load: use_gpu={}, vulkan_device={}, classify_device={}, flash_attn={}",
                  a.use_gpu, optional_index(a.vulkan_device), optional_index(a.classify_device), flash);
        if (a.use_gpu && !cpu_attempt_last && !gpu_attempt_has_device(a, ggml_gpus)) {
            log::warn(kLogTarget, "Whisper attempt {}/{} ({}) failed: {}", i + 1, attempts.size(), a.label,
                      kNoGgmlDeviceError);
            // Not marked as damaged, since the file was never opened in this attempt.
            failures.push_back({.on_gpu = true, .damaged_file = false, .text = a.label + ": " + kNoGgmlDeviceError});
            continue;
        }
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = a.use_gpu;
        params.flash_attn = a.use_gpu && flash;
        params.gpu_device = a.use_gpu && a.vulkan_device ? *a.vulkan_device : 0;
        params.dtw_token_timestamps = false;
        // The context is created without a state of its own; one is made separately below, once an
        // attempt has won.
        whisper_context* raw = whisper_init_from_file_with_params_no_state(model_path.c_str(), params);
        if (raw != nullptr) {
            context.reset(raw, whisper_free);
            // Each earlier attempt left exactly one failure, so this index is also the number of
            // failures.
            winner = i;
            break;
        }
        // whisper.cpp gives no reason: a file it could not read counts as damaged.
        const std::string error = "failed to load model from '" + model_path + "'";
        log::warn(kLogTarget, "Whisper attempt {}/{} ({}) failed: {}", i + 1, attempts.size(), a.label, error);
        failures.push_back({.on_gpu = a.use_gpu, .damaged_file = true, .text = a.label + ": " + error});
    }
    if (!context) return tl::unexpected(format_model_load_error("Whisper", model_name, failures));
    if (winner > 0) {
        log::warn(kLogTarget, "Whisper model '{}' loaded on fallback target '{}' after {} earlier failure(s)",
                  model_name, attempts[winner].label, winner);
    }

    LoadedWhisperModel loaded;
    loaded.model_name = model_name;
    loaded.model_path = model_path;
    const WhisperLoadAttempt& won = attempts[winner];
    std::vector<std::string> failure_texts;
    for (const inference::LoadFailure& f : failures) failure_texts.push_back(f.text);
    // has_vulkan_gpu is asked only when a GPU attempt won; for a CPU win the answer would not be
    // used.
    const auto placement = whisper_placement(won, failure_texts, won.use_gpu && inference::has_vulkan_gpu(), ggml_gpus,
                                             !inference::enumerate_gpus().empty());
    loaded.on_gpu = placement.on_gpu;
    loaded.gpu_fallback_reason = placement.gpu_fallback_reason;
    loaded.cpu_after_gpu_failure = placement.cpu_after_gpu_failure;

    whisper_state* state = whisper_init_state(context.get());
    if (state == nullptr) {
        // Returning here releases the new context through its shared_ptr.
        return tl::unexpected(AppError(AppErrorKind::ModelLoad, std::string("Failed to create whisper state: ") + kStateFailure));
    }
    loaded.shared_state = std::make_shared<WhisperDecodingState>();
    loaded.shared_state->state = state;
    // The state holds its own reference to the context, so the context cannot be freed while
    // someone still uses the state.
    loaded.shared_state->context = context;
    loaded.context = context;

    // Logged before the swap because `loaded` is moved from there. The label names a GPU only if
    // the model really runs on one.
    log::info(kLogTarget, "Whisper model '{}' runs on {} with {} inference threads", model_name,
              loaded.on_gpu ? won.label : std::string("the CPU"), whisper_thread_count(loaded.cpu_after_gpu_failure));
    slot.replace(std::move(loaded));
    log::info(kLogTarget, "Model loaded successfully: {}", model_name);
    return {};
}

std::optional<LoadedWhisperModel> WhisperSlot::model() const {
    std::shared_lock guard(lock_);
    return model_;
}

// Waits at most `limit` for the lock. False means the time ran out and `out` was not touched; true
// with an empty `out` means that no model is loaded.
bool WhisperSlot::model_within(std::chrono::milliseconds limit, std::optional<LoadedWhisperModel>& out) const {
    std::shared_lock guard(lock_, std::defer_lock);
    if (!guard.try_lock_for(limit)) return false;
    out = model_;
    return true;
}

// An empty slot answers false, the same as a model on the CPU; `model` tells the two apart.
bool WhisperSlot::on_gpu() const {
    std::shared_lock guard(lock_);
    return model_ && model_->on_gpu;
}

std::optional<std::string> WhisperSlot::gpu_fallback_reason() const {
    std::shared_lock guard(lock_);
    if (!model_) return std::nullopt;
    return model_->gpu_fallback_reason;
}

bool WhisperSlot::cpu_after_gpu_failure() const {
    std::shared_lock guard(lock_);
    return model_ && model_->cpu_after_gpu_failure;
}

void WhisperSlot::replace(LoadedWhisperModel model) {
    // The previous model is freed outside the lock: its context may take a
    // while to release, and readers must not wait for that.
    std::optional<LoadedWhisperModel> previous;
    {
        std::unique_lock guard(lock_);
        previous = std::move(model_);
        model_ = std::move(model);
    }
    // Gives up the slot's reference only: a transcription that still holds a copy keeps the old
    // context until it is done.
    previous.reset();
}

void WhisperSlot::clear() {
    std::optional<LoadedWhisperModel> taken;
    {
        std::unique_lock guard(lock_);
        // Moving out of an optional leaves it holding a moved-from value, so model_ needs the
        // explicit reset to read as empty. `taken` is declared outside the block and destroyed
        // after the lock is released, so readers do not wait for the model to be freed.
        taken = std::move(model_);
        model_.reset();
    }
}

}  // namespace brimvale::engine::whisper

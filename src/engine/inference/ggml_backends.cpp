/*
 * Loads the ggml backends once per process, sends ggml's log output to the program's log and lists
 * the GPU devices found. load_ggml_backends finds the directory of the ggml base library, loads
 * the backends from there and logs the devices; ggml_gpu_devices triggers that load itself. The
 * log callback also keeps the latest error line of each thread, which take_last_ggml_error hands
 * out.
 */
#include "engine/inference/ggml_backends.hpp"

#include "engine/inference/gpu_devices.hpp"
#include "log/log.hpp"

#include <ggml-backend.h>

#include <dlfcn.h>

#include <mutex>
#include <string_view>
#include <utility>

namespace brimvale::engine::inference {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::ggml";

// The file the CPU backend was loaded from (the registry picked the variant
// for this processor's instruction set), found through one of its functions.
std::string cpu_backend_file() {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) return "none";
    void* fn = ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_backend_set_n_threads");
    Dl_info info{};
    // dladdr returns 0 on failure, the reverse of most system calls. "unknown" means a CPU backend
    // exists but its file could not be told, "none" that there is no such backend.
    if (fn == nullptr || ::dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return "unknown";
    return std::filesystem::path(info.dli_fname).filename().string();
}

bool is_gpu(ggml_backend_dev_t device) {
    const auto type = ggml_backend_dev_type(device);
    return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

}  // namespace

namespace {
// The last error line ggml or llama.cpp logged on this thread.
thread_local std::string t_last_error;
}  // namespace

// Reading also clears, so an old error is not reported twice. Call it on the thread where the
// error was logged; other threads have their own copy.
std::string take_last_ggml_error() { return std::exchange(t_last_error, std::string()); }

void forward_ggml_log(ggml_log_level level, const char* text, void*) {
    // Continuation pieces are dropped, as each remaining call is logged as a line of its own.
    if (text == nullptr || level == GGML_LOG_LEVEL_CONT) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    if (level == GGML_LOG_LEVEL_ERROR) t_last_error.assign(line);
    switch (level) {
    case GGML_LOG_LEVEL_ERROR: log::write(log::Level::Error, kLogTarget, line); break;
    case GGML_LOG_LEVEL_WARN: log::write(log::Level::Warn, kLogTarget, line); break;
    // ggml's info lines go one level down to Debug, and its debug lines fall to Trace below.
    case GGML_LOG_LEVEL_INFO: log::write(log::Level::Debug, kLogTarget, line); break;
    default: log::write(log::Level::Trace, kLogTarget, line); break;
    }
}

std::optional<std::filesystem::path> ggml_library_dir() {
    Dl_info info{};
    // Any function of the base library tells where the dynamic loader found it.
    if (::dladdr(reinterpret_cast<const void*>(&ggml_backend_cpu_buffer_type), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::nullopt;
    }
    std::error_code ec;
    // Resolves symbolic links, so the result is the directory of the real library file, not that
    // of a link to it.
    const auto file = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) return std::nullopt;
    return file.parent_path();
}

void load_ggml_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The environment and the log callback are set before the load, so that libraries reading
        // the environment as they load see it and their messages reach the log.
        apply_gpu_environment();
        ggml_log_set(forward_ggml_log, nullptr);
        const auto dir = ggml_library_dir();
        if (!dir) {
            log::error(kLogTarget, "ggml: cannot tell where the ggml libraries are; no backend loaded");
            // A normal return marks the once flag as done, so a later call does not try again.
            return;
        }
        ggml_backend_load_all_from_path(dir->c_str());
        std::string devices;
        for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t device = ggml_backend_dev_get(i);
            if (!devices.empty()) devices += ", ";
            devices += std::string(ggml_backend_dev_name(device)) + " (" + ggml_backend_dev_description(device) + ")";
        }
        log::info(kLogTarget, "ggml backends loaded from {} (CPU backend {}): {}", dir->string(), cpu_backend_file(),
                  devices.empty() ? "no device" : devices);
        // A missing CPU backend is only logged; callers get no error from this function.
        if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
            log::error(kLogTarget, "ggml: no CPU backend in {}; local recognition cannot run", dir->string());
        }
    });
}

std::vector<std::string> ggml_gpu_devices() {
    load_ggml_backends();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        // Integrated GPUs count too. The list holds descriptions, not device names, and is empty
        // when there is no GPU.
        if (is_gpu(device)) out.emplace_back(ggml_backend_dev_description(device));
    }
    return out;
}

}  // namespace brimvale::engine::inference

#pragma once
// ggml's compute backends. ggml comes as shared libraries: the base library,
// the backend registry, and beside them the backends themselves (Vulkan, and
// one CPU backend per x86-64 level), which are loaded once per process at run
// time; the registry picks the CPU backend that suits this processor.
// Log target `brimvale_lib::engine::ggml`.

#include <ggml.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::inference {

// The folder holding the ggml libraries this process runs with (found
// through the loaded base library); the backends sit beside them.
std::optional<std::filesystem::path> ggml_library_dir();

// Loads every backend found beside the ggml libraries, once per process, at
// the first model load or GPU query that needs them; later calls do nothing.
// ggml's Vulkan backend reads GGML_VK_VISIBLE_DEVICES while it loads, so this
// applies the GPU environment first. Logs the devices ggml ended up with.
// Blocking (the Vulkan backend probes drivers): never on the UI thread.
void load_ggml_backends();

// Descriptions of ggml's GPU devices (discrete and integrated), in the
// registry's order: whisper.cpp's `gpu_device` counts in this order. Loads the
// backends first.
std::vector<std::string> ggml_gpu_devices();

// Forwards ggml's and whisper.cpp's log lines into the application log:
// partial lines are dropped, trailing newlines removed, INFO becomes DEBUG.
void forward_ggml_log(ggml_log_level level, const char* text, void* user_data);

// The last error line forward_ggml_log saw on this thread (empty when none),
// cleared by the call: the reason a load just failed for.
std::string take_last_ggml_error();

}  // namespace brimvale::engine::inference

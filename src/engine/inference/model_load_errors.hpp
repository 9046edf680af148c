#pragma once
// Shared pieces of the local model loaders: the ONNX Runtime execution
// provider chosen from `ort_accelerator`, the user message for a failed GPU
// load, the error a failed load returns, and the video-memory estimate line.
// All stateless.
// Log targets `brimvale_lib::engine::onnx_common` (provider choice) and
// `brimvale_lib::engine::engine_common` (the rest).

#include "errors/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::inference {

enum class ExecutionProvider { Cpu, DirectMl };

// "directml" (exact) and every unknown value, "auto" and "" included, give
// DirectMl; "cuda" (not compiled in) and "cpu" give Cpu.
ExecutionProvider choose_execution_provider(std::string_view ort_accelerator);

// One of the fixed user messages, chosen by substrings of the lower-cased
// error the inference libraries gave, in the interface's language (Russian
// when the `language` setting is "ru", English otherwise). A damaged,
// truncated or unreadable model file gives the damaged-file message; the GPU
// messages (video memory, driver, initialisation, "on the GPU") only when a
// GPU was tried. A whisper context that could not be made is a GPU
// initialisation failure unless the CPU was tried as well.
std::string model_load_user_message(std::string_view error, bool gpu_attempted, bool cpu_attempted = false);
// model_load_user_message with a GPU tried and no CPU attempt.
std::string gpu_error_user_message(std::string_view error);

// One failed load attempt: whether it ran on a GPU, whether the loader's own
// check found the file damaged before any library read it, and the text
// ("<attempt label>: <error>").
struct LoadFailure {
    bool on_gpu = false;
    bool damaged_file = false;
    std::string text;
};

// Joins the failures' texts with " | ", classifies them, logs the failure
// and answers a ModelLoad error "<user message> (details: <details>)". A
// damaged file is coded Storage, every other failure Internal.
AppError format_model_load_error(std::string_view engine_label, const std::optional<std::string>& model_path,
                                 const std::vector<LoadFailure>& failures);

// The estimate size x 2^-30 x 1.3 GB: above 6.0 a warning, above 3.0 an info
// line, else nothing; a size of 0 logs nothing. Returns the line it logged,
// empty when none.
std::string log_vram_requirement(std::string_view model_name, std::uint64_t size_bytes);

}  // namespace brimvale::engine::inference

#pragma once
// The ONNX Runtime pieces every local ONNX model shares: the process's one
// runtime environment, the last step of opening a session
// (`open_onnx_session`), the DirectML execution provider (absent from the
// Linux runtime, so appending it always fails with the runtime's own text),
// tensors over caller-owned f32, i32 and i64 data, and runs with named inputs
// and outputs. No ONNX Runtime exception leaves this module: failures come
// back as the runtime's message text.
//
// The runtime library is opened on the first ONNX step (`ort_call`), not at
// start: the program is not linked against it, and its C++ API is built with
// ORT_API_MANUAL_INIT, so nothing may call into it before `load_onnx_runtime`
// succeeded. Every runtime object is made inside `ort_call`, or from a
// session that was.
// Log target `brimvale_lib::engine::onnx_common`.

#include "engine/inference/model_load_errors.hpp"

#include <onnxruntime_cxx_api.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::inference::onnx {

// The provider as the load logs print it: "Cpu" or "DirectMl".
const char* provider_name(ExecutionProvider provider);

// ONNX Runtime's graph optimisation level 3 (every optimisation, layout ones
// included).
inline constexpr GraphOptimizationLevel kGraphOptLevel3 = ORT_ENABLE_ALL;

// Keeps the runtime from reporting usage: no device id or event queue under
// the user's cache folder, no look-up of its collector. Sets the runtime's
// switch in the process environment, so it must run before any other thread
// exists (the program's main does); load_onnx_runtime calls it when the
// switch is not set yet.
void keep_onnx_runtime_offline();

// Opens the runtime library and hands its API to the C++ wrappers, once per
// process (thread-safe); later calls answer the first call's result. Error:
// "ONNX Runtime is not available: <reason>", the reason being the loader's
// ("cannot open libonnxruntime.so.1: ...") or "<library> has no API version
// <n>" for a runtime older than the headers.
tl::expected<void, std::string> load_onnx_runtime();

// The runtime environment, created on first use and kept for the process,
// with the runtime's usage events turned off. Requires a successful
// load_onnx_runtime.
Ort::Env& ort_env();

// Runs `step` and answers the runtime's message when it throws; first loads
// the runtime, answering load_onnx_runtime's error without running `step`
// when it cannot.
tl::expected<void, std::string> ort_call(const std::function<void()>& step);

// Appends ONNX Runtime's DirectML execution provider for the adapter index.
// The Linux runtime has no DirectML: this answers the runtime's error.
tl::expected<void, std::string> append_directml_provider(Ort::SessionOptions& options, std::int32_t device_index);

// Whether this ONNX Runtime offers the DirectML execution provider (never on
// Linux). Without it the loaders make no DirectML attempt: the models run on
// the CPU and no error speaks of a provider that cannot exist here.
bool directml_available();
// `provider`, or Cpu when it is DirectMl and the runtime has no DirectML.
ExecutionProvider usable_provider(ExecutionProvider provider);

// True when `path` is a regular file (after links): the only kind of entry a
// model or vocabulary may be read from. A FIFO or a device would block or
// never end.
bool is_regular_file(const std::filesystem::path& path);

// The last step of every session the program opens: fails with "File at
// `<path>` does not exist" before the runtime is called when the file is not
// there, and with "File at `<path>` is not a regular file" for a FIFO, a
// device or a folder; otherwise creates the session from the file with
// `options`.
tl::expected<std::unique_ptr<Ort::Session>, std::string> open_onnx_session(Ort::SessionOptions& options,
                                                                           const std::filesystem::path& model_file);

// Tensors over caller-owned data; the data must outlive the tensor's run.
Ort::Value tensor_f32(std::span<float> data, std::span<const std::int64_t> shape);
Ort::Value tensor_i32(std::span<std::int32_t> data, std::span<const std::int64_t> shape);
Ort::Value tensor_i64(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

// The names of a session's inputs and outputs, in the model's order.
std::vector<std::string> input_names(Ort::Session& session);
std::vector<std::string> output_names(Ort::Session& session);

struct NamedInput {
    const char* name;
    Ort::Value* value;
};

// One run with the given named inputs, answering the named outputs in order.
tl::expected<std::vector<Ort::Value>, std::string> run_session(Ort::Session& session,
                                                               std::span<const NamedInput> inputs,
                                                               std::span<const char* const> outputs);

// An output's dimensions and its f32 values (copied).
struct F32Output {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};
tl::expected<F32Output, std::string> read_f32(const Ort::Value& value);
// An output's integer values (i32 or i64), widened to i64.
tl::expected<std::vector<std::int64_t>, std::string> read_integers(const Ort::Value& value);

}  // namespace brimvale::engine::inference::onnx

/*
 * Opens ONNX Runtime at run time and wraps its calls so that steps run through ort_call report
 * failure as text instead of an exception. The first such step triggers load_onnx_runtime, which
 * opens the library, hands its API table to the C++ wrappers and keeps the outcome for the
 * process. After that a loader opens a session, wraps its own buffers as tensors, runs the session
 * and copies the outputs out with read_f32 or read_integers. The environment, the CPU memory
 * description and the DirectML answer are function-local statics, so none of them touches the
 * runtime before it is first needed.
 */
#include "engine/inference/onnx_session.hpp"

#include "shared_library.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace brimvale::engine::inference::onnx {
namespace {

// The runtime's own log goes to its default sink only from warnings up: our
// logs carry the program's side of every failure.
constexpr auto kEnvLogId = "brimvale";
constexpr auto kLogTarget = "brimvale_lib::engine::onnx_common";

// The runtime's file name, as the build links it (its soname).
constexpr auto kRuntimeLibrary = BRIMVALE_ONNXRUNTIME_LIBRARY;

// The runtime's own switch for its usage reports, read when its environment
// is created. Without it the runtime makes a device id and an event queue
// under $XDG_CACHE_HOME/Microsoft and looks up its collector's host; turning
// the events off on the environment afterwards (DisableTelemetryEvents)
// comes too late for the files.
constexpr auto kTelemetryOffVariable = "ORT_DISABLE_TELEMETRY";
constexpr auto kTelemetryOff = "1";

// Only the exact value "1" counts. With the variable unset or holding anything else, open_runtime
// has it overwritten, since the setenv call passes 1 for its overwrite argument.
bool telemetry_switched_off() {
    const char* value = std::getenv(kTelemetryOffVariable);
    return value != nullptr && std::string_view(value) == kTelemetryOff;
}

tl::expected<void, std::string> open_runtime() {
    // A process that did not switch the reports off at its start (a test or
    // benchmark binary) does it here, before the environment exists.
    if (!telemetry_switched_off()) keep_onnx_runtime_offline();
    auto library = SharedLibrary::open(kRuntimeLibrary);
    if (!library) return tl::unexpected(library.error());
    auto get_api_base = library->function<decltype(&OrtGetApiBase)>("OrtGetApiBase");
    if (!get_api_base) return tl::unexpected(get_api_base.error());
    const OrtApiBase* base = (*get_api_base)();
    // GetApi answers null when the library is too old to know the API version these headers were
    // built for.
    const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (api == nullptr) return tl::unexpected(fmt::format("{} has no API version {}", kRuntimeLibrary, ORT_API_VERSION));
    // With ORT_API_MANUAL_INIT the wrappers start without an API table, so no Ort:: object may be
    // created before this line has run.
    Ort::InitApi(api);
    log::debug(kLogTarget, "ONNX Runtime {} loaded from {}", base->GetVersionString(), kRuntimeLibrary);
    return {};
}

// A function-local static rather than a global: a global would call the runtime during program
// start, before its API table is set.
Ort::MemoryInfo& cpu_memory() {
    static Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return info;
}

template <typename T>
Ort::Value make_tensor(std::span<T> data, std::span<const std::int64_t> shape) {
    // The typed CreateTensor takes a count of elements, not bytes, and wraps the buffer without
    // copying it. A shape of {1, 80, 10} therefore needs 800 elements in `data`.
    return Ort::Value::CreateTensor<T>(cpu_memory(), data.data(), data.size(), shape.data(), shape.size());
}

std::vector<std::string> names(Ort::Session& session, bool inputs) {
    std::vector<std::string> out;
    Ort::AllocatorWithDefaultOptions allocator;
    const std::size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (std::size_t i = 0; i < n; ++i) {
        auto name = inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator);
        // The runtime allocated this name and the smart pointer frees it at the end of the
        // iteration, so the text is copied.
        out.emplace_back(name.get());
    }
    return out;
}

}  // namespace

const char* provider_name(ExecutionProvider provider) {
    return provider == ExecutionProvider::DirectMl ? "DirectMl" : "Cpu";
}

void keep_onnx_runtime_offline() { ::setenv(kTelemetryOffVariable, kTelemetryOff, 1); }

Ort::Env& ort_env() {
    static Ort::Env env = [] {
        Ort::Env made(ORT_LOGGING_LEVEL_ERROR, kEnvLogId);
        // The runtime's events stay off for this environment as well.
        made.DisableTelemetryEvents();
        return made;
    }();
    return env;
}

tl::expected<void, std::string> load_onnx_runtime() {
    // The static keeps a failure as well as a success: once the library could not be opened, later
    // calls get the same error and no new attempt is made in this process.
    static const tl::expected<void, std::string> loaded = [] {
        auto opened = open_runtime();
        if (!opened) {
            log::error(kLogTarget, "ONNX Runtime is not available: {}", opened.error());
            return tl::expected<void, std::string>(tl::unexpect, "ONNX Runtime is not available: " + opened.error());
        }
        return opened;
    }();
    return loaded;
}

// Ort::Exception derives from std::exception, so this catch covers the runtime's errors and those
// thrown by the steps themselves. The loading code must not go through ort_call in turn, because
// it would re-enter the static in load_onnx_runtime while that is still being initialised.
tl::expected<void, std::string> ort_call(const std::function<void()>& step) {
    if (auto loaded = load_onnx_runtime(); !loaded) return loaded;
    try {
        step();
        return {};
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

tl::expected<void, std::string> append_directml_provider(Ort::SessionOptions& options, std::int32_t device_index) {
    return ort_call([&] {
        options.AppendExecutionProvider("DML", {{"device_id", std::to_string(device_index)}});
    });
}

// The list of providers uses the full name "DmlExecutionProvider", while appending uses the short
// "DML". A runtime that cannot be loaded also gives false, and the answer is kept for the process.
bool directml_available() {
    static const bool available = [] {
        std::vector<std::string> providers;
        if (!ort_call([&] { providers = Ort::GetAvailableProviders(); })) return false;
        return std::find(providers.begin(), providers.end(), "DmlExecutionProvider") != providers.end();
    }();
    return available;
}

ExecutionProvider usable_provider(ExecutionProvider provider) {
    if (provider != ExecutionProvider::DirectMl || directml_available()) return provider;
    static std::once_flag said;
    std::call_once(said, [] { log::info(kLogTarget, "DirectML is not available here: ONNX models run on the CPU"); });
    return ExecutionProvider::Cpu;
}

bool is_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

tl::expected<std::unique_ptr<Ort::Session>, std::string> open_onnx_session(Ort::SessionOptions& options,
                                                                           const std::filesystem::path& model_file) {
    std::error_code ec;
    // The wording of this error and the next matters: classify_load_error looks for "does not
    // exist" and "is not a regular file" and answers with the damaged-file message.
    if (!std::filesystem::exists(model_file, ec)) {
        return tl::unexpected(fmt::format("File at `{}` does not exist", model_file.string()));
    }
    // The onnx:: qualifier is needed. A plain call with a std::filesystem::path would also find
    // std::filesystem::is_regular_file through argument-dependent lookup and be ambiguous.
    if (!onnx::is_regular_file(model_file)) {
        return tl::unexpected(fmt::format("File at `{}` is not a regular file", model_file.string()));
    }
    std::unique_ptr<Ort::Session> session;
    // ort_env() is called inside the step, so the environment is created only after ort_call has
    // loaded the runtime.
    auto created = ort_call([&] { session = std::make_unique<Ort::Session>(ort_env(), model_file.c_str(), options); });
    if (!created) return tl::unexpected(created.error());
    return session;
}

Ort::Value tensor_f32(std::span<float> data, std::span<const std::int64_t> shape) { return make_tensor(data, shape); }
Ort::Value tensor_i32(std::span<std::int32_t> data, std::span<const std::int64_t> shape) {
    return make_tensor(data, shape);
}
Ort::Value tensor_i64(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
    return make_tensor(data, shape);
}

std::vector<std::string> input_names(Ort::Session& session) { return names(session, true); }
std::vector<std::string> output_names(Ort::Session& session) { return names(session, false); }

// Ort::Value can only be moved and Run wants the inputs in one contiguous array, so the caller's
// values are moved into in_values and back afterwards. The inputs must point to distinct values,
// since one listed twice would already be empty at its second move.
tl::expected<std::vector<Ort::Value>, std::string> run_session(Ort::Session& session,
                                                               std::span<const NamedInput> inputs,
                                                               std::span<const char* const> outputs) {
    std::vector<const char*> in_names;
    std::vector<Ort::Value> in_values;
    in_names.reserve(inputs.size());
    in_values.reserve(inputs.size());
    for (const NamedInput& input : inputs) {
        in_names.push_back(input.name);
        in_values.push_back(std::move(*input.value));
    }
    std::vector<Ort::Value> result;
    auto ran = ort_call([&] {
        result = session.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(), in_values.size(),
                             outputs.data(), outputs.size());
    });
    // The inputs go back to the caller, who may reuse them for the next run.
    for (std::size_t i = 0; i < inputs.size(); ++i) *inputs[i].value = std::move(in_values[i]);
    // Checked only after the inputs have been handed back, so the caller's tensors are restored
    // after a failed run too.
    if (!ran) return tl::unexpected(ran.error());
    return result;
}

tl::expected<F32Output, std::string> read_f32(const Ort::Value& value) {
    F32Output out;
    auto read = ort_call([&] {
        auto info = value.GetTensorTypeAndShapeInfo();
        // GetTensorData reinterprets the buffer without converting it, so another element type has
        // to be refused first. The throw stays inside the step and comes back as the error text.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            throw std::runtime_error(fmt::format("tensor element type {} is not f32",
                                                 static_cast<int>(info.GetElementType())));
        }
        out.shape = info.GetShape();
        const float* data = value.GetTensorData<float>();
        out.values.assign(data, data + info.GetElementCount());
    });
    if (!read) return tl::unexpected(read.error());
    return out;
}

// Only the flat values are returned, not the shape. Assigning from the i32 buffer widens element
// by element and keeps the sign, so -1 stays -1.
tl::expected<std::vector<std::int64_t>, std::string> read_integers(const Ort::Value& value) {
    std::vector<std::int64_t> out;
    auto read = ort_call([&] {
        auto info = value.GetTensorTypeAndShapeInfo();
        const std::size_t n = info.GetElementCount();
        switch (info.GetElementType()) {
            case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: {
                const auto* data = value.GetTensorData<std::int64_t>();
                out.assign(data, data + n);
                break;
            }
            case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: {
                const auto* data = value.GetTensorData<std::int32_t>();
                out.assign(data, data + n);
                break;
            }
            default:
                throw std::runtime_error(fmt::format("tensor element type {} is not an integer type",
                                                     static_cast<int>(info.GetElementType())));
        }
    });
    if (!read) return tl::unexpected(read.error());
    return out;
}

}  // namespace brimvale::engine::inference::onnx

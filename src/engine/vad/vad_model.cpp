/*
 * Finds the Silero VAD model on disk, opens it with ONNX Runtime and keeps the session behind a
 * mutex. A load searches the folders in order and builds the new session without holding the lock,
 * which it takes only to swap the session in, so detections can go on with the old one meanwhile.
 * Detections reach the session through with_session, under that same lock.
 */
#include "engine/vad/vad_model.hpp"

#include "data/data_paths.hpp"
#include "engine/inference/onnx_session.hpp"
#include "log/log.hpp"
#include "runtime/process_args.hpp"
#include "data/resource_path.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <system_error>

namespace brimvale::engine::vad {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::vad";

}  // namespace

std::optional<std::filesystem::path> find_vad_model(const std::vector<std::filesystem::path>& roots) {
    for (const auto& root : roots) {
        auto candidate = root / kVadModelRelativePath;
        // The first whose metadata can be read.
        std::error_code ec;
        // The error_code form does not throw on a folder that cannot be read; that root is passed
        // over and the next one tried.
        if (std::filesystem::exists(candidate, ec) && !ec) return candidate;
    }
    return std::nullopt;
}

// The order is the precedence, since find_vad_model stops at the first hit: a model beside the
// executable wins over one in the data folder. When the executable's folder is unknown, only the
// data folder is searched.
std::vector<std::filesystem::path> vad_model_roots() {
    std::vector<std::filesystem::path> roots;
    if (auto exe = executable_dir()) {
        roots.push_back(*exe);
        roots.push_back(installed_resource_dir(*exe));
    }
    roots.push_back(data_paths::data_dir());
    return roots;
}

bool VadSession::loaded() const {
    std::lock_guard guard(lock_);
    return session_ != nullptr;
}

AppResult<void> VadSession::load() { return load(vad_model_roots()); }

AppResult<void> VadSession::load(const std::vector<std::filesystem::path>& roots) {
    const auto path = find_vad_model(roots);
    if (!path) return tl::unexpected(AppError::model_load("Silero VAD model not found (models/sherpa/silero_vad.onnx)"));
    log::info(kLogTarget, "Loading Silero VAD model from: {}", path->string());
    const unsigned threads = default_thread_count(kVadMinThreads, kVadMaxThreads, kVadFallbackThreads);

    // Starts as an empty wrapper, so that the real options are created inside ort_call, which
    // hands a failure back as a value.
    Ort::SessionOptions options{nullptr};
    if (auto ok = inference::onnx::ort_call([&] { options = Ort::SessionOptions(); }); !ok) {
        return tl::unexpected(AppError::model_load(fmt::format("Failed to create VAD session builder: {}", ok.error())));
    }
    if (auto ok = inference::onnx::ort_call([&] { options.SetIntraOpNumThreads(static_cast<int>(threads)); }); !ok) {
        return tl::unexpected(AppError::model_load(fmt::format("Failed to set VAD intra threads: {}", ok.error())));
    }
    if (auto ok = inference::onnx::ort_call([&] { options.SetGraphOptimizationLevel(inference::onnx::kGraphOptLevel3); }); !ok) {
        return tl::unexpected(AppError::model_load(fmt::format("Failed to set VAD opt level: {}", ok.error())));
    }
    auto session = inference::onnx::open_onnx_session(options, *path);
    if (!session) return tl::unexpected(AppError::model_load(fmt::format("Failed to load VAD model: {}", session.error())));
    log::info(kLogTarget, "VAD session: intra_threads={}, opt_level=Level3", threads);
    {
        std::lock_guard guard(lock_);
        // The assignment destroys the earlier session. With the lock held, no with_session
        // callback can still be using it.
        session_ = std::move(*session);
    }
    log::info(kLogTarget, "Silero VAD model loaded");
    return {};
}

// The callback runs with the lock held, so it must not call loaded, load or with_session on this
// object: the mutex is not recursive. It must not keep the reference either, because a later load
// destroys the session.
bool VadSession::with_session(const std::function<void(Ort::Session&)>& use) {
    std::lock_guard guard(lock_);
    if (!session_) return false;
    use(*session_);
    return true;
}

}  // namespace brimvale::engine::vad

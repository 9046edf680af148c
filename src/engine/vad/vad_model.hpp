#pragma once
// The voice-activity model (Silero VAD v5 in ONNX form) and its loaded
// session (VadSession, owned by the voice-activity module that detects with
// it). The file is models/sherpa/silero_vad.onnx beside the executable or in
// the data folder; the working folder is never searched, so a file planted
// there cannot be run.
// Log target `brimvale_lib::engine::vad`.

#include "errors/app_error.hpp"

#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brimvale::engine::vad {

inline constexpr auto kVadModelRelativePath = "models/sherpa/silero_vad.onnx";
// Intra-op threads of the session: default_thread_count(1, 4, 2).
inline constexpr unsigned kVadMinThreads = 1;
inline constexpr unsigned kVadMaxThreads = 4;
inline constexpr unsigned kVadFallbackThreads = 2;

// The first folder of `roots` holding the model file; nothing when none does.
std::optional<std::filesystem::path> find_vad_model(const std::vector<std::filesystem::path>& roots);
// The folders searched: the executable's folder, the installed resource
// folder (<prefix>/share/brimvale), then the data folder.
std::vector<std::filesystem::path> vad_model_roots();

// One loaded model session and its lock; empty until a load succeeds.
// Safe from any thread.
class VadSession {
public:
    bool loaded() const;
    // Opens the model found in vad_model_roots() and stores its session (the
    // previous one dropped). Errors are ModelLoad; the loaded session stays
    // on failure.
    AppResult<void> load();
    // The same from an explicit list of folders (tests).
    AppResult<void> load(const std::vector<std::filesystem::path>& roots);
    // Runs `use` with the session under the session's lock (one detection at
    // a time); false without running it when no session is loaded.
    bool with_session(const std::function<void(Ort::Session&)>& use);

private:
    mutable std::mutex lock_;
    std::unique_ptr<Ort::Session> session_;
};

}  // namespace brimvale::engine::vad

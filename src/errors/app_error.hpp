#pragma once
// The application-wide error value. Every fallible operation of the back end
// that reaches the interface reports an `AppError`; the interface receives its
// display text ("Settings error: ...") together with its code and, where one
// is set, its reason. The kinds, their order and their prefixes are part of
// the program's external behaviour.

#include "errors/error_code.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brimvale {

enum class AppErrorKind : std::uint8_t {
    Command,
    Shell,
    Io,
    Json,
    Engine,
    DownloadCancelled,
    InsufficientDiskSpace,
    AudioDevice,
    ModelLoad,
    ModelLoading,
    PathSecurity,
    ApiAuth,
    Transcription,
    Settings,
};

// Why an operation failed, where a caller decides on it. Callers test the
// reason, never the text: texts are for people and may change.
enum class AppErrorReason : std::uint8_t {
    Unspecified,
    AlreadyRecording,   // a recording runs already
    NoModelLoaded,      // no speech model is resident for the recogniser
    NotRecording,       // nothing records
    ModelStillLoading,  // a speech model is being loaded
    BenchRunning,       // the performance benchmark runs
    OwnFolder,          // a write into the program's own folder
    OutsideRoots,       // a path outside the folders the program may use
    ModelLoadFailed,    // the speech model could not be loaded
    HotkeyNeedsModifier,  // a recording hotkey without a modifier
    HotkeyNeedsKey,       // a cancel hotkey of modifiers alone
    HotkeyOverlap,        // the recording and cancel hotkeys overlap
    HotkeyMouseButton,    // a mouse button as a global shortcut
    HotkeyUnsupported,    // a combination the desktop cannot take as a shortcut
    HotkeyTaken,          // the desktop refused the shortcut (another program holds it)
    MicUnavailable,       // the audio input device could not be used
    AccessDenied,         // the system denied access to a file or device
    ControlCharacters,    // a path with control characters
    NotAbsolute,          // a path that is not absolute
    SystemFolder,         // the file-system root or a system folder
    NotAFolder,           // a path that names something other than a folder
    FolderNotCreatable,   // a missing folder outside the home folder
    PathMissing,          // a path that does not exist
    SoundTooLarge,        // a sound file above the size limit
    NotASound,            // a file that is not a readable WAV sound
    NotAModelFile,        // a file that is not a speech model
    TimedOut,             // an outside server took the connection but did not answer in time
    LlmModelUnavailable,  // the chosen LLM model is not offered by the provider
    LlmModelMissing,      // no LLM model is chosen
    LlmKeyMissing,        // the LLM provider's API key is not set
    LlmBaseUrlMissing,    // the custom LLM provider has no address
    LlmNoContent,         // the LLM answered without text
    UpdateBadRelease,     // the update server's release description is not valid
    UpdateSignature,      // an update's signature is missing, undecodable or does not match
    HostUnknown,          // an outside server's name did not resolve
    FolderShownInstead,   // nothing opened the folder; the windows show its path instead
};

// The wire name of a reason ("already_recording", ...); empty for Unspecified.
std::string_view app_error_reason_name(AppErrorReason reason);

class AppError {
public:
    AppError(AppErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    AppError(AppErrorKind kind, AppErrorReason reason, std::string message)
        : kind_(kind), reason_(reason), message_(std::move(message)) {}

    static AppError command(std::string m) { return {AppErrorKind::Command, std::move(m)}; }
    static AppError shell(std::string m) { return {AppErrorKind::Shell, std::move(m)}; }
    // A filesystem or other system error: its own text follows the prefix; a
    // missing file is NotFound, every other one Storage.
    static AppError io(const std::error_code& ec);
    static AppError io(const std::system_error& e);
    static AppError json(std::string m) { return {AppErrorKind::Json, std::move(m)}; }
    static AppError engine(std::string m) { return {AppErrorKind::Engine, std::move(m)}; }
    static AppError download_cancelled() { return {AppErrorKind::DownloadCancelled, {}}; }
    static AppError insufficient_disk_space(std::string m) { return {AppErrorKind::InsufficientDiskSpace, std::move(m)}; }
    static AppError audio_device(std::string m) { return {AppErrorKind::AudioDevice, std::move(m)}; }
    // An input device that could not be found, listed or opened.
    static AppError mic_unavailable(std::string m) {
        return {AppErrorKind::AudioDevice, AppErrorReason::MicUnavailable, std::move(m)};
    }
    static AppError model_load(std::string m) { return {AppErrorKind::ModelLoad, std::move(m)}; }
    static AppError model_loading(std::string m) { return {AppErrorKind::ModelLoading, std::move(m)}; }
    static AppError path_security(std::string m) { return {AppErrorKind::PathSecurity, std::move(m)}; }
    static AppError api_auth(std::string m) { return {AppErrorKind::ApiAuth, std::move(m)}; }
    static AppError transcription(std::string m) { return {AppErrorKind::Transcription, std::move(m)}; }
    static AppError settings(std::string m) { return {AppErrorKind::Settings, std::move(m)}; }

    // The same error with `code` in place of the one its kind and reason give.
    AppError with_code(ErrorCode code) const& {
        AppError copy = *this;
        copy.code_ = code;
        return copy;
    }
    AppError with_code(ErrorCode code) && {
        code_ = code;
        return std::move(*this);
    }

    AppErrorKind kind() const { return kind_; }
    AppErrorReason reason() const { return reason_; }
    // What the user can do about it: the code given with with_code(), else the
    // one the reason gives, else the kind's.
    ErrorCode code() const;
    // The payload text alone, without the kind's prefix.
    const std::string& message() const { return message_; }
    // The text the interface receives: the kind's prefix followed by the
    // payload, nothing appended ("Download cancelled" has no payload).
    std::string display() const;
    // The snake_case name under which a failure of this kind is filed as an
    // error report; empty for the kinds that are never reported.
    std::string_view report_name() const;
    // False for DownloadCancelled, InsufficientDiskSpace, ModelLoading and
    // ApiAuth: expected outcomes, not faults worth a report.
    bool is_reported() const { return !report_name().empty(); }
    // The serialised form every command answers with: a JSON string holding
    // the display text.
    nlohmann::json to_json() const { return display(); }
    // The fields an error event or a failed answer carries: "error" (the
    // display text), "code" and, when the reason is set, "reason".
    nlohmann::json fields() const;

private:
    AppErrorKind kind_;
    AppErrorReason reason_ = AppErrorReason::Unspecified;
    std::optional<ErrorCode> code_;
    std::string message_;
};

// `nlohmann::json j = error;` gives the display text, as to_json() does.
inline void to_json(nlohmann::json& j, const AppError& e) { j = e.display(); }

template <typename T>
using AppResult = tl::expected<T, AppError>;

}  // namespace brimvale

#pragma once
// The application-wide error value. Every fallible operation of the back end
// that reaches the interface reports an `AppError`; the interface only ever
// sees its display text ("Settings error: ..."), which it matches against fixed
// English phrases, so the kinds, their order and their prefixes are part of
// the program's external behaviour.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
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
    AlreadyRecording,  // a recording runs already
    NoModelLoaded,     // no speech model is resident for the recogniser
    NotRecording,      // nothing records
};

class AppError {
public:
    AppError(AppErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    AppError(AppErrorKind kind, AppErrorReason reason, std::string message)
        : kind_(kind), reason_(reason), message_(std::move(message)) {}

    static AppError command(std::string m) { return {AppErrorKind::Command, std::move(m)}; }
    static AppError shell(std::string m) { return {AppErrorKind::Shell, std::move(m)}; }
    static AppError io(const std::error_code& ec) { return {AppErrorKind::Io, ec.message()}; }
    // A filesystem or other system error: its own text follows the prefix.
    static AppError io(const std::system_error& e) { return {AppErrorKind::Io, e.what()}; }
    static AppError json(std::string m) { return {AppErrorKind::Json, std::move(m)}; }
    static AppError json(const nlohmann::json::exception& e) { return {AppErrorKind::Json, e.what()}; }
    static AppError engine(std::string m) { return {AppErrorKind::Engine, std::move(m)}; }
    static AppError download_cancelled() { return {AppErrorKind::DownloadCancelled, {}}; }
    static AppError insufficient_disk_space(std::string m) { return {AppErrorKind::InsufficientDiskSpace, std::move(m)}; }
    static AppError audio_device(std::string m) { return {AppErrorKind::AudioDevice, std::move(m)}; }
    static AppError model_load(std::string m) { return {AppErrorKind::ModelLoad, std::move(m)}; }
    static AppError model_loading(std::string m) { return {AppErrorKind::ModelLoading, std::move(m)}; }
    static AppError path_security(std::string m) { return {AppErrorKind::PathSecurity, std::move(m)}; }
    static AppError api_auth(std::string m) { return {AppErrorKind::ApiAuth, std::move(m)}; }
    static AppError transcription(std::string m) { return {AppErrorKind::Transcription, std::move(m)}; }
    static AppError settings(std::string m) { return {AppErrorKind::Settings, std::move(m)}; }

    AppErrorKind kind() const { return kind_; }
    AppErrorReason reason() const { return reason_; }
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

private:
    AppErrorKind kind_;
    AppErrorReason reason_ = AppErrorReason::Unspecified;
    std::string message_;
};

// `nlohmann::json j = error;` gives the display text, as to_json() does.
inline void to_json(nlohmann::json& j, const AppError& e) { j = e.display(); }

template <typename T>
using AppResult = tl::expected<T, AppError>;

}  // namespace brimvale

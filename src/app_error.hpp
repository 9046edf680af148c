#pragma once
// The application-wide error value. Every fallible operation of the back end
// that reaches the interface reports an `AppError`; the interface only ever
// sees its display text ("Settings error: ..."), which it matches against fixed
// English phrases, so the kinds, their order and their prefixes are part of
// the program's external behaviour.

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

class AppError {
public:
    AppError(AppErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static AppError command(std::string m) { return {AppErrorKind::Command, std::move(m)}; }
    static AppError shell(std::string m) { return {AppErrorKind::Shell, std::move(m)}; }
    static AppError io(const std::error_code& ec) { return {AppErrorKind::Io, ec.message()}; }
    static AppError json(std::string m) { return {AppErrorKind::Json, std::move(m)}; }
    static AppError engine(std::string m) { return {AppErrorKind::Engine, std::move(m)}; }
    static AppError download_cancelled() { return {AppErrorKind::DownloadCancelled, {}}; }
    static AppError settings(std::string m) { return {AppErrorKind::Settings, std::move(m)}; }

    AppErrorKind kind() const { return kind_; }
    // The payload text alone, without the kind's prefix.
    const std::string& message() const { return message_; }
    // The text the interface receives: the kind's prefix followed by the
    // payload, nothing appended ("Download cancelled" has no payload).
    std::string display() const;
    // The snake_case name under which a failure of this kind is filed as an
    // error report; empty for the kinds that are never reported.
    std::string_view report_name() const;

private:
    AppErrorKind kind_;
    std::string message_;
};

template <typename T>
using AppResult = tl::expected<T, AppError>;

}  // namespace brimvale

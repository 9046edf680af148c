/*
 * Turns an application error into the forms others read: display text, an error code, a reason
 * name, a report name and a JSON object. Two constant tables, indexed by the numeric values of the
 * kind and reason enumerations, hold the texts and default codes, so rows and enumerators must
 * stay in the same order. An error may also carry a code of its own, which the I/O factories use
 * for missing files. The JSON form is built from the display text and the resolved code.
 */
#include "errors/app_error.hpp"

#include <array>
#include <cerrno>

namespace brimvale {
namespace {

// What a kind contributes to its errors. The kind's value is the row index, so a kind inserted or
// moved in the enumeration needs the same change in the table.
struct KindText {
    std::string_view prefix;
    std::string_view report_name;
    ErrorCode code;  // the code of an error of this kind without a reason
};

// Indexed by AppErrorKind; the order of the enumeration.
constexpr KindText kKindTexts[] = {
    {"Command error: ", "command", ErrorCode::InvalidArgument},
    {"Shell error: ", "shell", ErrorCode::Internal},
    {"IO error: ", "io", ErrorCode::Storage},
    {"JSON error: ", "json", ErrorCode::InvalidArgument},
    {"Engine error: ", "engine", ErrorCode::Internal},
    {"", "", ErrorCode::Cancelled},  // DownloadCancelled: fixed text, never reported
    {"Insufficient disk space: ", "", ErrorCode::Storage},
    {"Audio device error: ", "audio_device", ErrorCode::NotFound},
    {"Model load error: ", "model_load", ErrorCode::Internal},
    {"Model loading error: ", "", ErrorCode::Busy},
    {"Path security error: ", "path_security", ErrorCode::RefusedPath},
    {"API auth error: ", "", ErrorCode::Service},
    {"Transcription error: ", "transcription", ErrorCode::Internal},
    {"Settings error: ", "settings", ErrorCode::InvalidArgument},
};

struct ReasonText {
    std::string_view name;
    // Left empty where the same reason can accompany different failures or adds nothing to the
    // kind: "mic_unavailable" under the audio device kind resolves to NotFound from that kind's
    // row.
    std::optional<ErrorCode> code;  // none: the kind's code
};

// Indexed by AppErrorReason; the order of the enumeration.
constexpr std::array<ReasonText, 36> kReasonTexts = {{
    {"", std::nullopt},
    {"already_recording", ErrorCode::Busy},
    {"no_model_loaded", ErrorCode::NotFound},
    {"not_recording", ErrorCode::InvalidArgument},
    {"model_still_loading", ErrorCode::Busy},
    {"bench_running", ErrorCode::Busy},
    {"own_folder", ErrorCode::RefusedPath},
    {"outside_roots", ErrorCode::RefusedPath},
    {"model_load_failed", std::nullopt},
    {"hotkey_needs_modifier", ErrorCode::InvalidArgument},
    {"hotkey_needs_key", ErrorCode::InvalidArgument},
    {"hotkey_overlap", ErrorCode::InvalidArgument},
    {"hotkey_mouse_button", ErrorCode::Unsupported},
    {"hotkey_unsupported", ErrorCode::Unsupported},
    {"hotkey_taken", ErrorCode::Busy},
    {"mic_unavailable", std::nullopt},
    {"access_denied", ErrorCode::RefusedPath},
    {"control_characters", ErrorCode::InvalidArgument},
    {"not_absolute", ErrorCode::InvalidArgument},
    {"system_folder", ErrorCode::RefusedPath},
    {"not_a_folder", ErrorCode::InvalidArgument},
    {"folder_not_creatable", ErrorCode::RefusedPath},
    {"path_missing", ErrorCode::NotFound},
    {"sound_too_large", ErrorCode::InvalidArgument},
    {"not_a_sound", ErrorCode::InvalidArgument},
    {"not_a_model_file", ErrorCode::InvalidArgument},
    {"timed_out", ErrorCode::Network},
    {"llm_model_unavailable", ErrorCode::NotFound},
    {"llm_model_missing", ErrorCode::InvalidArgument},
    {"llm_key_missing", ErrorCode::Service},
    {"llm_base_url_missing", ErrorCode::InvalidArgument},
    {"llm_no_content", ErrorCode::Service},
    {"update_bad_release", ErrorCode::Service},
    {"update_signature", ErrorCode::Service},
    {"host_unknown", ErrorCode::Network},
    {"folder_shown_instead", std::nullopt},
}};
// Catches a reason appended without enlarging the table, provided the enumerator named here is
// kept as the last one. It compares counts only, so two swapped rows would still compile and give
// wrong names and codes.
static_assert(kReasonTexts.size() == static_cast<std::size_t>(AppErrorReason::FolderShownInstead) + 1);

// Comparing with std::errc goes through the error category's mapping, so platform-specific codes
// that map to the same condition match too.
bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }
bool is_denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

std::string_view app_error_reason_name(AppErrorReason reason) {
    return kReasonTexts[static_cast<std::size_t>(reason)].name;
}

// A missing file gets an explicit code, as the I/O kind alone would give Storage. A refused access
// gets a reason instead, whose table row supplies RefusedPath and which also appears in the JSON
// fields.
AppError AppError::io(const std::error_code& ec) {
    AppError error{AppErrorKind::Io, ec.message()};
    if (is_missing(ec)) error.code_ = ErrorCode::NotFound;
    if (is_denied(ec)) error.reason_ = AppErrorReason::AccessDenied;
    return error;
}

AppError AppError::io(const std::system_error& e) {
    // what() may include the context given when the exception was thrown, which the bare error
    // code's message lacks.
    AppError error{AppErrorKind::Io, e.what()};
    if (is_missing(e.code())) error.code_ = ErrorCode::NotFound;
    if (is_denied(e.code())) error.reason_ = AppErrorReason::AccessDenied;
    return error;
}

// The most specific source wins: the error's own code, then the reason's, then the kind's. An I/O
// error with reason AccessDenied and no code of its own gives RefusedPath; with neither, it gives
// Storage.
ErrorCode AppError::code() const {
    if (code_) return *code_;
    if (const auto& by_reason = kReasonTexts[static_cast<std::size_t>(reason_)].code) return *by_reason;
    return kKindTexts[static_cast<int>(kind_)].code;
}

nlohmann::json AppError::fields() const {
    nlohmann::json out{{"error", display()}, {"code", error_code_name(code())}};
    // The key is left out when no reason was given, so a reader must treat "reason" as optional.
    if (reason_ != AppErrorReason::Unspecified) out["reason"] = app_error_reason_name(reason_);
    return out;
}

std::string AppError::display() const {
    // This kind shows a fixed text and ignores the stored message; its row has an empty prefix.
    if (kind_ == AppErrorKind::DownloadCancelled) return "Download cancelled";
    std::string out(kKindTexts[static_cast<int>(kind_)].prefix);
    out += message_;
    return out;
}

// Empty for kinds whose row has no report name, such as Busy model loading or insufficient disk
// space.
std::string_view AppError::report_name() const { return kKindTexts[static_cast<int>(kind_)].report_name; }

}  // namespace brimvale

/*
 * Turns an error's kind into its display prefix and report name through one table indexed by the
 * enumeration's value.
 */
#include "app_error.hpp"

namespace brimvale {
namespace {

// An empty report_name is what makes is_reported() answer false for a kind.
struct KindText {
    std::string_view prefix;
    std::string_view report_name;
};

// Indexed by AppErrorKind; the order of the enumeration.
constexpr KindText kKindTexts[] = {
    {"Command error: ", "command"},
    {"Shell error: ", "shell"},
    {"IO error: ", "io"},
    {"JSON error: ", "json"},
    {"Engine error: ", "engine"},
    {"", ""},  // DownloadCancelled: fixed text, never reported
    {"Insufficient disk space: ", ""},
    {"Audio device error: ", "audio_device"},
    {"Model load error: ", "model_load"},
    {"Model loading error: ", ""},
    {"Path security error: ", "path_security"},
    {"API auth error: ", ""},
    {"Transcription error: ", "transcription"},
    {"Settings error: ", "settings"},
};

}  // namespace

std::string AppError::display() const {
    if (kind_ == AppErrorKind::DownloadCancelled) return "Download cancelled";
    // The index is unchecked, so a new kind needs its row at the same position: Io has value 2 and
    // picks "IO error: ".
    std::string out(kKindTexts[static_cast<int>(kind_)].prefix);
    out += message_;
    return out;
}

std::string_view AppError::report_name() const { return kKindTexts[static_cast<int>(kind_)].report_name; }

}  // namespace brimvale

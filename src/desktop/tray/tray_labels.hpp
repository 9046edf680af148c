#pragma once
// The texts of the tray menu and tooltip in the interface's two languages,
// and the translation targets the menu offers.

#include <array>
#include <cstddef>
#include <string_view>

namespace brimvale::desktop::tray {

// The 27 texts of one language, addressed by the indexes below.
using TrayLabels = std::array<std::string_view, 27>;

enum TrayLabel : std::size_t {
    kShowHide,
    kLoadFile,
    kCopyLast,
    kImproveLast,
    kImproveClipboard,
    kHistory,
    kSettings,
    kLogsFolder,
    kRecordingsFolder,
    kAbout,
    kCheckUpdates,
    kRestartBar,
    kRestartApp,
    kExit,
    kStartRecording,
    kStopRecording,
    kRecordingNow,
    kSslDisabled,
    kPauseRecognition,
    kResumeRecognition,
    kRecognitionPaused,
    kSwitchModel,
    kMicrophone,
    kProfile,
    kProfileAuto,
    kTranslateTo,
    kTranslateOff,
};

// The Russian set when the setting `language` (default "ru") is exactly
// "ru", the English set for any other value.
const TrayLabels& tray_labels();
const TrayLabels& english_tray_labels();
const TrayLabels& russian_tray_labels();

// The targets of the translate submenu, in menu order: the values
// `translate_target_language` holds and the English labels.
inline constexpr std::array<std::string_view, 15> TRANSLATE_TARGET_LANGUAGES = {
    "English", "Russian", "German", "French",   "Spanish", "Italian",  "Portuguese", "Polish",
    "Ukrainian", "Turkish", "Arabic", "Chinese", "Japanese", "Korean", "Hindi"};

// The labels of the translation targets in the language of `labels` (the
// names the bar's menu shows), in the order of TRANSLATE_TARGET_LANGUAGES.
const std::array<std::string_view, 15>& translate_target_labels(const TrayLabels& labels);

}  // namespace brimvale::desktop::tray

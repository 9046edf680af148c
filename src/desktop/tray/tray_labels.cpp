/*
 * Supplies the fixed English and Russian texts of the tray and picks a set from the `language`
 * setting on each call, so a changed setting shows the next time a menu or tooltip is built. The
 * sets and the target names are plain arrays matched by position: TrayLabel indexes the former,
 * TRANSLATE_TARGET_LANGUAGES gives the order of the latter.
 */
#include "desktop/tray/tray_labels.hpp"

#include "settings/settings_cache.hpp"

namespace brimvale::desktop::tray {
namespace {

// Entries must stand in TrayLabel order, here and in kRussian: kStartRecording is 14 and picks
// "Start recording". Leaving out a text would still compile, shift the later ones and leave the
// last label empty.
constexpr TrayLabels kEnglish = {
    "Show / Hide",
    "Transcribe from files",
    "Copy last transcript",
    "Enhance last recording (AI)",
    "Enhance clipboard text (AI)",
    "Recording history",
    "Settings",
    "Logs folder",
    "Recordings folder",
    "About",
    "Check for updates",
    "Restart the bar",
    "Restart the app",
    "Exit",
    "Start recording",
    "Stop recording",
    "● Recording…",
    "⚠ SSL verification disabled",
    "Pause recognition",
    "Resume recognition",
    "⏸ Recognition paused",
    "Switch model",
    "Microphone",
    "Profile",
    "Auto",
    "Translate to",
    "Off",
};

constexpr TrayLabels kRussian = {
    "Показать / Скрыть",
    "Распознать из файлов",
    "Копировать последний результат",
    "Улучшить последнюю запись (ИИ)",
    "Улучшить текст из буфера (ИИ)",
    "История записей",
    "Настройки",
    "Папка логов",
    "Папка записей",
    "О программе",
    "Проверить обновления",
    "Перезапустить панель",
    "Перезапустить приложение",
    "Выход",
    "Начать запись",
    "Остановить запись",
    "● Идёт запись…",
    "⚠ SSL-проверка отключена",
    "Приостановить распознавание",
    "Возобновить распознавание",
    "⏸ Распознавание на паузе",
    "Сменить модель",
    "Микрофон",
    "Профиль",
    "Авто",
    "Переводить на",
    "Выкл",
};

constexpr std::array<std::string_view, 15> kRussianTargets = {
    "Английский", "Русский", "Немецкий", "Французский", "Испанский", "Итальянский", "Португальский", "Польский",
    "Украинский", "Турецкий", "Арабский", "Китайский", "Японский", "Корейский", "Хинди"};

constexpr auto kRussianCode = "ru";

}  // namespace

const TrayLabels& english_tray_labels() { return kEnglish; }
const TrayLabels& russian_tray_labels() { return kRussian; }

// The set is recognised by address, not content, so pass on the reference tray_labels() returned;
// a copy of the Russian set would get the English names.
const std::array<std::string_view, 15>& translate_target_labels(const TrayLabels& labels) {
    return &labels == &kRussian ? kRussianTargets : TRANSLATE_TARGET_LANGUAGES;
}

const TrayLabels& tray_labels() {
    return settings_cache::get_str("language", kRussianCode) == kRussianCode ? kRussian : kEnglish;
}

}  // namespace brimvale::desktop::tray

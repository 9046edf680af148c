/*
 * Turns the settings, the recorder, the hotkey state and two lists into the tooltip text and the
 * menu tree. build_menu calls one helper per submenu; a helper that returns nothing has its
 * submenu left out. Clicks come back as the item ids given here, where a prefix such as
 * `switch_model:` is followed by the chosen value. The model and device lists pass through caches
 * shared by all callers, each under its own mutex, while the settings are read afresh on every
 * build.
 */
#include "desktop/tray/tray_menu.hpp"

#include "desktop/tray/tray_clock.hpp"
#include "desktop/tray/tray_labels.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/model_commands/model_list.hpp"
#include "engine/profiles/profiles.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "settings/settings_cache.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace brimvale::desktop::tray {
namespace {

using shell::Menu;
using shell::MenuEntry;

// The model and device lists' caches: the instant a list was built and the
// list.
struct ListCache {
    std::mutex mutex;
    std::optional<std::pair<TrayInstant, Json>> entry;
};

ListCache& model_cache() {
    static ListCache cache;
    return cache;
}
ListCache& device_cache() {
    static ListCache cache;
    return cache;
}

std::mutex sources_mutex;
TrayMenuSources source_overrides;

// Returns a copy, so sources_mutex is already released when the caller runs a source and is not
// held while a list is built.
TrayMenuSources sources() {
    std::lock_guard lock(sources_mutex);
    return source_overrides;
}

// The cached list while younger than kTrayListCacheAge, else `build()`'s,
// stored with the current instant. The lock is held while building, so a
// burst of refreshes builds once.
template <typename Build>
Json cached_list(ListCache& cache, Build build) {
    std::lock_guard lock(cache.mutex);
    // Taken before the build, so a list's age includes the time it took to build. Age is compared
    // in whole seconds: at 7 the stored list is returned, at 8 it is rebuilt.
    const auto now = tray_now();
    if (cache.entry && whole_seconds_between(cache.entry->first, now) < kTrayListCacheAge.count()) {
        return cache.entry->second;
    }
    Json list = build();
    // Reached only if build() returned; an exception leaves the former entry in place, still too
    // old to be reused, so the next call builds again.
    cache.entry = std::make_pair(now, list);
    return list;
}

Json installed_models(engine::residency::ModelBackend& backend) {
    return cached_list(model_cache(), [&backend] {
        const auto source = sources().model_list;
        return filter_installed_models(source ? source() : engine::model_commands::build_model_list(backend));
    });
}

// A failed listing, a non-object and a missing `devices` array all become an empty list. That is
// cached like a full one, so the microphone submenu stays away until the entry ages out.
Json audio_devices() {
    return cached_list(device_cache(), [] {
        const auto source = sources().audio_devices;
        const auto listed = source ? source() : engine::utility_commands::get_audio_devices();
        if (!listed || !listed->is_object()) return Json::array();
        const auto devices = listed->find("devices");
        return devices != listed->end() && devices->is_array() ? *devices : Json::array();
    });
}

std::string marked(std::string_view label, bool current) {
    return current ? std::string(kCurrentChoiceMark) + std::string(label) : std::string(label);
}

// The pointer leads into `entry` and is null for a missing or non-string member; use it only while
// the JSON list it came from is alive and unchanged.
const std::string* string_member(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<MenuEntry> model_submenu(engine::residency::ModelBackend& backend, const TrayLabels& labels) {
    const auto current = settings_cache::get_str("model_size", "");
    const auto models = installed_models(backend);
    std::vector<MenuEntry> items;
    bool current_listed = false;
    const auto model_item = [&current](const Json& model, const std::string& id) {
        const auto* name = string_member(model, "name");
        return MenuEntry::item("switch_model:" + id, marked(name ? *name : id, id == current));
    };
    for (const auto& model : models) {
        if (items.size() >= kTrayMaxModelItems) break;
        if (!model.is_object()) continue;
        const auto* id = string_member(model, "id");
        if (!id) continue;
        if (*id == current) current_listed = true;
        items.push_back(model_item(model, *id));
    }
    // With 20 installed models and the current one 18th, the first loop stops after 15 and this
    // one appends the 18th, giving 16 items. A current model that isn't installed is not found
    // here either, so nothing is marked.
    if (!current_listed && !current.empty()) {
        for (const auto& model : models) {
            if (!model.is_object()) continue;
            if (const auto* id = string_member(model, "id"); id && *id == current) {
                items.push_back(model_item(model, *id));
                break;
            }
        }
    }
    if (items.empty()) return std::nullopt;
    return MenuEntry::submenu(std::string(labels[kSwitchModel]), std::move(items));
}

std::optional<MenuEntry> microphone_submenu(const TrayLabels& labels) {
    const auto devices = audio_devices();
    if (devices.empty()) return std::nullopt;
    const auto selected = settings_cache::get_str("input_device", "");
    std::vector<MenuEntry> items;
    for (const auto& device : devices) {
        if (!device.is_object()) continue;
        const auto* name = string_member(device, "name");
        if (!name) continue;
        const auto is_default = device.find("is_default");
        // With no device chosen the mark goes to an entry whose `is_default` is the boolean true;
        // otherwise it goes by the chosen name, and nowhere when that microphone isn't listed.
        const bool current = selected.empty() ? is_default != device.end() && *is_default == true : *name == selected;
        items.push_back(MenuEntry::item("set_mic:" + *name, marked(*name, current)));
    }
    return MenuEntry::submenu(std::string(labels[kMicrophone]), std::move(items));
}

std::optional<MenuEntry> profile_submenu(const TrayLabels& labels) {
    if (!settings_cache::get_bool("profiles_enabled", false)) return std::nullopt;
    const auto active = settings_cache::get_str("profiles_active_id", "");
    std::vector<MenuEntry> items;
    for (const auto& profile : engine::profiles::parse_profiles(settings_cache::get_or_null("profiles_list"))) {
        if (!profile.enabled) continue;
        items.push_back(MenuEntry::item("set_profile:" + profile.id, marked(profile.name, profile.id == active)));
    }
    // Checked before the automatic entry goes in front, as otherwise that entry alone would make a
    // submenu without a profile in it. Its id has nothing after the colon, matching the empty
    // `profiles_active_id` that marks it.
    if (items.empty()) return std::nullopt;
    items.insert(items.begin(), MenuEntry::item("set_profile:", marked(labels[kProfileAuto], active.empty())));
    return MenuEntry::submenu(std::string(labels[kProfile]), std::move(items));
}

MenuEntry translate_submenu(const TrayLabels& labels) {
    const auto target = settings_cache::get_str("translate_target_language", "");
    std::vector<MenuEntry> items;
    items.push_back(MenuEntry::item("set_translate:", marked(labels[kTranslateOff], target.empty())));
    const auto& names = translate_target_labels(labels);
    for (std::size_t i = 0; i < TRANSLATE_TARGET_LANGUAGES.size(); ++i) {
        const auto language = TRANSLATE_TARGET_LANGUAGES[i];
        // The id carries the English name whatever the interface language, because the setting is
        // compared with that name. In Russian with the target "German", index 2 gives the id
        // `set_translate:German` and the label "● Немецкий".
        items.push_back(MenuEntry::item("set_translate:" + std::string(language), marked(names[i], language == target)));
    }
    return MenuEntry::submenu(std::string(labels[kTranslateTo]), std::move(items));
}

}  // namespace

// sources_mutex is released before a cache is locked, because a list build takes them the other
// way round: the cache first, then sources(). Holding both here could deadlock. Swapping before
// clearing also means that a list built from the old source in between is thrown away.
void set_tray_menu_sources_for_testing(TrayMenuSources replacement) {
    {
        std::lock_guard lock(sources_mutex);
        source_overrides = std::move(replacement);
    }
    for (auto* cache : {&model_cache(), &device_cache()}) {
        std::lock_guard lock(cache->mutex);
        cache->entry.reset();
    }
}

bool ssl_bypass_active() {
    return settings_cache::get_bool("disable_ssl_remote_server", false) ||
           settings_cache::get_bool("disable_ssl_model_download", false);
}

Json filter_installed_models(const Json& models) {
    Json kept = Json::array();
    if (!models.is_array()) return kept;
    for (const auto& model : models) {
        if (!model.is_object()) continue;
        // `is_installed` is looked at only when `installed` is absent: {"installed": 1,
        // "is_installed": true} is dropped, as 1 isn't a boolean.
        const auto installed = model.contains("installed") ? model.find("installed") : model.find("is_installed");
        if (installed != model.end() && installed->is_boolean() && installed->get<bool>()) kept.push_back(model);
    }
    return kept;
}

// While recording with the hotkeys armed and an SSL check turned off, the English text is
// "Brimvale [● Recording…] [⚠ SSL verification disabled]".
std::string build_tray_tooltip(const engine::audio::Recorder& recorder, const hotkeys::HotkeyState& hotkeys) {
    const auto& labels = tray_labels();
    std::string tooltip(kProductName);
    const auto add = [&tooltip](std::string_view part) { tooltip += " [" + std::string(part) + "]"; };
    if (recorder.is_recording()) add(labels[kRecordingNow]);
    if (!hotkeys.hotkeys_armed()) add(labels[kRecognitionPaused]);
    if (ssl_bypass_active()) add(labels[kSslDisabled]);
    return tooltip;
}

Menu build_menu(engine::residency::ModelBackend& backend, const engine::audio::Recorder& recorder,
                const hotkeys::HotkeyState& hotkeys) {
    const auto& labels = tray_labels();
    const auto item = [&labels](const char* id, TrayLabel label) {
        return MenuEntry::item(id, std::string(labels[label]));
    };
    Menu menu;
    if (ssl_bypass_active()) {
        menu.push_back(MenuEntry::item("bv_ssl_warning", std::string(labels[kSslDisabled]), false));
        menu.push_back(MenuEntry::separator());
    }
    menu.push_back(item("toggle_bar", kShowHide));
    menu.push_back(item("toggle_recording", recorder.is_recording() ? kStopRecording : kStartRecording));
    menu.push_back(item("pause_hotkeys", hotkeys.hotkeys_armed() ? kPauseRecognition : kResumeRecognition));
    // The list fixes the submenu order. Its elements are const, so the loop takes each by value
    // and moves out of that copy.
    for (auto submenu : {model_submenu(backend, labels), microphone_submenu(labels), profile_submenu(labels)}) {
        if (submenu) menu.push_back(std::move(*submenu));
    }
    menu.push_back(translate_submenu(labels));
    menu.push_back(MenuEntry::separator());
    menu.push_back(item("load_file", kLoadFile));
    menu.push_back(item("copy_last", kCopyLast));
    menu.push_back(item("improve_last", kImproveLast));
    menu.push_back(item("improve_clipboard", kImproveClipboard));
    menu.push_back(item("history", kHistory));
    menu.push_back(MenuEntry::separator());
    menu.push_back(item("settings", kSettings));
    menu.push_back(item("logs_folder", kLogsFolder));
    menu.push_back(item("recordings_folder", kRecordingsFolder));
    menu.push_back(MenuEntry::separator());
    menu.push_back(item("about", kAbout));
    menu.push_back(item("check_updates", kCheckUpdates));
    menu.push_back(MenuEntry::separator());
    menu.push_back(item("restart_bar", kRestartBar));
    menu.push_back(item("restart_app", kRestartApp));
    menu.push_back(MenuEntry::separator());
    menu.push_back(item("quit", kExit));
    return menu;
}

}  // namespace brimvale::desktop::tray

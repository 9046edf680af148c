#pragma once
// The recogniser a settings snapshot chooses through its `service` setting,
// and the text that names it in logs, warnings and history rows.

#include "service/service.hpp"
#include "settings/settings_snapshot.hpp"

#include <string>

namespace brimvale::service {

// The recogniser used when the settings name none.
inline constexpr const char* kDefaultService = "whisper-cpp";

// The recogniser the `service` setting of `config` names.
inline Service chosen_by(const SettingsSnapshot& config) { return parse(config.get_str("service", kDefaultService)); }

// The text that shows `service`, a recogniser chosen by `config`: its name,
// or for a name the program does not know, the `service` setting of `config`
// as written.
inline std::string shown_name(Service service, const SettingsSnapshot& config) {
    if (service == Service::Unknown) return config.get_str("service", kDefaultService);
    return std::string(name(service));
}

}  // namespace brimvale::service

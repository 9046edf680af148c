#pragma once
// Autostart through an XDG autostart entry: brimvale.desktop in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart without it), which desktop
// sessions run at login.

#include "platform/autostart.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform::linux {

class XdgAutostart : public Autostart {
public:
    // `config_home` overrides where the entry lives (tests); by default the
    // folder is worked out from the environment at each call.
    explicit XdgAutostart(std::optional<std::filesystem::path> config_home = std::nullopt)
        : config_home_(std::move(config_home)) {}

    // An entry with Hidden=true or X-GNOME-Autostart-enabled=false counts as off.
    Result<std::optional<AutostartEntry>> query() override;
    // Writes the entry to a temporary file and renames it into place.
    Result<void> enable(const std::filesystem::path& exe) override;
    Result<void> disable() override;

    Result<std::filesystem::path> entry_path() const;

private:
    std::optional<std::filesystem::path> config_home_;
};

// The Exec value that runs `exe` with no arguments, quoted as the desktop
// entry format requires.
std::string desktop_exec_value(const std::string& exe);
// The program of an Exec value (its first argument, unquoted and unescaped);
// nothing when the value is malformed.
std::optional<std::string> desktop_exec_program(std::string_view exec);

}  // namespace brimvale::platform::linux

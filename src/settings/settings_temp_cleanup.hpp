#pragma once
// Start-up removal of the temporary files that an interrupted settings write
// leaves beside settings.json (".settings.json.<random>.tmp": the process was
// killed between creating the file and renaming it). Without it every kill at
// the wrong moment leaves one more file behind for good.
// Log target `brimvale_lib::settings_cache`.

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace brimvale::settings_cache {

// A temporary file younger than this may belong to a write still under way
// (a second launch writes settings before it hands over to this instance).
inline constexpr std::chrono::seconds kStaleSettingsTempAge{60};

// Removes the temporary files of write_file_durably for `settings` (regular
// files and links, never followed) last modified at least `min_age` ago.
// Answers how many were removed; a failure to list or remove is skipped.
std::size_t remove_stale_settings_temps(const std::filesystem::path& settings,
                                        std::chrono::seconds min_age = kStaleSettingsTempAge);

}  // namespace brimvale::settings_cache

/*
 * Walks the folder of the settings file once and deletes old temporary files that belong to it. An
 * entry must pass the name test, then the type test, and a regular file also the age test. Trouble
 * with one entry skips that entry alone, while a failed listing ends the walk and keeps the count
 * so far.
 */
#include "settings/settings_temp_cleanup.hpp"

#include "log/log.hpp"
#include "platform/durable_write.hpp"

#include <system_error>

namespace brimvale::settings_cache {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogTarget = "brimvale_lib::settings_cache";

}  // namespace

std::size_t remove_stale_settings_temps(const fs::path& settings, std::chrono::seconds min_age) {
    std::size_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(settings.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (!platform::is_durable_temp_for(entry, settings)) continue;
        // Kept apart from ec, which the loop condition reads: one unreadable entry would otherwise
        // end the whole walk.
        std::error_code entry_ec;
        const auto type = it->symlink_status(entry_ec).type();
        if (entry_ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
        // The writer never makes a link, so a link is no write under way
        // (and its target's time is never looked at).
        if (type == fs::file_type::regular) {
            const auto modified = fs::last_write_time(entry, entry_ec);
            if (entry_ec || now - modified < min_age) continue;
        }
        if (fs::remove(entry, entry_ec) && !entry_ec) ++removed;
    }
    if (removed > 0) log::info(kLogTarget, "Removed {} stale settings temporary file(s)", removed);
    return removed;
}

}  // namespace brimvale::settings_cache

/*
 * Works out the user's folders from environment variables read through a caller-supplied lookup,
 * without touching the disk. Home is settled first because the four folders below it fall back to
 * it.
 */
#include "platform/known_folders.hpp"

namespace brimvale::platform {
namespace {

// Unset, empty and relative values all come back as nothing, so callers need only one fallback
// path.
std::optional<std::filesystem::path> absolute_var(
    const std::function<std::optional<std::string>(std::string_view)>& getenv, std::string_view name) {
    auto value = getenv(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path p(*value);
    // The XDG rules ignore relative values.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

KnownFolders xdg_known_folders(const std::function<std::optional<std::string>(std::string_view)>& getenv,
                               std::optional<std::filesystem::path> home_fallback) {
    KnownFolders f;
    f.home = absolute_var(getenv, "HOME");
    if (!f.home && home_fallback && home_fallback->is_absolute()) f.home = home_fallback;

    // With HOME=/home/u and XDG_CACHE_HOME=cache, the relative value is dropped and the result is
    // /home/u/.cache. Without a home either, the folder stays empty.
    auto pick = [&](std::string_view var, const char* below_home) -> std::optional<std::filesystem::path> {
        if (auto v = absolute_var(getenv, var)) return v;
        if (f.home) return *f.home / below_home;
        return std::nullopt;
    };
    f.config_home = pick("XDG_CONFIG_HOME", ".config");
    f.cache_home = pick("XDG_CACHE_HOME", ".cache");
    f.data_home = pick("XDG_DATA_HOME", ".local/share");
    f.state_home = pick("XDG_STATE_HOME", ".local/state");
    f.runtime_dir = absolute_var(getenv, "XDG_RUNTIME_DIR");
    f.temp_dir = absolute_var(getenv, "TMPDIR").value_or(std::filesystem::path("/tmp"));
    return f;
}

}  // namespace brimvale::platform

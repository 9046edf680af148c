#pragma once
// The user's standard folders.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {

// Each folder is nothing when it cannot be determined. None is created here.
struct KnownFolders {
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> config_home;  // settings (roaming on Windows)
    std::optional<std::filesystem::path> cache_home;   // re-creatable files (local on Windows)
    std::optional<std::filesystem::path> data_home;    // user data
    std::optional<std::filesystem::path> state_home;   // logs, history of state
    std::optional<std::filesystem::path> runtime_dir;  // sockets and the like; no fallback
    std::filesystem::path temp_dir;                    // always answered
};

class KnownFolderProvider {
public:
    virtual ~KnownFolderProvider() = default;
    virtual KnownFolders folders() = 0;
};

// The XDG base-directory rules applied to an environment: a variable counts
// when it is set, non-empty and absolute; otherwise the fallback below `home`
// (~/.config, ~/.cache, ~/.local/share, ~/.local/state). `home` is $HOME, else
// `home_fallback`. The runtime folder has no fallback. The temporary folder is
// $TMPDIR when absolute, else /tmp.
KnownFolders xdg_known_folders(
    const std::function<std::optional<std::string>(std::string_view)>& getenv,
    std::optional<std::filesystem::path> home_fallback = std::nullopt);

}  // namespace brimvale::platform

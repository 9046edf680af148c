/*
 * Reads the environment for two services: the session facts are taken once, at construction, while
 * the known folders are looked up afresh on each call.
 */
#include "platform/linux/linux_basic_services.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace brimvale::platform::linux {

EnvDesktopSession::EnvDesktopSession()
    : facts_(session_from_environment([](const char* name) -> std::optional<std::string> {
          const char* value = std::getenv(name);
          if (!value) return std::nullopt;
          return std::string(value);
      })) {}

KnownFolders EnvKnownFolders::folders() {
    std::optional<std::filesystem::path> home_fallback;
    // getpwuid answers in storage a later call may overwrite, so the home path is copied out at
    // once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_fallback = std::filesystem::path(pw->pw_dir);
    return xdg_known_folders(
        [](std::string_view name) -> std::optional<std::string> {
            const char* v = std::getenv(std::string(name).c_str());
            return v ? std::optional<std::string>(v) : std::nullopt;
        },
        home_fallback);
}

}  // namespace brimvale::platform::linux

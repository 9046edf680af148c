#pragma once
// Finds the program's resource files (settings.default.json,
// settings.schema.json, logging_config.json, ...), which the build copies
// beside the executable and an installation puts in <prefix>/share/brimvale.

#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::platform {
class FileSystem;
}

namespace brimvale {

// The folder of the installed resources: <prefix>/share/brimvale beside the
// executable's <prefix>/bin.
std::filesystem::path installed_resource_dir(const std::filesystem::path& executable_dir);

// The first candidate that exists (file or folder; a failing query counts as
// absent): exe_dir/name, exe_dir/resources/name, exe_dir/resources/_up_/name,
// the installed resource folder's name, cwd/name, cwd/../name. When none
// exists, the bare name as a relative path, so that the caller's read fails
// and reports that path.
std::filesystem::path resolve_resource_path(const std::string& name);
std::filesystem::path resolve_resource_path(const std::string& name,
                                            const std::optional<std::filesystem::path>& executable_dir,
                                            const std::optional<std::filesystem::path>& current_dir,
                                            platform::FileSystem& fs);

// The running executable's folder, when it can be determined.
std::optional<std::filesystem::path> executable_dir();

}  // namespace brimvale

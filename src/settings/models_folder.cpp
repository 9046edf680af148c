/*
 * Collects the inputs afresh on each call, so a changed setting reaches the next answer, and
 * leaves the choice of folder to data_paths.
 */
#include "settings/models_folder.hpp"

#include "data/data_paths.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"

#include <system_error>

namespace brimvale::settings_cache {

namespace fs = std::filesystem;

fs::path engine_models_dir(const std::string& engine) {
    data_paths::ModelsDirInputs in;
    in.shared_models_path = get_str("shared_models_path", "");
    in.local_models_enabled = get_bool("local_models_enabled", false);
    in.local_models_path = get_str("local_models_path", "");
    in.data_dir = data_paths::data_dir();
    std::error_code ec;
    // The error_code overload reports a failed read without throwing; executable_dir then keeps
    // its initial value.
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec && exe.has_parent_path()) {
        in.executable_dir = exe.parent_path();
    }
    return data_paths::engine_models_dir(engine, in, platform::file_system());
}

}  // namespace brimvale::settings_cache

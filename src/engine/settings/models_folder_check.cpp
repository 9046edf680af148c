#include "engine/settings/models_folder_check.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

namespace brimvale::engine::settings {
namespace {

namespace fs = std::filesystem;

// Top-level system folders.
constexpr std::array<std::string_view, 14> kSystemFolders = {"etc", "usr",   "bin",   "sbin",   "lib",
                                                             "lib32", "lib64", "libx32", "boot", "dev",
                                                             "proc",  "sys",   "run",   "var"};

bool is_system_folder(const fs::path& absolute) {
    auto it = absolute.begin();
    if (it == absolute.end() || *it != "/") return false;
    if (++it == absolute.end()) return true;  // the root itself
    const std::string top = it->string();
    if (top.empty()) return true;
    for (const auto name : kSystemFolders) {
        if (top == name) return true;
    }
    return false;
}

}  // namespace

bool is_models_folder_key(std::string_view key) { return key == "shared_models_path" || key == "local_models_path"; }

AppResult<void> check_models_folder_setting(const std::string& key, const nlohmann::json& value) {
    if (!is_models_folder_key(key) || !value.is_string()) return {};
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return {};
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::absolute(text, ec), ec);
    if (ec) folder = fs::path(text).lexically_normal();
    if (!is_system_folder(folder) && !is_system_folder(fs::path(text).lexically_normal())) return {};
    return tl::unexpected(AppError::command(
        fmt::format("Invalid value for '{}': '{}' is the file-system root or a system folder; choose a folder of your "
                    "own for models",
                    key, text.substr(0, 200))));
}

}  // namespace brimvale::engine::settings

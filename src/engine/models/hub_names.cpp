/*
 * Decides by text alone whether a repository id or file name is acceptable, without touching the
 * disk or the network. The three public checks are independent: the id check applies one rule to
 * both of its parts, while the two file name checks differ in what they refuse.
 */
#include "engine/models/hub_names.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace brimvale::engine::models {
namespace {

bool valid_repo_part(std::string_view part) {
    if (part.empty() || part.size() > kMaxRepoIdPartChars) return false;
    // A dot segment would move the hub paths built from the id.
    if (part == "." || part == "..") return false;
    return std::all_of(part.begin(), part.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
    });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

bool is_valid_repo_id(std::string_view repo) {
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    // Only the first slash splits the id. In "a/b/c" the second part is "b/c", which fails because
    // a slash is not an allowed character.
    return valid_repo_part(repo.substr(0, slash)) && valid_repo_part(repo.substr(slash + 1));
}

bool is_safe_model_file_name(std::string_view name, std::string_view extension) {
    if (name.empty() || name.size() > kMaxModelFileNameChars) return false;
    // Both sides are lowered, so "Model.GGUF" matches ".gguf" and the caller may pass either case.
    if (!ascii_lower(name).ends_with(ascii_lower(extension))) return false;
    // Two dots in a row are refused anywhere, so "a..gguf" fails too.
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

namespace {
constexpr std::size_t kMaxBareNameBytes = 255;  // NAME_MAX
}  // namespace

bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxBareNameBytes) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 names are accepted.
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace brimvale::engine::models

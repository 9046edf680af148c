/*
 * Locates model files on disk and decides whether they look complete enough to load. The checks
 * rest on `stat` results: existence, being a regular file and a minimum length, without opening
 * the file or reading its content. The folder checks for Parakeet and GigaAM pick one model file
 * by name, pass it to the shared ONNX size check, and then look for the vocabulary. Listing and
 * searching functions treat a folder they cannot read as empty, while the checks return a message
 * that says what is wrong.
 */
#include "engine/models/model_files.hpp"

#include "data/data_paths.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "settings/models_folder.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

namespace brimvale::engine::models {
namespace {

constexpr auto kWhisperFileLog = "brimvale_lib::engine::whisper::model_loader";

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models";

// The length of a file from its metadata (stat follows links), or the
// operating system's error.
tl::expected<std::uint64_t, std::error_code> file_length(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    return static_cast<std::uint64_t>(st.st_size);
}

// file_length of a regular file (a link to a device is the device); a pipe,
// a folder or a device is the "not a regular file" error, so nothing is ever
// opened on one.
tl::expected<std::uint64_t, std::error_code> regular_file_length(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    return static_cast<std::uint64_t>(st.st_size);
}

// Recognises the code `regular_file_length` uses for something that is not a regular file, so the
// two must keep using the same value.
bool is_not_regular(const std::error_code& ec) { return ec == std::errc::invalid_argument; }

std::string unreadable(const fs::path& path, const std::error_code& ec) {
    if (is_not_regular(ec)) return "Model file is not a regular file: " + path.string();
    return "Cannot read model file: " + ec.message();
}

std::string too_small(std::uint64_t length) {
    return fmt::format("Model file too small ({} bytes), may be corrupted or incomplete", length);
}

// The order of `names` is the order of preference. Only presence is tested here; type and size are
// left to the check that follows.
std::optional<fs::path> first_present(const fs::path& dir, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (path_exists(dir / name)) return dir / name;
    return std::nullopt;
}

}  // namespace

// The names returned are subfolder names, such as the "ggml" that this code passes to
// `engine_models_dir`. An unknown engine gives no value instead of a default folder.
std::optional<std::string> models_subdir_for_engine(std::string_view engine_id) {
    if (engine_id == "whisper-cpp") return "ggml";
    if (engine_id == "larkspeech") return "parakeet";
    if (engine_id == "gigaam") return "gigaam";
    return std::nullopt;
}

tl::expected<fs::path, std::string> ensure_dir(const fs::path& dir, std::string_view label) {
    // Every folder made on the way is the user's alone (0700).
    if (auto made = platform::file_system().create_directories(dir); !made)
        return tl::unexpected(fmt::format("Failed to create {}: {}", label, made.error().message()));
    return dir;
}

tl::expected<fs::path, std::string> ensure_ggml_models_dir() {
    return ensure_dir(settings_cache::engine_models_dir("ggml"), "models directory");
}

std::vector<GgmlFileEntry> list_ggml_model_files() { return list_ggml_model_files(settings_cache::engine_models_dir("ggml")); }

// Files are chosen by name alone and come in the order the file system gives them, which is not
// sorted. A folder that cannot be opened gives an empty list.
std::vector<GgmlFileEntry> list_ggml_model_files(const fs::path& folder) {
    std::vector<GgmlFileEntry> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error in the middle of the walk ends it, and the entries gathered so far are still
        // returned.
        if (ec) break;
        const fs::path& path = it->path();
        // The match is exact and case-sensitive, so "model.BIN" is left out.
        if (path.extension() != ".bin") continue;
        files.push_back({path.stem().string(), path.string()});
    }
    return files;
}

// Strips the five characters of "ggml-" when present: "ggml-base" becomes "base", and "base" stays
// as it is.
std::string model_id_from_ggml_file(std::string_view stem) {
    if (stem.starts_with("ggml-")) stem.remove_prefix(5);
    return std::string(stem);
}

// Existence is tested first so that an absent file gets the NotFound code, while a file that is
// present but unusable gets Storage.
AppResult<void> check_whisper_model_file(const fs::path& path) {
    if (!path_exists(path)) {
        return tl::unexpected(AppError::model_load("Model file not found: " + path.string()).with_code(ErrorCode::NotFound));
    }
    const auto length = regular_file_length(path);
    // A stored file that cannot be read, is no file or is cut short is a
    // damaged store, not a fault of the program.
    if (!length) return tl::unexpected(AppError::model_load(unreadable(path, length.error())).with_code(ErrorCode::Storage));
    if (*length < kMinWhisperModelBytes) {
        return tl::unexpected(AppError::model_load(too_small(*length)).with_code(ErrorCode::Storage));
    }
    return {};
}

// Returns plain text, which the two folder checks below wrap in a model-load error. The path is
// added to the size message because the caller named a folder, not this file.
tl::expected<void, std::string> check_onnx_model_file(const fs::path& path) {
    const auto length = regular_file_length(path);
    if (!length) return tl::unexpected(unreadable(path, length.error()));
    if (*length < kMinOnnxModelBytes) return tl::unexpected(too_small(*length) + ": " + path.string());
    return {};
}

// The first encoder name present is the one checked. If "encoder-model.onnx" exists but is too
// small, the check fails and does not go on to the int8 file.
AppResult<void> check_parakeet_model_dir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return tl::unexpected(AppError::model_load("Not a directory: " + dir.string()));
    const auto model = first_present(dir, {"encoder-model.onnx", "encoder-model.int8.onnx", "model.onnx"});
    if (!model) {
        return tl::unexpected(AppError::model_load(fmt::format(
            "No encoder model found in {}. Expected encoder-model.onnx, encoder-model.int8.onnx, or model.onnx",
            dir.string())));
    }
    if (auto sized = check_onnx_model_file(*model); !sized) return tl::unexpected(AppError::model_load(sized.error()));
    // Either vocabulary file is enough, and only its presence is tested, not its size.
    if (path_exists(dir / "vocab.txt") || path_exists(dir / "tokenizer.json")) return {};
    return tl::unexpected(AppError::model_load(
        fmt::format("No vocabulary found in {}. Expected vocab.txt or tokenizer.json", dir.string())));
}

// Follows the same steps as the Parakeet check with its own file names. Here "vocab.txt" is the
// only vocabulary accepted.
AppResult<void> check_gigaam_model_dir(const fs::path& dir) {
    const auto model = first_present(dir, {"model.onnx", "model.int8.onnx", "model.fp16.onnx"});
    if (!model) return tl::unexpected(AppError::model_load("No ONNX model file found in " + dir.string()));
    if (auto sized = check_onnx_model_file(*model); !sized) return tl::unexpected(AppError::model_load(sized.error()));
    if (path_exists(dir / "vocab.txt")) return {};
    return tl::unexpected(AppError::model_load("vocab.txt not found in " + dir.string()));
}

// Passes the copied byte count through, and turns a system error into an engine error with the
// Storage code.
AppResult<std::uint64_t> map_copy_result(const tl::expected<std::uint64_t, std::error_code>& copied) {
    if (!copied)
        return tl::unexpected(
            AppError::engine("Failed to copy model file: " + copied.error().message()).with_code(ErrorCode::Storage));
    return *copied;
}

// Adds a candidate to `found` and its id to `ids` together, so each id added here is listed once
// and the first acceptable file wins.
void accept_external_ggml_candidate(const fs::path& candidate, const std::string& model_id, std::string_view note,
                                    std::set<std::string>& ids, std::vector<nlohmann::json>& found) {
    if (ids.contains(model_id)) return;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return;
    const auto length = file_length(candidate);
    // A file that is too short leaves `ids` untouched, so a complete copy found later under the
    // same id can still be accepted.
    if (!length || *length < kMinWhisperModelBytes) return;
    log::info(kLogTarget, "Found external model '{}'{} at {}", model_id, note, candidate.string());
    found.push_back({{"model_id", model_id}, {"path", candidate.string()}, {"size_bytes", *length}});
    ids.insert(model_id);
}

// Counts direct children only; files in subfolders are not included. A path that is missing or is
// not a folder counts as 0.
std::uint64_t count_files_in_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // The type query has its own error code, so an entry that cannot be examined is just not
        // counted and the walk goes on.
        std::error_code kind_ec;
        if (it->is_regular_file(kind_ec)) ++count;
    }
    return count;
}

// Returns the first folder in the order given, so the caller's ordering decides which one is
// chosen when there are several.
std::optional<fs::path> first_subfolder(const std::vector<fs::path>& entries) {
    for (const auto& entry : entries) {
        std::error_code ec;
        if (fs::is_directory(entry, ec)) return entry;
    }
    return std::nullopt;
}

// Earlier candidates win. Folders count as existing too, since `path_exists` does not look at the
// type.
std::optional<fs::path> first_existing_path(const std::vector<std::string>& candidates) {
    for (const auto& text : candidates) {
        if (text.empty()) continue;
        if (path_exists(text)) return fs::path(text);
    }
    return std::nullopt;
}

// True when `stat` succeeds, so links are followed and a link whose target is gone counts as
// absent. So does a path that cannot be examined for another reason.
bool path_exists(const fs::path& path) { return file_length(path).has_value(); }

// Works in two stages: the usual file names are tried directly, then the folder is scanned for a
// ".bin" file whose stem reduces to the id. For "base" the first stage tries "ggml-base.bin",
// "base.bin" and "ggml-model-whisper-base.bin"; "model-whisper-base.bin" is found only by the
// scan.
std::optional<fs::path> resolve_whisper_model_path(const std::string& model_id, const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return std::nullopt;
    for (const std::string& name : {"ggml-" + model_id + ".bin", model_id + ".bin",
                                    "ggml-model-whisper-" + model_id + ".bin"}) {
        const fs::path candidate = dir / name;
        if (fs::exists(candidate, ec)) {
            log::info(kWhisperFileLog, "Found GGML model: {}", candidate.string());
            return candidate;
        }
    }
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string stem = it->path().filename().string();
        // The length test must come first: for a shorter name `size() - 4` would wrap around to a
        // huge position and `compare` would throw.
        if (stem.size() < 4 || stem.compare(stem.size() - 4, 4, ".bin") != 0) continue;
        stem.resize(stem.size() - 4);
        // The prefixes are removed in the order they occur, 5 and then 14 characters, so
        // "ggml-model-whisper-base" becomes "base". In the reverse order "model-whisper-" would
        // not yet be at the front.
        if (stem.starts_with("ggml-")) stem.erase(0, 5);
        if (stem.starts_with("model-whisper-")) stem.erase(0, 14);
        // The whole stem must match, so a search for "base" does not pick up "base.en".
        if (stem == model_id) {
            log::info(kWhisperFileLog, "Found GGML model (exact stem): {}", it->path().string());
            return it->path();
        }
    }
    return std::nullopt;
}

}  // namespace brimvale::engine::models

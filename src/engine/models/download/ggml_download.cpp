/*
 * Fetches a single GGML model in two stages. download_ggml_hf checks the request, works out
 * address and target path, and answers at once, either because a good file is already there or
 * after handing run_ggml_download to the caller's spawn function. That second stage downloads,
 * checks the result and reports failures as events. Both stages use check_ggml_model_file, so a
 * file that one accepts is judged by the same test in the other.
 */
#include "engine/models/download/ggml_download.hpp"

#include "app/app_handle.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/download/single_file_download.hpp"
#include "engine/models/hub_names.hpp"
#include "engine/models/model_files.hpp"
#include "errors/error_code.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace brimvale::engine::models::download {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models";

// A missing key, a value that is not a string and a blank string all give an empty result, which
// leaves the refusal to the caller's checks. For "  a/b " first is 2 and last is 4, so three
// characters are kept.
std::string trimmed_string(const Json& params, const char* key) {
    // The order matters: the const operator[] of the JSON type must not be used with a key that is
    // absent.
    if (!params.is_object() || !params.contains(key) || !params[key].is_string()) return {};
    const std::string value = params[key].get<std::string>();
    const auto first = value.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = value.find_last_not_of(" \t\r\n\f\v");
    return value.substr(first, last - first + 1);
}

// Reads errno, so it has to run right after the failing call, before anything else can overwrite
// it.
std::string io_text() { return std::error_code(errno, std::system_category()).message(); }

}  // namespace

AppResult<void> check_ggml_model_file(const fs::path& path) {
    if (auto sized = check_whisper_model_file(path); !sized) return sized;
    std::ifstream in(path, std::ios::binary);
    if (!in) return tl::unexpected(AppError::model_load("Cannot open model file: " + io_text()));
    std::array<unsigned char, kGgmlMagicBytes> header{};
    // A file shorter than the header fails here, so the bytes are compared only when all of them
    // were read.
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size()))
        return tl::unexpected(AppError::model_load("Cannot read model header: " + io_text()));
    // Assembled byte by byte, so the result does not depend on the machine's byte order: 6c 6d 67
    // 67 gives 0x67676d6c. The casts come before the shifts because a byte of 0x80 or more,
    // promoted to int, would reach the sign bit when shifted by 24.
    const std::uint32_t magic = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                                static_cast<std::uint32_t>(header[2]) << 16 |
                                static_cast<std::uint32_t>(header[3]) << 24;
    if (magic != kGgmlMagic) return tl::unexpected(AppError::model_load("Not a whisper GGML model (bad magic header)"));
    return {};
}

AppResult<Json> download_ggml_hf(const Json& params, const std::function<void(std::function<void()>)>& spawn) {
    const std::string repo = trimmed_string(params, "repo");
    const std::string file = trimmed_string(params, "file");
    // Both names are checked before they become part of a URL and of a path under the models
    // folder.
    if (!is_valid_repo_id(repo)) return tl::unexpected(AppError::command("Invalid repo id"));
    if (!is_safe_model_file_name(file, ".bin")) return tl::unexpected(AppError::command("Invalid model filename"));
    std::string stem = fs::path(file).stem().string();
    // The id is made from the name without its extension, so "ggml-base.bin" passes "ggml-base"
    // on.
    const std::string model_id = model_id_from_ggml_file(stem.empty() ? file : stem);
    const bool insecure = settings_cache::get_bool("disable_ssl_model_download", false);
    const std::string url = hub_file_url(repo, file);
    const auto folder = ensure_ggml_models_dir();
    if (!folder) return tl::unexpected(AppError::engine(folder.error()));
    const fs::path target = *folder / file;
    // A file that fails the check (cut short, or not GGML) is fetched again.
    if (check_ggml_model_file(target))
        return Json{{"status", "already_downloaded"}, {"model_id", model_id}, {"path", target.string()}};
    // Everything is captured by value because the job may run after this function has returned and
    // its locals are gone. The TLS setting is therefore the one read at request time.
    spawn([model_id, url, target, insecure] { run_ggml_download(model_id, url, target, insecure); });
    return Json{{"status", "downloading"}, {"model_id", model_id}};
}

// Has no return value, so its caller learns nothing directly. A failed download and a failed
// format check each end in one "bv:download_error" event; a cancelled download sends that event
// too, but without the folder.
void run_ggml_download(const std::string& model_id, const std::string& url, const fs::path& target,
                       bool allow_insecure_tls) {
    const auto downloaded = download_single_file(
        {"bv:download_progress", "bv:download_completed", model_id, url, target, allow_insecure_tls});
    if (!downloaded) {
        const std::string text = downloaded.error().display();
        log::warn(kLogTarget, "GGML HF download failed: {}", text);
        auto payload = downloaded.error().fields();
        payload["model_id"] = model_id;
        // Where a model file fetched by hand goes (the download failed).
        if (downloaded.error().kind() != AppErrorKind::DownloadCancelled) payload["folder"] = target.parent_path().string();
        app::emit_event("bv:download_error", payload);
        return;
    }
    const auto checked = check_ggml_model_file(target);
    if (checked) return;
    const std::string text = checked.error().display();
    log::warn(kLogTarget, "Downloaded file is not a whisper GGML model: {}", text);
    // A failed delete is ignored and the event still goes out. A file left behind would fail the
    // same check in download_ggml_hf and be fetched again.
    std::error_code ignored;
    fs::remove(target, ignored);
    app::emit_event("bv:download_error", {{"model_id", model_id},
                                          {"error", text},
                                          {"kind", "bad_format"},
                                          {"code", error_code_name(ErrorCode::Service)}});
}

}  // namespace brimvale::engine::models::download

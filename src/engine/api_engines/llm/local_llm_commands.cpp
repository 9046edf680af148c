/*
 * Merges two sources of model files, the catalogue and the GGUF files lying in the models folder,
 * into one list, and fetches or deletes single files. A catalogue model goes by its id and any
 * other file by its file name; the same string is compared with the `llm_local_model` setting to
 * mark the active row. A download request is checked first and then answered at once, and the
 * transfer's outcome arrives later as events. The `LocalLlm` is asked only whether it holds a
 * model, and told to unload before its file is deleted.
 */
#include "engine/api_engines/llm/local_llm_commands.hpp"

#include "app/app_handle.hpp"
#include "engine/models/local_llm_catalog.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/models/download/download_commands.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/download/single_file_download.hpp"
#include "engine/models/hub_names.hpp"
#include "engine/router/blocking_handler.hpp"
#include "engine/settings/settings_schema.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <system_error>

namespace brimvale::engine::api_engines::llm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr auto kLogTarget = "brimvale_lib::engine::api_engines::llm::local_models";
constexpr std::uint64_t kBytesPerMib = 1'048'576;

// The error-code overload keeps this from throwing: a missing file or an unreadable folder is
// simply false.
bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A missing key, a value that is no string and params that are no object all give the same error.
// An empty string passes and is left to the caller's lookup.
AppResult<std::string> model_id_param(const Json& params) {
    if (!params.is_object()) return tl::unexpected(AppError::command("Missing model_id"));
    const auto it = params.find("model_id");
    if (it == params.end() || !it->is_string()) return tl::unexpected(AppError::command("Missing model_id"));
    return it->get<std::string>();
}

AppError unknown_model(const std::string& id) {
    return AppError::engine("Unknown local LLM model: " + id).with_code(ErrorCode::NotFound);
}

// `dir` may hold an error instead of a folder; the row is still built, with an empty path and
// `downloaded` false. `downloaded` means that a regular file of that name exists; its size and
// content are not compared with the catalogue.
Json catalogue_row(const models::LocalLlmCatalogEntry& entry, const std::string& active,
                   const tl::expected<fs::path, std::string>& dir) {
    const fs::path path = dir ? *dir / std::string(entry.file) : fs::path();
    return Json{{"id", entry.id},
                {"name", entry.name},
                {"repo", entry.repo},
                {"file", entry.file},
                {"license", entry.license},
                {"recommended_lang", entry.recommended_lang},
                {"size_mb", entry.size_mb},
                {"thinking", entry.thinking},
                {"downloaded", dir && names_regular_file(path)},
                {"active", active == entry.id},
                {"path", path.string()}};
}

bool is_catalogue_file(const std::string& file_name) {
    const auto catalog = models::local_llm_catalog();
    return std::any_of(catalog.begin(), catalog.end(), [&](const auto& e) { return e.file == file_name; });
}

// A file name without a final ".gguf" in exactly these letters.
std::string display_name_of(const std::string& file_name) {
    // "abc.gguf" becomes "abc", while "abc.GGUF", which the folder listing also accepts, keeps its
    // full name.
    if (file_name.size() >= models::kGgufExtension.size() && file_name.ends_with(models::kGgufExtension))
        return file_name.substr(0, file_name.size() - models::kGgufExtension.size());
    return file_name;
}

// The GGUF files of the folder that are no catalogue file, in listing order.
void append_found_files(const fs::path& dir, const std::string& active, Json& rows) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened adds no rows. An error in the middle of the listing ends it
    // and keeps the rows found so far.
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string extension = path.extension().string();
        // Only the last suffix counts, in any letter case: "a.q4.GGUF" gives ".gguf" and is taken.
        if (text::to_lower_ascii(extension) != models::kGgufExtension) continue;
        const std::string file_name = path.filename().string();
        // Names the page could not show (not UTF-8) are passed over.
        if (!utf8::is_valid(file_name) || is_catalogue_file(file_name)) continue;
        // A file whose type or size cannot be read is skipped alone, and the listing goes on with
        // the next one.
        std::error_code size_error;
        if (!it->is_regular_file(size_error) || size_error) continue;
        const std::uintmax_t size = it->file_size(size_error);
        if (size_error) continue;
        // The file name serves as the id, which `delete_local_llm` accepts back. The size is whole
        // MiB rounded down: 1,500,000 bytes give 1, and a file under 1,048,576 bytes gives 0.
        rows.push_back(Json{{"id", file_name},
                            {"name", display_name_of(file_name)},
                            {"repo", ""},
                            {"file", file_name},
                            {"license", ""},
                            {"recommended_lang", ""},
                            {"size_mb", static_cast<std::uint64_t>(size) / kBytesPerMib},
                            {"thinking", false},
                            {"downloaded", true},
                            {"active", active == file_name},
                            {"path", path.string()}});
    }
}

void run_local_llm_download(const std::string& model_id, const std::string& url, const fs::path& path,
                            bool allow_insecure_tls) {
    const auto downloaded = models::download::download_single_file(
        {"bv:llm_download_progress", "bv:llm_download_completed", model_id, url, path, allow_insecure_tls});
    if (downloaded) return;
    const std::string text = downloaded.error().display();
    log::warn(kLogTarget, "local LLM download failed: {}", text);
    // The event carries the error's own fields, and the model id is added so that a listener can
    // tell which download failed.
    auto payload = downloaded.error().fields();
    payload["model_id"] = model_id;
    app::emit_event("bv:llm_download_error", payload);
}

}  // namespace

Json list_local_llm_catalog(LocalLlm& local_llm) {
    // Read once, so that all rows are marked against the same active model.
    const std::string active = settings_cache::get_str("llm_local_model", "");
    const auto dir = models::local_llm_models_dir();
    Json rows = Json::array();
    for (const auto& entry : models::local_llm_catalog()) rows.push_back(catalogue_row(entry, active, dir));
    if (dir) append_found_files(*dir, active, rows);
    return Json{{"models", std::move(rows)}, {"loaded", local_llm.loaded()}};
}

AppResult<Json> download_local_llm(const Json& params) {
    auto id = model_id_param(params);
    if (!id) return tl::unexpected(id.error());
    // Only catalogue ids can be fetched, since the URL is built from the entry's repo and file.
    const models::LocalLlmCatalogEntry* entry = models::local_llm_catalog_entry(*id);
    if (entry == nullptr) return tl::unexpected(unknown_model(*id));
    const auto path = models::local_llm_file_path(entry->file);
    if (!path) return tl::unexpected(AppError::engine(path.error()));
    // A file already in place ends the request here: no download is started and so no event
    // follows.
    if (names_regular_file(*path)) return Json{{"status", "already_downloaded"}, {"path", path->string()}};
    spawn_local_llm_download(*id, models::download::hub_file_url(entry->repo, entry->file), *path);
    return Json{{"status", "downloading"}, {"model_id", *id}, {"path", path->string()}};
}

AppResult<Json> delete_local_llm(LocalLlm& local_llm, const Json& params) {
    auto id = model_id_param(params);
    if (!id) return tl::unexpected(id.error());
    std::string file;
    // The catalogue id is tried first, then the string is taken as a file name. The name check
    // must come before the path is built, because this string comes straight from the params.
    if (const models::LocalLlmCatalogEntry* entry = models::local_llm_catalog_entry(*id)) file = entry->file;
    else if (models::is_safe_model_file_name(*id, models::kGgufExtension)) file = *id;
    else return tl::unexpected(unknown_model(*id));
    const auto path = models::local_llm_file_path(file);
    if (!path) return tl::unexpected(AppError::engine(path.error()));
    // The unload comes before the removal, as a loaded model can keep its file mapped, and some
    // platforms refuse to delete such a file. It waits for a running generation to finish.
    if (settings_cache::get_str("llm_local_model", "") == *id) local_llm.unload();
    // A file that is already gone counts as deleted, so repeating the command succeeds.
    if (names_regular_file(*path)) {
        std::error_code ec;
        // `remove` returns false without an error when the file vanished after the check above;
        // only a real error is reported.
        if (!fs::remove(*path, ec) && ec)
            return tl::unexpected(
                AppError::engine("Failed to delete model file: " + ec.message()).with_code(ErrorCode::Storage));
    }
    log::info(kLogTarget, "Deleted local LLM model '{}' at {}", *id, path->string());
    return Json{{"success", true}, {"model_id", *id}, {"path", path->string()}};
}

void spawn_local_llm_download(const std::string& model_id, const std::string& url, const fs::path& path) {
    // Read before the task is queued, so changing the setting later does not affect this download.
    const bool insecure = settings_cache::get_bool("disable_ssl_model_download", false);
    models::download::spawn_download(
        [model_id, url, path, insecure] { run_local_llm_download(model_id, url, path, insecure); });
}

void register_local_llm_commands(router::EngineHandlers& handlers, LocalLlm& local_llm) {
    using router::EngineCommand;
    using router::EngineResult;
    // Listing and deleting wait for a running local generation: the blocking pool.
    handlers.add(EngineCommand::ListLocalLlmCatalog,
                 router::on_blocking_pool(
                     [&local_llm](const Json&) -> EngineResult { return list_local_llm_catalog(local_llm); }));
    handlers.add(EngineCommand::DownloadLocalLlm, router::on_blocking_pool(download_local_llm));
    handlers.add(EngineCommand::DeleteLocalLlm, router::on_blocking_pool([&local_llm](const Json& params) {
                     return delete_local_llm(local_llm, params);
                 }));
    // The lookup captures nothing and reads only the catalogue, so it does not depend on the
    // lifetime of `handlers` or `local_llm`.
    settings::set_local_llm_catalog_lookup(
        [](const std::string& id) { return models::local_llm_catalog_entry(id) != nullptr; });
}

}  // namespace brimvale::engine::api_engines::llm

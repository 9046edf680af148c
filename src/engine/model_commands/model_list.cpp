/*
 * Merges three sources into the answers about models: the built-in catalogues, the files on disk
 * as the backend's finders see them, and the backend's slots for what is loaded. The full list is
 * built in one place, engine by engine; one command wraps it as it is, and another reshapes its
 * entries under different field names. The status query skips the list and asks one engine's
 * finder directly. No lock spans a call, so files and slots can change while an answer is being
 * put together.
 */
#include "engine/model_commands/model_list.hpp"

#include "data/data_paths.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/download/disk_space.hpp"
#include "engine/models/download/download_slot.hpp"
#include "engine/models/external_models.hpp"
#include "engine/models/format_size.hpp"
#include "engine/models/model_files.hpp"
#include "engine/router/params.hpp"
#include "settings/settings_cache.hpp"
#include "settings/models_folder.hpp"

#include <system_error>

namespace brimvale::engine::model_commands {
namespace {

namespace fs = std::filesystem;

// Starts from an explicit array so that a model without codes gives [] and not null, which a
// default-constructed Json would be.
Json languages_of(std::span<const std::string_view> codes) {
    Json out = Json::array();
    for (const auto code : codes) out.push_back(std::string(code));
    return out;
}

// The slot may hold the same model under either spelling, depending on which id it was loaded
// with. For the catalogue id "small", both "small" and "ggml-small" count as loaded; an empty slot
// matches neither.
bool whisper_loaded_as(const std::optional<residency::LoadedModelInfo>& loaded, const std::string& a, const std::string& b) {
    return loaded && (loaded->id == a || loaded->id == b);
}

// A missing key and a value of another type both give the empty string, so reshaping an entry does
// not throw over an absent or null field.
std::string text_or_empty(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_or_false(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Reduces the slot to its id, keeping "nothing loaded" as an empty optional, distinct from a model
// whose id is an empty string.
std::optional<std::string> loaded_id(const std::optional<residency::LoadedModelInfo>& info) {
    if (!info) return std::nullopt;
    return info->id;
}

// The installed state and folder of a list entry as the engine's finder sees
// them, the same finder the status, the load and the automatic load use, so
// that the four never disagree.
void apply_finder(Json& entry, const std::optional<fs::path>& found) {
    // Both fields are overwritten together from the same lookup, so an entry cannot say it is
    // installed and carry a null path, or the reverse. This replaces whatever the entry builder
    // put there.
    entry["installed"] = found.has_value();
    entry["local_path"] = found ? Json(found->string()) : Json(nullptr);
}

}  // namespace

Json build_model_list(residency::ModelBackend& backend) {
    // The finders read the custom model path from the settings of now.
    const auto config = SettingsSnapshot::current();
    // The folder is listed once and the Whisper slot read once, before the loops, so that all
    // Whisper rows are judged against the same files and the same loaded model.
    const auto files = models::list_ggml_model_files();
    const auto whisper_loaded = backend.loaded_model(inference::EngineKind::Whisper);
    Json list = Json::array();
    for (const auto& row : models::whisper_catalog()) {
        const std::string id(row.id);
        Json local_path = nullptr;
        // The first matching file wins, so when several files match one catalogue row, the listing
        // order decides which path is kept.
        for (const auto& file : files) {
            if (models::ggml_file_matches_model(row, file.stem, file.path)) {
                local_path = file.path;
                break;
            }
        }
        // The finder answers first (it knows the custom model path); a
        // backend without a Whisper finder leaves the files' match.
        if (const auto found = backend.resolve_whisper_model_path(id, config)) local_path = found->string();
        // `installed` is derived from the path, and has to stay ahead of `local_path` in this
        // list: braced elements are evaluated left to right, and the path is moved away further
        // down.
        list.push_back({{"id", id},
                        {"name", std::string(row.name)},
                        {"description", std::string(row.description)},
                        {"size_bytes", row.size_bytes},
                        {"engine", "whisper-cpp"},
                        {"format", "ggml"},
                        {"installed", !local_path.is_null()},
                        {"loaded", whisper_loaded_as(whisper_loaded, id, "ggml-" + id)},
                        {"local_path", std::move(local_path)},
                        {"languages", languages_of(row.languages)}});
    }
    // Second pass for the user's own files. A file that matches any catalogue row is skipped, even
    // if that row shows another path, so that a catalogue model does not appear a second time
    // under a file-based id.
    for (const auto& file : files) {
        bool catalogue = false;
        for (const auto& row : models::whisper_catalog()) catalogue = catalogue || models::ggml_file_matches_model(row, file.stem, file.path);
        if (catalogue) continue;
        const std::string id = models::model_id_from_ggml_file(file.stem);
        std::error_code ec;
        // On failure file_size returns the largest unsigned value, not zero. The error code is
        // therefore tested below, and a file that vanished or cannot be read is listed with size
        // 0.
        const auto size = fs::file_size(file.path, ec);
        list.push_back({{"id", id},
                        {"name", id},
                        {"description", ""},
                        {"size_bytes", ec ? 0 : size},
                        {"engine", "whisper-cpp"},
                        {"format", "ggml"},
                        {"installed", true},
                        {"loaded", whisper_loaded_as(whisper_loaded, id, file.stem)},
                        {"local_path", file.path}});
    }
    const fs::path parakeet_dir = settings_cache::engine_models_dir("parakeet");
    const auto parakeet_loaded = loaded_id(backend.loaded_model(inference::EngineKind::Parakeet));
    for (const auto& row : models::parakeet_catalog()) {
        Json entry = models::onnx_model_entry(row, parakeet_dir, row.source, parakeet_loaded, "larkspeech", std::nullopt);
        // Must follow the entry builder, because the finder's answer is the one that has to
        // remain. The finder gets the same settings snapshot as the Whisper rows, so one list
        // cannot mix two custom model paths.
        apply_finder(entry, backend.resolve_parakeet_model_dir(std::string(row.id), config));
        list.push_back(std::move(entry));
    }
    const fs::path gigaam_dir = settings_cache::engine_models_dir("gigaam");
    const auto gigaam_loaded = loaded_id(backend.loaded_model(inference::EngineKind::GigaAM));
    for (const auto& row : models::gigaam_catalog()) {
        Json entry = models::onnx_model_entry(row, gigaam_dir, models::GIGAAM_HUB_REPO, gigaam_loaded, "gigaam", "gigaam");
        apply_finder(entry, backend.resolve_gigaam_model_dir(std::string(row.id), config));
        list.push_back(std::move(entry));
    }
    return list;
}

Json get_available_models(residency::ModelBackend& backend) { return {{"models", build_model_list(backend)}}; }

Json get_models(residency::ModelBackend& backend) {
    Json models = Json::array();
    for (const auto& entry : build_model_list(backend)) {
        // Only an unsigned JSON number is accepted as a size; a missing, negative or textual one
        // counts as 0. The value is sent twice below, raw and formatted.
        const auto size_it = entry.find("size_bytes");
        const std::uint64_t size =
            size_it != entry.end() && size_it->is_number_unsigned() ? size_it->get<std::uint64_t>() : 0;
        std::string service = text_or_empty(entry, "service");
        // Entries without a textual service get one from their engine: "gigaam" stays "gigaam",
        // "larkspeech" becomes "parakeet", anything else "whisper-cpp". The Whisper rows carry no
        // service and take this way. The contains test has to come first, because operator[] on a
        // const object requires the key to exist.
        if (!entry.contains("service") || !entry["service"].is_string()) {
            const std::string engine = text_or_empty(entry, "engine");
            service = engine == "gigaam" ? "gigaam" : engine == "larkspeech" ? "parakeet" : "whisper-cpp";
        }
        const auto languages = entry.find("languages");
        const auto path = entry.find("local_path");
        models.push_back({{"id", text_or_empty(entry, "id")},
                          {"name", text_or_empty(entry, "name")},
                          {"description", text_or_empty(entry, "description")},
                          {"size_bytes", size},
                          {"size", models::format_size(size)},
                          {"languages", languages != entry.end() ? *languages : Json::array()},
                          {"service", service},
                          {"is_installed", bool_or_false(entry, "installed")},
                          {"is_loaded", bool_or_false(entry, "loaded")},
                          {"path", path != entry.end() ? *path : Json(nullptr)},
                          {"source", "local"}});
    }
    return {{"models", std::move(models)}};
}

Json get_models_disk_space() {
    const std::string engine = settings_cache::get_str("engine", "whisper-cpp");
    // An engine setting without a models folder of its own falls back to "ggml", so there is still
    // a folder to measure.
    const fs::path folder = settings_cache::engine_models_dir(models::models_subdir_for_engine(engine).value_or("ggml"));
    // Free space that cannot be determined is sent as null, which keeps it apart from a full
    // disk's 0. The path is sent in both cases.
    const auto free = models::download::free_space_for_path(folder);
    return {{"free_bytes", free ? Json(*free) : Json(nullptr)}, {"path", folder.string()}};
}

AppResult<Json> check_model_status(residency::ModelBackend& backend, const Json& params) {
    // A parameter that optional_str rejects ends the query with its error. An absent one is no
    // error: the id becomes empty and the service "whisper-cpp", and the lookup runs with those.
    const auto model_param = router::optional_str(params, "model_id");
    if (!model_param) return tl::unexpected(model_param.error());
    const auto service_param = router::optional_str(params, "service");
    if (!service_param) return tl::unexpected(service_param.error());
    const std::string model_id = model_param->value_or("");
    const std::string service = service_param->value_or("whisper-cpp");
    bool installed = false;
    const auto config = SettingsSnapshot::current();
    // Each engine has its own finder, so the service decides where the id is looked up: a GigaAM
    // id asked for under "parakeet" goes to the Parakeet finder.
    switch (inference::engine_kind_for_service(service)) {
        case inference::EngineKind::Whisper: installed = backend.resolve_whisper_model_path(model_id, config).has_value(); break;
        case inference::EngineKind::Parakeet: installed = backend.resolve_parakeet_model_dir(model_id, config).has_value(); break;
        case inference::EngineKind::GigaAM: installed = backend.resolve_gigaam_model_dir(model_id, config).has_value(); break;
    }
    // The two answers are independent: a model can be installed and downloading at once. With no
    // active download the second is false, whatever the id.
    const auto active = models::download::active_download_id();
    return Json{{"installed", installed}, {"downloading", active && *active == model_id}};
}

bool preview_model_ready(residency::ModelBackend& backend, service::Service service) {
    // The ONNX recognisers run on the CPU on this platform, so only a Whisper
    // model placed on the GPU qualifies.
    if (service == service::Service::WhisperCpp) return whisper_model_on_gpu(backend);
    return false;
}

}  // namespace brimvale::engine::model_commands

/*
 * Copies or links model files found elsewhere on the machine into the models folder and reports
 * the outcome as JSON. The import path takes one catalogued Whisper file, checks the source,
 * copies it under a temporary name, verifies the digest and renames it last. The link path takes a
 * list of files for an engine and sends those it does not skip through link_or_copy, which falls
 * back from a hard link to a copy. Both read their parameters through text_member, whose pointers
 * stay tied to the caller's JSON, and both return failures as error values that name the step.
 */
#include "engine/models/external_import.hpp"

#include "data/data_paths.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/hub_names.hpp"
#include "engine/models/integrity.hpp"
#include "engine/models/model_files.hpp"
#include "engine/router/params.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "settings/models_folder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <vector>

namespace brimvale::engine::models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImportLog = "brimvale_lib::engine::models";
constexpr std::string_view kLinkLog = "brimvale_lib::engine::models::scan";
// The import copies beside its target under this suffix and renames the copy
// into place only once its digest matched.
constexpr std::string_view kImportPartSuffix = ".import-part";

// Returns a pointer into the JSON itself, so the object must outlive the result and stay
// unchanged. A non-object, a missing key and a value of another type all give null, so callers
// report them with the same message.
const std::string* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

AppError engine_error(std::string message) { return AppError::engine(std::move(message)); }

// A symbolic link's target, a relative one taken from the link's folder; the
// source itself when it is no link or the link cannot be read.
fs::path resolve_link_source(const fs::path& source) {
    // symlink_status looks at the link itself; a plain status call would follow it and never
    // report a link.
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(source, ec)) || ec) return source;
    const fs::path target = fs::read_symlink(source, ec);
    if (ec) return source;
    if (target.is_absolute() || !source.has_parent_path()) return target;
    // A relative target counts from the link's folder, not from the working directory: /a/b/m.bin
    // pointing to ../c/x becomes /a/b/../c/x, which canonical shortens to /a/c/x. canonical fails
    // when the file does not exist, and the joined path is used then.
    const fs::path joined = source.parent_path() / target;
    fs::path canonical = fs::canonical(joined, ec);
    return ec ? joined : canonical;
}

// Copies in kStreamCopyChunkBytes pieces through the program's file system.
tl::expected<void, std::string> stream_copy(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return tl::unexpected(std::error_code(errno, std::generic_category()).message());
    auto out = platform::file_system().open_for_write(to);
    if (!out) return tl::unexpected(out.error().message());
    std::vector<char> chunk(kStreamCopyChunkBytes);
    // A short last read puts the stream in a failed state but still delivers bytes, so the count
    // is used before the stream is tested again. A file of 2.5 MiB is written as 1, 1 and 0.5 MiB;
    // one of exactly 2 MiB gets a third read of zero bytes, which ends the loop.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (auto written = (*out)->write(std::string_view(chunk.data(), got)); !written)
            return tl::unexpected(written.error().message());
    }
    // Reaching the end of the file sets the fail bit as well, so bad is what tells a read error
    // from a normal finish.
    if (in.bad()) return tl::unexpected(std::string("read error"));
    // Closing can report an error of its own, so the copy counts as done only after it.
    if (auto closed = (*out)->close(); !closed) return tl::unexpected(closed.error().message());
    return {};
}

// Used for clean-up on failure paths, where the first error is the one to report; a file that is
// already gone is no error either.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

tl::expected<Placement, std::string> link_or_copy(const fs::path& source, const fs::path& destination) {
    const fs::path resolved = resolve_link_source(source);
    log::info(kLinkLog, "link_or_copy: src={} \u2192 resolved={} \u2192 dst={}", source.string(), resolved.string(),
              destination.string());
    std::error_code link_error;
    // Both names then share the same data, so no extra disk space is used, but a change made in
    // place through one name shows under the other. The call fails when the destination exists or
    // lies on another volume, and control moves on to the copy.
    fs::create_hard_link(resolved, destination, link_error);
    if (!link_error) return Placement::Linked;

    log::info(kLinkLog, "hard_link failed ({}), trying copy", link_error.message());
    auto copied = platform::file_system().copy_file(resolved, destination);
    if (copied) return Placement::Copied;

    log::info(kLinkLog, "copy failed ({}), trying read+write", copied.error().message());
    auto streamed = stream_copy(resolved, destination);
    if (streamed) return Placement::Copied;
    // The last attempt may have stopped midway, and its remains must not stay under the model's
    // name.
    remove_quietly(destination);
    return tl::unexpected(fmt::format("hard_link: {}; copy: {}; read+write: {} (source resolved to {})",
                                      link_error.message(), copied.error().message(), streamed.error(),
                                      resolved.string()));
}

AppResult<Json> import_external_model(const Json& params) {
    const std::string* model_id = text_member(params, "model_id");
    if (!model_id) return tl::unexpected(engine_error("Missing model_id parameter"));
    const std::string* source_text = text_member(params, "source_path");
    if (!source_text) return tl::unexpected(engine_error("Missing source_path parameter"));
    const fs::path source(*source_text);

    std::error_code ec;
    // A failed status query also gives false here, so an unreadable path is reported as a missing
    // file.
    if (!fs::is_regular_file(source, ec)) return tl::unexpected(engine_error("Source file does not exist: " + *source_text));
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return tl::unexpected(engine_error("Cannot read source file: " + ec.message()));
    if (size < kMinWhisperModelBytes) return tl::unexpected(engine_error("Source file too small, may be corrupted"));

    // The source is checked before the catalogue and the target, so a bad source is an error even
    // when the model is already installed.
    const WhisperModelInfo* row = find_whisper_model(*model_id);
    if (!row) return tl::unexpected(engine_error("Unknown model: " + *model_id));

    auto folder = ensure_dir(settings_cache::engine_models_dir("ggml"), "models directory");
    if (!folder) return tl::unexpected(engine_error(folder.error()));
    const fs::path target = *folder / std::string(row->file);
    // Presence alone decides: the file already there is neither hashed nor compared with the
    // source.
    if (path_exists(target)) return Json{{"status", "already_exists"}, {"path", target.string()}};

    // A copy that failed or does not match would count as installed under the
    // catalogue name; it is built beside the target and moved there only
    // once it is complete and checked.
    const fs::path part = target.string() + std::string(kImportPartSuffix);
    log::info(kImportLog, "Importing model '{}': {} -> {}", *model_id, source.string(), target.string());
    if (auto copied = platform::file_system().copy_file(source, part); !copied) {
        remove_quietly(part);
        return tl::unexpected(engine_error("Failed to copy model file: " + copied.error().message()));
    }
    // The digest is taken from the copy rather than the source, so damage done while copying is
    // caught too.
    if (auto verified = verify_file_sha256(part, expected_whisper_sha256(*row), *model_id); !verified) {
        remove_quietly(part);
        return tl::unexpected(engine_error("Imported model rejected by integrity check: " + verified.error().display()));
    }
    // Part and target share a folder, so this is a move within one file system and needs no second
    // copy of the data.
    if (auto moved = platform::file_system().rename(part, target); !moved) {
        remove_quietly(part);
        return tl::unexpected(engine_error("Failed to copy model file: " + moved.error().message()));
    }
    log::info(kImportLog, "Model imported successfully: {} ({} bytes)", *model_id, size);
    return Json{{"status", "imported"}, {"model_id", *model_id}, {"path", target.string()}, {"size_bytes", size}};
}

// The files are placed one by one with no rollback: when an entry fails, those before it stay. A
// repeated call then skips the ones whose size matches their source. An empty list still creates
// the folder and returns zero counts.
AppResult<Json> link_external_model(const Json& params) {
    const std::string* engine = text_member(params, "engine");
    if (!engine) return tl::unexpected(engine_error("Missing 'engine'"));
    const auto files_it = params.find("files");
    if (files_it == params.end() || !files_it->is_array()) return tl::unexpected(engine_error("Missing 'files' array"));
    const auto dir_param = router::optional_str(params, "dir_name");
    if (!dir_param) return tl::unexpected(dir_param.error());
    // An empty dir_name is treated like an absent one, and the files go straight into the engine's
    // folder.
    const std::string* dir_name = *dir_param && !(*dir_param)->empty() ? &**dir_param : nullptr;

    const auto subdir = models_subdir_for_engine(*engine);
    if (!subdir) return tl::unexpected(engine_error("Unknown engine '" + *engine + "'"));
    // The name is joined to the engine's folder below, so it has to be a single path component to
    // stay inside it.
    if (dir_name && !is_bare_file_name(*dir_name))
        return tl::unexpected(engine_error("Invalid dir_name (path traversal): " + *dir_name));

    fs::path target = settings_cache::engine_models_dir(*subdir);
    if (dir_name) target /= *dir_name;
    if (auto made = platform::file_system().create_directories(target); !made)
        return tl::unexpected(engine_error("Failed to create " + target.string() + ": " + made.error().message()));

    std::uint64_t linked = 0, copied = 0, skipped = 0;
    for (const auto& entry : *files_it) {
        const std::string* local_name = text_member(entry, "local_name");
        if (!local_name) return tl::unexpected(engine_error("File entry missing 'local_name'"));
        const std::string* source_text = text_member(entry, "source_path");
        if (!source_text) return tl::unexpected(engine_error("File entry missing 'source_path'"));
        const fs::path source(*source_text);
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) return tl::unexpected(engine_error("Source not found: " + *source_text));
        if (!is_bare_file_name(*local_name))
            return tl::unexpected(engine_error("Invalid local_name (path traversal): " + *local_name));

        const fs::path destination = target / *local_name;
        if (path_exists(destination)) {
            std::error_code dest_ec, source_ec;
            const auto dest_size = fs::file_size(destination, dest_ec);
            const auto source_size = fs::file_size(source, source_ec);
            // Equal sizes count as the same file, without reading the contents; two sizes that
            // both cannot be read count as equal as well. With a source of 100 bytes, a
            // destination of 100 is skipped and one of 60 is replaced, as is one whose size alone
            // cannot be read.
            if ((dest_ec && source_ec) || (!dest_ec && !source_ec && dest_size == source_size)) {
                ++skipped;
                continue;
            }
            log::info(kLinkLog, "Existing {} differs from source \u2014 replacing", destination.string());
            // The old file has to go first, because a hard link cannot be created over an existing
            // name.
            if (auto removed = platform::file_system().remove(destination); !removed) {
                return tl::unexpected(
                    engine_error("Failed to remove stale " + *local_name + ": " + removed.error().message()));
            }
        }
        auto placed = link_or_copy(source, destination);
        if (!placed) return tl::unexpected(engine_error("Failed to import " + *local_name + ": " + placed.error()));
        // The conditional yields the chosen counter itself, not its value, so the increment lands
        // on linked or copied.
        ++(*placed == Placement::Linked ? linked : copied);
    }
    log::info(kLinkLog, "Imported external {} model into {}: {} hard-linked, {} copied, {} already present", *engine,
              target.string(), linked, copied, skipped);
    return Json{{"status", "ok"},
                {"linked", linked},
                {"copied", copied},
                {"skipped", skipped},
                {"target", target.string()}};
}

}  // namespace brimvale::engine::models

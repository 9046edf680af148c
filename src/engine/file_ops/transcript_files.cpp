/*
 * Turns a list of media paths and texts into transcript files, one item at a time. Each item is
 * checked, given a free name beside its media, cleared for writing by open_write_target and
 * written through the folder which that check holds open. Trouble with one file is collected as
 * text and the loop goes on, while a malformed item ends the command.
 */
#include "engine/file_ops/transcript_files.hpp"

#include "file_access/file_guards.hpp"
#include "file_access/path_validation.hpp"
#include "engine/file_ops/folder_openers.hpp"
#include "engine/file_ops/text_file_write.hpp"
#include "engine/router/params.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brimvale::engine::file_ops {
namespace {

namespace fs = std::filesystem;

// Anything of that name counts as taken, a folder as well as a file.
bool taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

std::optional<fs::path> transcript_path_for(const fs::path& media,
                                            const std::function<bool(const fs::path&)>& exists) {
    fs::path direct = media;
    // "talk.mp3" gives "talk.txt". Media that itself ends in ".txt" gives its own name, which
    // exists, so the search goes on to the names below.
    direct.replace_extension("txt");
    if (!exists(direct)) return direct;

    // A bare file name has an empty parent path, so the current folder stands in for it.
    const fs::path folder = media.has_parent_path() ? media.parent_path() : fs::path(".");
    const std::string stem = media.stem().string();
    fs::path candidate = folder / (stem + ".transcript.txt");
    // The counter runs one ahead of the name under test: n = 1 tests "talk.transcript.txt" and, if
    // that is taken, builds "talk.transcript-1.txt". The last name tested is number 1000, at n =
    // 1001, where the limit ends the search.
    for (std::uint64_t n = 1; exists(candidate); ++n) {
        if (n > kMaxTranscriptNumber) return std::nullopt;
        candidate = folder / fmt::format("{}.transcript-{}.txt", stem, n);
    }
    return candidate;
}

AppResult<Json> save_transcription_files(const Json& params) {
    const Json* items = router::param(params, "items");
    if (items == nullptr || !items->is_array()) return tl::unexpected(AppError::command("Missing 'items' array"));

    std::uint64_t written = 0;
    std::optional<std::string> folder;
    std::vector<std::string> errors;
    for (const Json& item : *items) {
        const auto media_text = router::param_str(item, "path");
        if (!item.is_object() || !media_text) return tl::unexpected(AppError::command("item missing 'path'"));
        if (auto checked = file_access::check_path_text(*media_text); !checked) return tl::unexpected(checked.error());
        const auto given_text = router::optional_str(item, "text");
        if (!given_text) return tl::unexpected(given_text.error());
        // An item without a text still gets its file, an empty one.
        const std::string text = given_text->value_or("");

        const fs::path media(*media_text);
        std::error_code ec;
        if (!fs::is_regular_file(media, ec)) {
            errors.push_back(fmt::format("{}: no such audio file", path_text(media)));
            continue;
        }

        // The name is chosen after the earlier items were written, so the same media listed twice
        // gets "talk.txt" and then "talk.transcript.txt".
        const auto named = transcript_path_for(media, taken);
        if (!named) {
            errors.push_back(fmt::format("{}: no free transcript name", path_text(media)));
            continue;
        }
        const fs::path& output = *named;
        // The transcript lands where the interface may write; the media path
        // alone does not make its folder writable for it.
        auto allowed = file_access::open_write_target(output.string());
        if (!allowed) {
            errors.push_back(fmt::format("{}: {}", path_text(output), allowed.error().message()));
            continue;
        }
        if (auto saved = write_text_file_replacing(*allowed->folder, allowed->path, text); !saved) {
            errors.push_back(fmt::format("{}: {}", path_text(output), saved.error().message()));
            continue;
        }
        ++written;
        if (!folder) folder = path_text(output.parent_path());
    }
    // Success only when every item has its transcript on disk.
    const bool all_written = errors.empty() && written == items->size();
    // An empty list is a success with 0 written and a null folder.
    return Json{{"success", all_written},
                {"written", written},
                {"folder", folder ? Json(*folder) : Json(nullptr)},
                {"errors", errors}};
}

}  // namespace brimvale::engine::file_ops

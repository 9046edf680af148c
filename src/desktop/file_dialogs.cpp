/*
 * Serves two engine commands that ask the user for a file: one answers with the chosen path, the
 * other writes given text there. Both read their parameters into DialogOptions first, so a bad
 * parameter is answered before a dialog appears, then hand a shell request and a callback to show.
 * The Completion is copied along this path, and each branch ends in one call of it. Saving takes
 * one more hop, from the callback to the blocking pool, which writes and answers.
 */
#include "desktop/file_dialogs.hpp"

#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "file_access/file_guards.hpp"
#include "engine/file_ops/text_file_write.hpp"
#include "engine/router/params.hpp"
#include "text/unicode_text.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace brimvale::desktop {
namespace {

// Minimum shape of a `filetypes` entry: [name, patterns].
constexpr std::size_t kFilterEntryMinSize = 2;

Json cancelled() { return Json{{"success", false}, {"cancelled", true}}; }

// `proposed_name` stays unset for an open dialog, because dialog_options fills `default_name` only
// when saving.
shell::FileDialogRequest request_of(const DialogOptions& options, shell::FileDialogKind kind) {
    shell::FileDialogRequest request;
    request.kind = kind;
    request.title = options.title;
    request.initial_path = options.initial_path;
    request.filters = options.filters;
    request.proposed_name = options.default_name;
    return request;
}

// Shows the dialog, or answers without one when no shell is installed.
void show(shell::FileDialogRequest request, shell::FileDialogCallback on_choice,
          const engine::router::Completion& done) {
    // Only one of `done` and `on_choice` answers: without a shell `done` is called before show
    // returns, otherwise the answer is left to `on_choice`.
    shell::Shell* desktop = app::current_shell();
    if (desktop == nullptr) {
        done(tl::unexpected(AppError::engine(std::string(kNoShellMessage))));
        return;
    }
    desktop->show_file_dialog(std::move(request), std::move(on_choice));
}

// Runs on the blocking pool: the file may be large or on a slow share.
AppResult<Json> write_chosen_file(const std::string& chosen, const std::string& content) {
    // The guard's result must stay alive across the write, which works through the folder it
    // holds. A refusal is passed on unchanged and ends the save.
    auto allowed = file_access::open_write_target(chosen);
    if (!allowed) return tl::unexpected(allowed.error());
    if (auto written = engine::file_ops::write_text_file_replacing(*allowed->folder, allowed->path, content);
        !written) {
        return tl::unexpected(
            AppError::command(fmt::format("Failed to write {}: {}", chosen, written.error().message())));
    }
    return Json{{"success", true}, {"path", chosen}};
}

}  // namespace

std::vector<std::string> filter_extensions(std::string_view patterns) {
    std::vector<std::string> extensions;
    // "*.tar.gz" gives "tar.gz", while "*.*" loses "*." and then "*", ends empty and is dropped. A
    // text of nothing but wildcards therefore yields an empty list, which dialog_options takes as
    // no filter.
    for (std::string_view part : text::split_words(patterns)) {
        while (part.starts_with("*.")) part.remove_prefix(2);
        while (part.starts_with('*')) part.remove_prefix(1);
        if (!part.empty()) extensions.emplace_back(part);
    }
    return extensions;
}

// A member of the wrong type ends the reading with its error, while a malformed entry inside an
// array only drops that entry. `filters` are added before `filetypes`; when both are given the
// dialog gets both lists, duplicates included.
AppResult<DialogOptions> dialog_options(const Json& params, std::string_view default_title, bool save) {
    DialogOptions options;
    const auto title = engine::router::optional_str(params, "title");
    if (!title) return tl::unexpected(title.error());
    options.title = title->value_or(std::string(default_title));
    const auto initial = engine::router::optional_str(params, "initial_path");
    if (!initial) return tl::unexpected(initial.error());
    if (*initial && !(*initial)->empty()) options.initial_path = **initial;
    const auto filters = engine::router::optional_array(params, "filters");
    if (!filters) return tl::unexpected(filters.error());
    if (const Json* list = *filters) {
        for (const Json& entry : *list) {
            if (!entry.is_object()) continue;
            const auto name = entry.find("name");
            const auto listed = entry.find("extensions");
            // The type checks keep get_ref and get below from throwing; find is used because
            // indexing a const object by an absent key is undefined in nlohmann::json.
            if (name == entry.end() || !name->is_string() || listed == entry.end() || !listed->is_array()) continue;
            std::vector<std::string> extensions;
            for (const Json& one : *listed) {
                if (!one.is_string()) continue;
                for (auto& extension : filter_extensions(one.get_ref<const std::string&>())) {
                    extensions.push_back(std::move(extension));
                }
            }
            if (extensions.empty()) continue;
            options.filters.push_back({name->get<std::string>(), std::move(extensions)});
        }
    }
    const auto filetypes = engine::router::optional_array(params, "filetypes");
    if (!filetypes) return tl::unexpected(filetypes.error());
    if (const Json* types = *filetypes) {
        for (const Json& entry : *types) {
            // Elements after the second are ignored: ["Audio", "*.wav *.mp3", 1] gives the filter
            // Audio with wav and mp3. The size is tested first because reading past the end of a
            // const array is undefined.
            if (!entry.is_array() || entry.size() < kFilterEntryMinSize) continue;
            if (!entry[0].is_string() || !entry[1].is_string()) continue;
            auto extensions = filter_extensions(entry[1].get_ref<const std::string&>());
            if (extensions.empty()) continue;
            options.filters.push_back({entry[0].get<std::string>(), std::move(extensions)});
        }
    }
    if (save) {
        // Read only for a save, so a `default_name` of the wrong type does not fail an open
        // dialog.
        const auto name = engine::router::optional_str(params, "default_name");
        if (!name) return tl::unexpected(name.error());
        options.default_name = name->value_or(std::string(kDefaultExportName));
    }
    return options;
}

void browse_file(const Json& params, engine::router::Completion done) {
    const auto read = dialog_options(params, kBrowseTitle, /*save=*/false);
    if (!read) {
        done(tl::unexpected(read.error()));
        return;
    }
    const DialogOptions& options = *read;
    show(request_of(options, shell::FileDialogKind::Open),
         [done](std::optional<std::string> chosen) {
             if (!chosen) {
                 done(cancelled());
                 return;
             }
             done(Json{{"success", true}, {"path", std::move(*chosen)}});
         },
         done);
}

void save_text_file(const Json& params, engine::router::Completion done) {
    // Checked before the dialog, so the user is not asked for a place when there is no text to
    // write.
    auto content = engine::router::param_str(params, "content");
    if (!content) {
        done(tl::unexpected(AppError::command("Missing 'content' parameter")));
        return;
    }
    const auto read = dialog_options(params, kSaveTitle, /*save=*/true);
    if (!read) {
        done(tl::unexpected(read.error()));
        return;
    }
    const DialogOptions& options = *read;
    // Shared, not copied into each closure: the content may be large.
    auto text = std::make_shared<const std::string>(std::move(*content));
    show(request_of(options, shell::FileDialogKind::Save),
         [done, text](std::optional<std::string> chosen) {
             if (!chosen) {
                 done(cancelled());
                 return;
             }
             // Off the UI thread before touching the disk.
             runtime::spawn_blocking([done, text, chosen = std::move(*chosen)] {
                 // The closure shares ownership of `text`, so the content lives until the write
                 // has ended, even when the dialog's callback is already gone.
                 done(write_chosen_file(chosen, *text));
             });
         },
         done);
}

void register_file_dialog_commands(engine::router::EngineHandlers& handlers) {
    handlers.add(engine::router::EngineCommand::BrowseFile, engine::router::AwaitedHandler(browse_file));
    handlers.add(engine::router::EngineCommand::SaveTextFile, engine::router::AwaitedHandler(save_text_file));
}

}  // namespace brimvale::desktop

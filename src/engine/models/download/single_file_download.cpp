/*
 * Downloads one model file into a partial file beside its target, resuming where an earlier try
 * stopped, and renames it into place when the body is whole. download_single_file runs attempt
 * over the candidate addresses, all sharing the same partial and metadata paths, so one source can
 * continue the bytes of another. Within attempt, on_head decides between resuming, restarting and
 * stopping, on_chunk appends, and finish publishes the file and its events.
 * single_file_download_task wraps this, then checks the SHA-256 and reports failures as events.
 */
#include "engine/models/download/single_file_download.hpp"

#include "app/app_handle.hpp"
#include "engine/models/download/disk_space.hpp"
#include "engine/models/download/download_client.hpp"
#include "engine/models/download/download_slot.hpp"
#include "engine/models/download/download_sources.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/download/progress_tracker.hpp"
#include "engine/models/download/resume_support.hpp"
#include "engine/models/integrity.hpp"
#include "errors/error_code.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

namespace brimvale::engine::models::download {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models::download::single_file";
constexpr std::string_view kSourceLogTarget = "brimvale_lib::engine::models::download";
constexpr std::string_view kTaskLogTarget = "brimvale_lib::engine::models";

// For clean-up whose failure must not change the outcome; a path that does not exist is fine too.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Steps after the body: the partial file becomes the target, the metadata
// goes, and the completion and closing events are sent.
AttemptResult finish(const SingleFileRequest& r, const PartialPaths& paths, std::uint64_t size,
                     DownloadSlotGuard& slot_guard) {
    std::error_code ec;
    // The partial lies in the target's own folder, so this is a rename within one directory that
    // replaces an old target in a single step. If it fails, the partial and its metadata both
    // stay, and a later attempt can get a 416 for the complete partial and come straight back
    // here.
    fs::rename(paths.partial, r.target, ec);
    if (ec)
        return tl::unexpected(failed(
            AppError::engine("Failed to rename downloaded file: " + ec.message()).with_code(ErrorCode::Storage)));
    // Only after the rename: as long as the partial exists, its validator is what allows a resume.
    remove_quietly(paths.metadata);
    // Released before the events, so a listener that starts another download on completion does
    // not find the slot still taken.
    slot_guard.release();
    log::info(kLogTarget, "Model download complete: {} ({} bytes)", r.model_id, size);
    // The model is already in place, so an event that cannot be sent is logged and does not turn
    // success into failure; the closing event below is still tried.
    try {
        app::emit_event(r.completed_event, {{"model_id", r.model_id}, {"path", r.target.string()}, {"size", size}});
    } catch (const std::exception& e) {
        log::error(kLogTarget, "Failed to emit bv:download_completed for {}: {}", r.model_id, e.what());
    }
    try {
        app::emit_event(r.progress_event, closing_progress(r.model_id, size));
    } catch (const std::exception&) {
    }
    return {};
}

AttemptResult attempt(const SingleFileRequest& r, const std::string& url, const PartialPaths& paths) {
    // Every folder made on the way is the user's alone (0700).
    if (auto made = platform::file_system().create_directories(r.target.parent_path()); !made)
        return tl::unexpected(failed(AppError::engine("Failed to create models directory: " + made.error().message())
                                         .with_code(ErrorCode::Storage)));

    auto cancel = begin_download(r.model_id, r.allow_insecure_tls);
    // Returns before the guard exists, so a refused claim does not empty a slot that another
    // download holds.
    if (!cancel) return tl::unexpected(AttemptFailure{std::move(cancel.error()), true});
    // From here on every way out empties the slot; finish() does it before
    // the completion events.
    DownloadSlotGuard slot_guard;
    const auto& flag = *cancel;
    // A cancel that came in while this attempt ran ends the download, whatever
    // else went wrong, so the next source never starts it afresh.
    const auto unless_cancelled = [&](AppError error) -> AttemptResult {
        if (flag->cancelled()) {
            log::info(kLogTarget, "Download cancelled for {}", r.model_id);
            return tl::unexpected(failed(AppError::download_cancelled()));
        }
        return tl::unexpected(failed(std::move(error)));
    };

    auto client = build_download_client(r.allow_insecure_tls);
    if (!client) return tl::unexpected(failed(std::move(client.error())));

    std::uint64_t offset = 0;
    std::optional<std::string> stored_validator;
    std::error_code ec;
    // A missing partial sets ec and an empty one has length 0; both leave the offset at 0 and lead
    // to a plain request for the whole file.
    if (const auto length = fs::file_size(paths.partial, ec); !ec && length > 0) {
        stored_validator = read_validator(paths.metadata);
        if (stored_validator) {
            offset = length;
        } else {
            // Without a validator nothing shows that these bytes belong to the file the server has
            // now, so the download starts over.
            remove_quietly(paths.partial);
        }
    }

    std::vector<std::string> headers;
    if (offset > 0) {
        log::info(kLogTarget, "Resuming download for {}: {} bytes already downloaded, requesting Range: bytes={}-",
                  r.model_id, offset, offset);
        // Byte positions count from 0, so with 1000 bytes on disk the first missing one is number
        // 1000 and the header reads "bytes=1000-".
        headers.push_back(fmt::format("Range: bytes={}-", offset));
        // If-Range makes the server send the rest only while the file is unchanged; otherwise it
        // answers 200 with the whole file, which on_head treats as a restart.
        if (stored_validator) headers.push_back("If-Range: " + *stored_validator);
    } else {
        log::info(kLogTarget, "Starting model download: {} from {}", r.model_id, url_origin_for_log(url));
    }

    // The handlers can only return false to stop, so they leave the reason here for the switch
    // after stream_get. They capture these locals by reference, which holds because they are used
    // only within this call.
    std::optional<AppError> failure;
    PartialFile file;
    std::unique_ptr<ProgressTracker> tracker;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> expected_end;  // the announced end of the body, when announced
    bool already_complete = false;

    StreamHandlers handlers;
    handlers.cancelled = [&] { return flag->cancelled(); };
    handlers.on_head = [&](const ResponseHead& head) {
        const auto new_validator = validator_of(head);
        if (head.status == 206) {
            const std::uint64_t remaining = head.content_length.value_or(0);
            // The Content-Length of a 206 counts only the part being sent: 300 bytes on disk and
            // 700 announced make a total of 1000. Without that header expected_end stays empty and
            // the length check after the stream is skipped.
            total = offset + remaining;
            if (head.content_length) expected_end = total;
            log::info(kLogTarget, "Resume accepted (HTTP 206): continuing from {}, remaining {}, total {}", offset,
                      remaining, total);
        } else if (head.status == 416 && offset > 0 && unsatisfied_range_length(head) == offset) {
            // The partial file already holds the whole file.
            total = offset;
            already_complete = true;
            log::info(kLogTarget, "Partial file already complete for {} ({} bytes)", r.model_id, offset);
            tracker = std::make_unique<ProgressTracker>(r.progress_event, r.model_id, total, offset);
            tracker->emit_connected(offset);
            return false;
        } else if (head.status >= 200 && head.status < 300) {
            total = head.content_length.value_or(0);
            if (head.content_length) expected_end = total;
            if (offset > 0)
                log::info(kLogTarget,
                          "Server returned 200 (not 206) — Range not supported or file changed, restarting download");
            log::info(kLogTarget, "Download response: total_size={} (Content-Length present: {})", total, total != 0);
            // The body of this answer starts at byte 0, so the old count must go before the disk
            // check and before the choice between appending and truncating below.
            offset = 0;
        } else {
            failure = AppError::engine("Download failed with HTTP status: " + http_status_text(head.status))
                          .with_code(ErrorCode::Service);
            return false;
        }
        // Checked before the file is opened, so a refusal leaves the bytes of an earlier partial
        // untouched.
        if (auto room = check_disk_space(total, offset, r.target.parent_path()); !room) {
            failure = std::move(room.error());
            return false;
        }
        if (offset > 0) {
            if (!file.open(paths.partial, true)) {
                failure = AppError::engine("Failed to open temp file for resume: " + errno_text())
                              .with_code(ErrorCode::Storage);
                return false;
            }
        } else {
            if (!file.open(paths.partial, false)) {
                failure = AppError::engine("Failed to create temp file: " + errno_text()).with_code(ErrorCode::Storage);
                return false;
            }
            // Only a fresh file gets a new validator; a resumed one keeps the value that If-Range
            // just matched. Storing it after the truncation means a stop between the two steps
            // leaves an empty partial, which the next attempt ignores.
            store_validator(paths.metadata, new_validator);
        }
        // Built once the offset is settled, so resumed bytes do not count towards the speed.
        tracker = std::make_unique<ProgressTracker>(r.progress_event, r.model_id, total, offset);
        tracker->emit_connected(offset);
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        // Needs on_head to have returned true, since that is what opens the file and makes the
        // tracker. A failed write may still have stored part of the chunk; the next attempt takes
        // its offset from the file's real length, not from this counter.
        if (!file.write_all(chunk)) {
            failure = AppError::engine("Write error: " + errno_text()).with_code(ErrorCode::Storage);
            return false;
        }
        offset += chunk.size();
        tracker->update(offset);
        return true;
    };

    const StreamOutcome outcome = stream_get(*client, url, headers, handlers);
    switch (outcome.end) {
        case StreamEnd::Cancelled:
            log::info(kLogTarget, "Download cancelled for {}", r.model_id);
            // The partial and its metadata are left on disk, so a later download can resume from
            // them.
            file.close();
            return tl::unexpected(failed(AppError::download_cancelled()));
        case StreamEnd::RequestFailed:
            return unless_cancelled(transfer_failure(outcome, "Download request failed: " + outcome.error));
        case StreamEnd::StreamFailed:
            file.close();
            return unless_cancelled(transfer_failure(outcome, "Download stream error: " + outcome.error));
        case StreamEnd::StoppedAtHead:
        case StreamEnd::ChunkRefused:
            // A stop at the head is either a failure noted by on_head or a partial that was
            // already complete; only the latter goes on to finish.
            if (!already_complete) {
                file.close();
                return unless_cancelled(failure.value_or(
                    AppError::engine("Download request failed: stopped").with_code(ErrorCode::Network)));
            }
            break;
        case StreamEnd::Complete:
            break;
    }
    if (!already_complete) {
        // A body that ends before its announced length is no complete file:
        // the bytes stay in the partial file for a resume.
        if (expected_end && offset < *expected_end) {
            // With 1000 bytes announced and 700 written the attempt ends here.
            file.close();
            return unless_cancelled(
                AppError::engine(
                    fmt::format("Download stream error: connection closed after {} of {} bytes", offset, *expected_end))
                    .with_code(ErrorCode::Network));
        }
        // The data must reach the disk before the rename, or a power loss could leave the final
        // name on a file with missing content.
        if (!file.sync())
            return tl::unexpected(
                failed(AppError::engine("Failed to fsync file: " + errno_text()).with_code(ErrorCode::Storage)));
        // Some file systems report a failed write only at close, so its result counts as well.
        if (!file.close())
            return tl::unexpected(
                failed(AppError::engine("Failed to flush file: " + errno_text()).with_code(ErrorCode::Storage)));
    }
    return finish(r, paths, offset, slot_guard);
}

}  // namespace

// Only the last extension is replaced each time: "a.bin" gives "a.bin.tmp" and then "a.bin.meta".
// A target named "a.gguf" also gives "a.bin.tmp".
PartialPaths partial_paths_for(const fs::path& target) {
    fs::path partial = target;
    partial.replace_extension("bin.tmp");
    fs::path metadata = partial;
    metadata.replace_extension("meta");
    return {partial, metadata};
}

AppResult<void> download_single_file(const SingleFileRequest& request) {
    const auto candidates = download_candidates(request.url);
    const auto paths = partial_paths_for(request.target);
    return try_sources_in_order(
        candidates.size(), [&](std::size_t n) { return attempt(request, candidates[n], paths); },
        [&](std::size_t n) {
            // The next source resumes the partial file when its validator is
            // known (Range with If-Range: a changed file comes back whole);
            // without one nothing could vouch for the bytes, so they go.
            if (!read_validator(paths.metadata)) {
                // This also covers a metadata file that is empty or blank, which read_validator
                // reports as no validator.
                remove_quietly(paths.partial);
                remove_quietly(paths.metadata);
            }
            log::warn(kSourceLogTarget, "Model download for {}: host {} failed, falling back to next mirror",
                      request.model_id, n);
        });
}

// Returns nothing: the caller learns the outcome only from events. The completion event goes out
// inside download_single_file, before the digest is checked, so a listener can still receive an
// error event after it.
void single_file_download_task(const std::string& model_id, const std::string& url, const fs::path& target,
                               const std::string& expected_sha256, bool allow_insecure_tls) {
    const auto downloaded = download_single_file(
        {"bv:download_progress", "bv:download_completed", model_id, url, target, allow_insecure_tls});
    if (!downloaded) {
        const std::string text = downloaded.error().display();
        log::warn(kTaskLogTarget, "Model download failed: {}", text);
        auto payload = downloaded.error().fields();
        // A cancel is reported through the same event, only without the folder.
        payload["model_id"] = model_id;
        // Where a model file fetched by hand goes (the download failed).
        if (downloaded.error().kind() != AppErrorKind::DownloadCancelled) payload["folder"] = target.parent_path().string();
        app::emit_event("bv:download_error", payload);
        return;
    }
    // Reached only with the file under its final name, since the digest is taken from the target
    // and not from the partial.
    if (auto verified = verify_file_sha256(target, expected_sha256, model_id); !verified) {
        const std::string text = verified.error().display();
        log::warn(kTaskLogTarget, "Integrity check failed after download: {}", text);
        // Every failed verification goes out with this kind, whatever its cause; the error text
        // carries the detail.
        app::emit_event("bv:download_error", {{"model_id", model_id},
                                              {"error", "Integrity check failed: " + text},
                                              {"kind", "integrity_mismatch"},
                                              {"code", error_code_name(ErrorCode::Service)}});
    }
}

}  // namespace brimvale::engine::models::download

/*
 * Downloads a model made of several files into a temporary folder beside the target and swaps that
 * folder in once every file is complete. multi_file_download_task runs download_multi_file, which
 * tries one pass per source; attempt does a whole pass, from taking the download slot through HEAD
 * requests, disk check and transfers to the swap. Partial files and their stored validators stay
 * in the temporary folder after a failure, so a later run can resume them, but a fall-back to
 * another source clears the folder first. The digests are checked last, on the files in their
 * final place.
 */
#include "engine/models/download/multi_file_download.hpp"

#include "app/app_handle.hpp"
#include "engine/http/http_common.hpp"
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

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

namespace brimvale::engine::models::download {
namespace {

namespace fs = std::filesystem;

// Three targets split the log: this one for the transfer and the swap, the next for falling back
// to another source, the third for the outcome of the whole task.
constexpr std::string_view kLogTarget = "brimvale_lib::engine::models::download::multi_file";
constexpr std::string_view kSourceLogTarget = "brimvale_lib::engine::models::download";
constexpr std::string_view kTaskLogTarget = "brimvale_lib::engine::models";

// Inside the temporary folder: one file per partial holding the validator
// its bytes came with. Removed before the folder becomes the model folder.
constexpr std::string_view kValidatorFolder = ".validators";
// The old model folder's name while the new one is renamed into place.
constexpr std::string_view kOldFolderSuffix = ".old";
// Enough of a failing answer's body for its excerpt in the error text.
constexpr std::size_t kErrorBodyBytes = 4 * http::kErrorExcerptBytes;

// A missing or unreadable file counts as zero bytes, which the callers treat as nothing to resume.
std::uint64_t length_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

long long mib_rounded(std::uint64_t bytes) {
    return std::llround(static_cast<double>(bytes) / static_cast<double>(kBytesPerMib));
}

// The names are compared exactly. Both the carry-over and the clean-up after a digest mismatch use
// this to decide which files belong to the download.
bool lists(const std::vector<ModelFileSource>& files, const std::string& name) {
    return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.local_name == name; });
}

// What HEAD said about one file.
struct RemoteFile {
    // Empty when the answer gave no length or when the HEAD requests stopped before this file. An
    // empty size never equals a byte count, so such a file is not taken for complete without a
    // GET.
    std::optional<std::uint64_t> size;
    // Compared with the validator stored beside the partial file, to tell whether its bytes belong
    // to the file the server has now.
    std::optional<std::string> validator;
};

// Files of the old model folder that the new list does not name go into the
// temporary folder before the swap, hard-linked (so the old folder keeps them
// until it is deleted) or copied where links are refused.
AppResult<void> carry_over_old_files(const fs::path& old_dir, const fs::path& temp_dir,
                                     const std::vector<ModelFileSource>& files) {
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec)) return {};
    // ec does double duty: it ends the loop, and after the loop it tells a read error from a
    // normal end. The symlink_status call below writes to it too, but the increment sets it anew
    // before it is tested.
    for (fs::directory_iterator it(old_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (lists(files, name)) continue;
        const fs::path to = temp_dir / it->path().filename();
        // An entry already in the temporary folder stays as it is, for example one carried over by
        // an earlier attempt that then failed to swap. symlink_status does not follow links, so a
        // dangling link counts as present.
        if (fs::exists(fs::symlink_status(to, ec))) continue;
        std::error_code link_ec;
        // Folders and symbolic links go straight to the copy below, as does a regular file whose
        // hard link was refused. There a folder is copied with its contents and a link is copied
        // as a link.
        if (it->is_regular_file(link_ec) && !it->is_symlink(link_ec)) {
            fs::create_hard_link(it->path(), to, link_ec);
            if (!link_ec) continue;
        }
        std::error_code copy_ec;
        fs::copy(it->path(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_ec);
        if (copy_ec)
            return tl::unexpected(
                AppError::engine(fmt::format("Failed to keep {} from the old model dir: {}", name, copy_ec.message())));
    }
    if (ec) return tl::unexpected(AppError::engine("Failed to read old model dir: " + ec.message()));
    return {};
}

// Runs one full pass over the files from one source. The steps depend on their order: the slot
// comes first, sizes are known before the disk check, and the target folder is not touched until
// every file is complete. A return before the swap leaves the old model folder as it was.
AttemptResult attempt(const MultiFileRequest& r, const std::vector<ModelFileSource>& pass, const fs::path& temp_dir) {
    auto cancel = begin_download(r.model_id, r.allow_insecure_tls);
    // The true marks the slot as refused, which makes try_sources_in_order stop without trying
    // another source.
    if (!cancel) return tl::unexpected(AttemptFailure{std::move(cancel.error()), true});
    // Declared only after begin_download succeeded, so a refused attempt has no guard for a slot
    // that another download holds.
    DownloadSlotGuard slot_guard;
    const auto& flag = *cancel;
    const auto is_cancelled = [&] { return flag->cancelled(); };
    // A cancel that came in while this attempt ran ends the download, whatever
    // else went wrong, so the next pass never starts it afresh.
    const auto unless_cancelled = [&](AppError error) -> AttemptResult {
        if (flag->cancelled()) {
            log::info(kLogTarget, "Download cancelled for {}", r.model_id);
            return tl::unexpected(failed(AppError::download_cancelled()));
        }
        return tl::unexpected(failed(std::move(error)));
    };

    // An empty path is how multi_file_temp_dir reports a target without a usable last component.
    // It has to be caught before the path is extended, or the validators folder would be created
    // relative to the working directory.
    if (temp_dir.empty())
        return tl::unexpected(
            failed(AppError::engine("Invalid target directory (no filename): " + r.target_dir.string())));
    // Lies inside the temporary folder, so creating it creates both.
    const fs::path validators = temp_dir / std::string(kValidatorFolder);
    // Every folder made on the way is the user's alone (0700).
    if (auto made = platform::file_system().create_directories(validators); !made) {
        return tl::unexpected(failed(
            AppError::engine("Failed to create temp directory: " + made.error().message()).with_code(ErrorCode::Storage)));
    }

    auto client = build_download_client(r.allow_insecure_tls);
    if (!client) return tl::unexpected(failed(std::move(client.error())));

    const std::size_t k = pass.size();
    std::uint64_t on_disk = 0;
    // Counts every partial file, even one that is later found unusable; the steps that discard a
    // file subtract its bytes again. It is the starting point for the disk check and for the
    // progress shown.
    for (const auto& file : pass) on_disk += length_or_zero(temp_dir / file.local_name);
    if (on_disk > 0) log::info(kLogTarget, "Resuming multi-file download: {} bytes already in tmp_dir", on_disk);

    // Runs parallel to pass: remote[i] describes pass[i]. Entries that the loop below does not
    // reach stay empty.
    std::vector<RemoteFile> remote(k);
    bool sized = true;
    std::uint64_t sum = 0;
    // The sizes improve the total and let finished files be skipped, but the download works
    // without them. A failed HEAD therefore ends this loop and not the attempt. If the second of
    // three fails, remote[0] is still used, while files two and three go on without a known size.
    for (std::size_t i = 0; i < k; ++i) {
        if (flag->cancelled()) {
            log::info(kLogTarget, "Download cancelled during HEAD size resolution");
            return tl::unexpected(failed(AppError::download_cancelled()));
        }
        const auto head = head_request(*client, pass[i].url, is_cancelled);
        if (!head) {
            // A cancel can make the request itself fail, so the flag is checked before the failure
            // is treated as a missing size.
            if (flag->cancelled()) {
                log::info(kLogTarget, "Download cancelled during HEAD size resolution");
                return tl::unexpected(failed(AppError::download_cancelled()));
            }
            log::info(kLogTarget, "HEAD {} failed: {}, falling back to catalog hint", pass[i].local_name, head.error());
            sized = false;
            break;
        }
        if (head->status < 200 || head->status >= 300) {
            log::info(kLogTarget, "HEAD {} returned HTTP {}, falling back to catalog hint", pass[i].local_name,
                      http_status_text(head->status));
            sized = false;
            break;
        }
        const std::uint64_t size = head->content_length.value_or(0);
        remote[i] = {head->content_length, validator_of(*head)};
        sum += size;
        log::info(kLogTarget, "HEAD {}: {} bytes", pass[i].local_name, size);
    }
    // The hint stands unless every HEAD request succeeded and the lengths add up to more than
    // zero. A partial sum would make the total too small.
    std::uint64_t total = r.size_hint;
    if (sized && sum > 0) {
        total = sum;
        log::info(kLogTarget, "Resolved actual total size via HEAD: {} bytes (catalog hint: {})", sum, r.size_hint);
    }
    log::info(kLogTarget, "Starting multi-file download: {} ({} files, ~{}MB total, {}MB already downloaded)",
              r.model_id, k, mib_rounded(total), mib_rounded(on_disk));

    // Comes before the first transfer, and passes on_disk along because those bytes already take
    // up space.
    if (auto room = check_disk_space(total, on_disk, r.target_dir); !room)
        return tl::unexpected(failed(std::move(room.error())));
    ProgressTracker tracker("bv:download_progress", r.model_id, total, on_disk);
    tracker.emit_connected(on_disk);

    for (std::size_t i = 0; i < k; ++i) {
        // Binds by position, so the order of the members in ModelFileSource matters here.
        const auto& [url, name] = pass[i];
        const std::size_t n = i + 1;
        if (flag->cancelled()) {
            log::info(kLogTarget, "Download cancelled (between files {}/{}): cancel_rx=true", n, k);
            return tl::unexpected(failed(AppError::download_cancelled()));
        }
        const fs::path path = temp_dir / name;
        const fs::path validator_file = validators / name;
        std::uint64_t have = length_or_zero(path);
        // Empty when there are no bytes or no validator could be read. After the restart check
        // below, have > 0 implies that stored holds a value.
        const auto stored = have > 0 ? read_validator(validator_file) : std::nullopt;
        const auto& known = remote[i];
        // Both size and validator must match. Length alone would also accept another version of
        // the file that happens to be equally long.
        if (have > 0 && stored && known.size == have && known.validator == stored) {
            log::info(kLogTarget, "File {}/{} already complete: {} ({} bytes)", n, k, name, have);
            continue;
        }
        // Bytes that no validator vouches for, or more than the file now has,
        // could belong to another version of the file: start it again.
        if (have > 0 && (!stored || (known.size && have > *known.size))) {
            log::info(kLogTarget, "Partial copy of {} cannot be resumed safely, restarting this file", name);
            // Takes the discarded bytes out of the overall count: with 100 bytes on disk, 40 of
            // them here, 60 remain. Setting have to 0 also means that no Range header is sent and
            // the whole file is requested.
            on_disk -= have;
            have = 0;
        }

        std::vector<std::string> headers;
        if (have > 0) {
            log::info(kLogTarget, "Resuming file {}/{}: {} ({} bytes already)", n, k, name, have);
            // The range starts at the first missing byte: with 1000 bytes on disk it is
            // "bytes=1000-". If-Range makes the server send that rest only if the validator still
            // matches, and otherwise the whole file with status 200.
            headers.push_back(fmt::format("Range: bytes={}-", have));
            headers.push_back("If-Range: " + *stored);
        } else {
            log::info(kLogTarget, "Downloading file {}/{}: {}", n, k, name);
        }

        // The handlers below capture these variables by reference and fill them during stream_get;
        // the code after that call reads them to decide how the transfer ended.
        PartialFile file;
        std::optional<AppError> failure;
        std::optional<long> failing_status;
        std::string failing_body;
        std::optional<std::uint64_t> expected_end;
        // Length of this file alone, resumed bytes included, whereas on_disk runs across all files
        // of the pass.
        std::uint64_t written = have;
        bool already_complete = false;

        StreamHandlers handlers;
        handlers.cancelled = is_cancelled;
        // Returning false stops the transfer before its body. The reason is left in failure or
        // already_complete, because the outcome itself only says that it stopped at the head.
        handlers.on_head = [&](const ResponseHead& head) {
            if (head.status == 206) {
                log::info(kLogTarget, "Resume accepted for {} (HTTP 206), continuing from {}", name, have);
                // The length of a 206 answer covers just the part being sent: 600 bytes on disk
                // and a length of 400 give an end of 1000.
                if (head.content_length) expected_end = have + *head.content_length;
                if (!file.open(path, true)) {
                    failure = AppError::engine(fmt::format("Failed to open {} for resume: {}", name, errno_text()));
                    return false;
                }
                return true;
            }
            // A complete partial file asks for a range that starts right at its end, which the
            // server cannot satisfy. If the full length it reports equals the bytes on disk,
            // nothing is missing. Any other 416 falls through to the failing status.
            if (head.status == 416 && have > 0 && unsatisfied_range_length(head) == have) {
                log::info(kLogTarget, "Partial copy of {} already complete ({} bytes)", name, have);
                already_complete = true;
                return false;
            }
            if (head.status >= 200 && head.status < 300) {
                // The server sends the whole file although a range was asked for, so the old bytes
                // no longer count. Left in on_disk, they would be counted twice as the body
                // arrives.
                if (have > 0) {
                    log::info(kLogTarget, "Server returned 200 for {} — restarting this file from scratch", name);
                    on_disk -= have;
                    have = 0;
                    written = 0;
                }
                if (head.content_length) expected_end = *head.content_length;
                if (!file.open(path, false)) {
                    failure = AppError::engine(fmt::format("Failed to create file {}: {}", name, errno_text()))
                                  .with_code(ErrorCode::Storage);
                    return false;
                }
                // Saved before the first body byte is written, so a transfer that breaks off
                // leaves its bytes together with the validator needed to resume them. A 206 keeps
                // the validator already stored, since that is the one it matched.
                store_validator(validator_file, validator_of(head));
                return true;
            }
            failing_status = head.status;
            return true;  // the body goes into the error text
        };
        handlers.on_chunk = [&](std::string_view chunk) {
            if (failing_status) {
                // Takes no more than the room left: with 10 bytes free, a larger chunk adds 10 and
                // the transfer stops. The size therefore never passes the limit, and the
                // subtraction cannot wrap around.
                failing_body.append(chunk.substr(0, kErrorBodyBytes - failing_body.size()));
                return failing_body.size() < kErrorBodyBytes;
            }
            if (!file.write_all(chunk)) {
                failure = AppError::engine(fmt::format("Write error for {}: {}", name, errno_text()))
                              .with_code(ErrorCode::Storage);
                return false;
            }
            // Counted after the write succeeded, so neither total includes bytes of a refused
            // chunk.
            written += chunk.size();
            on_disk += chunk.size();
            tracker.update(on_disk);
            return true;
        };

        const StreamOutcome outcome = stream_get(*client, url, headers, handlers);
        // Handled before the other outcomes, so a cancel is not reported as an HTTP or network
        // error.
        if (outcome.end == StreamEnd::Cancelled) {
            log::info(kLogTarget, "Download cancelled (streaming file {}/{}): cancel_rx=true, closed=false", n, k);
            file.close();
            return tl::unexpected(failed(AppError::download_cancelled()));
        }
        // Has to come before the switch: an error body that filled its limit ends the stream as a
        // refused chunk, and the switch would report that as a plain stop and lose the HTTP
        // status.
        if (failing_status) {
            return unless_cancelled(AppError::engine(
                                        fmt::format("Download HTTP {} for {}: {}", http_status_text(*failing_status), name,
                                                    http::error_excerpt(http::lossy_utf8(failing_body))))
                                        .with_code(ErrorCode::Service));
        }
        // on_head stopped this transfer on purpose, which the switch below would treat as a
        // failure. The file was not opened, so there is nothing to sync or close.
        if (already_complete) continue;
        switch (outcome.end) {
            case StreamEnd::RequestFailed:
                return unless_cancelled(
                    transfer_failure(outcome, fmt::format("Download failed for {}: {}", name, outcome.error)));
            case StreamEnd::StreamFailed:
                file.close();
                return unless_cancelled(
                    transfer_failure(outcome, fmt::format("Stream error for {}: {}", name, outcome.error)));
            case StreamEnd::StoppedAtHead:
            case StreamEnd::ChunkRefused:
                file.close();
                // failure is set when opening or writing the file went wrong; the fallback text
                // covers a stop for which no reason was recorded.
                return unless_cancelled(
                    failure.value_or(AppError::engine(fmt::format("Download failed for {}: stopped", name))
                                         .with_code(ErrorCode::Network)));
            case StreamEnd::Complete:
            case StreamEnd::Cancelled:
                break;
        }
        // A body that ends before its announced length is no complete file:
        // its bytes stay for a resume.
        if (expected_end && written < *expected_end) {
            file.close();
            return unless_cancelled(
                AppError::engine(fmt::format("Stream error for {}: connection closed after {} of {} bytes", name,
                                             written, *expected_end))
                    .with_code(ErrorCode::Network));
        }
        // The sync comes before the close and well before the folder swap, so the final name is
        // not given to data whose write to disk has failed.
        if (!file.sync())
            return tl::unexpected(failed(AppError::engine(fmt::format("Fsync error for {}: {}", name, errno_text()))
                                             .with_code(ErrorCode::Storage)));
        if (!file.close())
            return tl::unexpected(failed(AppError::engine(fmt::format("Flush error for {}: {}", name, errno_text()))
                                             .with_code(ErrorCode::Storage)));
    }

    // Runs once all the files of the pass are complete, and before the swap, because the old
    // folder is moved aside and deleted there.
    if (auto kept = carry_over_old_files(r.target_dir, temp_dir, pass); !kept)
        return tl::unexpected(failed(std::move(kept.error())));
    std::error_code ec;
    fs::remove_all(validators, ec);
    // Fails the attempt instead of going on, as leftovers would otherwise move into the model
    // folder with the rest.
    if (ec) return tl::unexpected(failed(AppError::engine("Failed to tidy temp directory: " + ec.message())));
    if (auto swapped = replace_model_folder(temp_dir, r.target_dir); !swapped)
        return tl::unexpected(failed(std::move(swapped.error())));

    // Comes after the swap, so the slot is held while the target folder changes, and before the
    // events are sent.
    slot_guard.release();
    log::info(kLogTarget, "Multi-file model download complete: {} ({} bytes)", r.model_id, on_disk);
    // The model is already in place, so an exception from an event must not turn the finished
    // download into a failure. Each event has its own try block, and the second is sent even if
    // the first throws.
    try {
        app::emit_event("bv:download_completed",
                        {{"model_id", r.model_id}, {"path", r.target_dir.string()}, {"size", on_disk}});
    } catch (const std::exception& e) {
        log::error(kLogTarget, "Failed to emit bv:download_completed for {}: {}", r.model_id, e.what());
    }
    try {
        app::emit_event("bv:download_progress", closing_progress(r.model_id, on_disk));
    } catch (const std::exception&) {
    }
    return {};
}

// After a digest mismatch: only the downloaded model's own files go when a
// sibling model sharing the folder is installed there; otherwise the folder.
void remove_tampered_model(const MultiFileRequest& r, const std::string& display_name,
                           const std::vector<std::string>& sibling_files) {
    // A file that both models use says nothing about whether the sibling is installed. If this
    // model has a and b and the sibling has b and c, only c on disk counts as proof.
    const auto sibling_only = [&](const std::string& name) { return !lists(r.files, name); };
    const bool sibling_installed = std::any_of(sibling_files.begin(), sibling_files.end(), [&](const auto& name) {
        return sibling_only(name) && fs::exists(r.target_dir / name);
    });
    std::error_code ec;
    if (sibling_installed) {
        for (const auto& file : r.files) {
            // Shared files stay because the sibling needs them: in the example above a is deleted
            // and b is kept.
            if (std::find(sibling_files.begin(), sibling_files.end(), file.local_name) != sibling_files.end())
                continue;
            std::error_code one;
            fs::remove(r.target_dir / file.local_name, one);
            // Keeps the first error for the log line below and goes on deleting the other files.
            if (one && !ec) ec = one;
        }
    } else {
        fs::remove_all(r.target_dir, ec);
    }
    if (ec)
        log::warn(kTaskLogTarget, "Failed to remove tampered {} model dir at {}: {}", display_name,
                  r.target_dir.string(), ec.message());
}

}  // namespace

// Builds complete file lists, one per source, so that a single pass does not mix hosts. The first
// file's candidates set the order of the sources, and the other files follow it.
std::vector<std::vector<ModelFileSource>> download_passes(const std::vector<ModelFileSource>& files) {
    std::vector<std::vector<ModelFileSource>> passes;
    if (!files.empty()) {
        const std::string& mirror_base = download_endpoints().mirror_base;
        for (const auto& candidate : download_candidates(files.front().url)) {
            std::vector<ModelFileSource> pass = files;
            if (candidate.starts_with(mirror_base)) {
                bool complete = true;
                for (auto& file : pass) {
                    const auto mirrored = mirror_url_for(file.url);
                    // One file without a mirror address drops the whole mirror pass, as a partly
                    // rewritten list would fetch from two hosts.
                    if (!mirrored) {
                        complete = false;
                        break;
                    }
                    file.url = *mirrored;
                }
                if (!complete) continue;
            }
            // Different candidates can lead to the same list, and trying that again would only
            // repeat the same requests.
            if (std::find(passes.begin(), passes.end(), pass) == passes.end()) passes.push_back(std::move(pass));
        }
    }
    // Guarantees at least one pass, since try_sources_in_order fails with "no source" for a count
    // of 0.
    if (passes.empty()) passes.push_back(files);
    return passes;
}

// Swaps by renaming: "m" becomes "m.old", the temporary folder becomes "m", and then "m.old" is
// deleted. The old model still exists until the new one has its name, so a failed second rename
// can be undone.
AppResult<void> replace_model_folder(const fs::path& temp_dir, const fs::path& target) {
    std::error_code ec;
    fs::path aside;
    // Looks at the entry itself and not at what a link points to, so a symbolic link at the target
    // is moved aside as a link.
    if (fs::exists(fs::symlink_status(target, ec))) {
        aside = target.parent_path() / (target.filename().string() + std::string(kOldFolderSuffix));
        // Clears what an earlier swap may have left under this name, since a folder cannot be
        // renamed onto one that has contents. The error is not looked at here; the rename
        // overwrites ec and fails by itself if the name is still blocked.
        fs::remove_all(aside, ec);
        fs::rename(target, aside, ec);
        if (ec) return tl::unexpected(AppError::engine("Failed to remove old model dir: " + ec.message()));
    }
    fs::rename(temp_dir, target, ec);
    if (ec) {
        if (!aside.empty()) {
            // Uses an error code of its own, so the message below still gives the reason why the
            // new folder could not be renamed.
            std::error_code back;
            fs::rename(aside, target, back);
        }
        return tl::unexpected(
            AppError::engine("Failed to rename model directory: " + ec.message()).with_code(ErrorCode::Storage));
    }
    if (!aside.empty()) {
        std::error_code gone;
        fs::remove_all(aside, gone);
        // Only logged: the new model is in place, and the next swap tries to remove the leftover
        // again.
        if (gone) log::warn(kLogTarget, "Failed to delete the replaced model dir {}: {}", aside.string(), gone.message());
    }
    return {};
}

fs::path multi_file_temp_dir(const fs::path& target_dir) {
    const fs::path last = target_dir.filename();
    // A path ending in a separator has an empty last component, and "." and ".." name no folder of
    // their own, so none of them can take a suffix.
    if (last.empty() || last == "." || last == "..") return {};
    // "models/tiny" gives "models/tiny.tmp". Sharing the parent folder lets the final step be a
    // plain rename instead of a copy.
    return target_dir.parent_path() / (last.string() + ".tmp");
}

AppResult<void> download_multi_file(const MultiFileRequest& request) {
    const auto passes = download_passes(request.files);
    const fs::path temp_dir = multi_file_temp_dir(request.target_dir);
    return try_sources_in_order(
        passes.size(), [&](std::size_t n) { return attempt(request, passes[n], temp_dir); },
        [&](std::size_t n) {
            if (temp_dir.empty()) return;
            std::error_code ignored;
            // The next source starts from an empty folder, so its files are not built on bytes
            // from the host that failed. After the last source this callback does not run, and the
            // partial files stay for a later resume.
            fs::remove_all(temp_dir, ignored);
            // n is the zero-based index of the source about to start, which equals the one-based
            // number of the one that failed: 1 after the first.
            log::warn(kSourceLogTarget, "Multi-file download for {}: host {} failed, falling back to next mirror",
                      request.model_id, n);
        });
}

// Has no return value and reports failures through events. The digest check starts only after a
// successful download and ends at the first mismatch, since the clean-up then covers all the files
// of the model.
void multi_file_download_task(const MultiFileRequest& request, const std::string& display_name,
                              const std::vector<std::string>& sibling_files) {
    const auto downloaded = download_multi_file(request);
    if (!downloaded) {
        const std::string text = downloaded.error().display();
        log::warn(kTaskLogTarget, "{} model download failed: {}", display_name, text);
        auto payload = downloaded.error().fields();
        payload["model_id"] = request.model_id;
        // Where a model file fetched by hand goes (the download failed).
        if (downloaded.error().kind() != AppErrorKind::DownloadCancelled) payload["folder"] = request.target_dir.string();
        app::emit_event("bv:download_error", payload);
        return;
    }
    for (const auto& file : request.files) {
        const auto expected = expected_model_file_sha256(request.model_id, file.local_name);
        // A file with no expected digest is passed over; the check applies to files that have one.
        if (!expected) continue;
        const auto verified = verify_file_sha256(request.target_dir / file.local_name, *expected, request.model_id);
        if (verified) continue;
        log::warn(kTaskLogTarget, "{} integrity check failed for {}: {}", display_name, file.local_name,
                  verified.error().display());
        // Removal is attempted before the event goes out, so a listener that reacts to the error
        // does not run ahead of it.
        remove_tampered_model(request, display_name, sibling_files);
        app::emit_event("bv:download_error", {{"model_id", request.model_id},
                                              {"error", "Integrity check failed for " + file.local_name},
                                              {"kind", "integrity_mismatch"},
                                              {"code", error_code_name(ErrorCode::Service)}});
        return;
    }
}

}  // namespace brimvale::engine::models::download

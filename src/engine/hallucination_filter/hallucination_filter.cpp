/*
 * Keeps a phrase list in memory, in step with a text file on disk, and runs texts through it. The
 * free functions at the end forward to one shared object; its filter call loads the file when no
 * path is known yet, and otherwise compares modification times now and then and reloads on a
 * difference. Loading goes from locating the file through reading, a UTF-8 check and parsing to
 * replacing the list. One mutex guards the list, path, modification time and last check time. It
 * is not recursive, so a method that holds it must release it before calling load.
 */
#include "engine/hallucination_filter/hallucination_filter.hpp"

#include "data/data_paths.hpp"
#include "engine/hallucination_filter/filtering.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/durable_write.hpp"
#include "data/resource_path.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brimvale::engine::hallucination_filter {
namespace {

namespace fs = std::filesystem;
namespace ut = text;

constexpr auto kLogTarget = "brimvale_lib::engine::hallucination_filter";
// The user's copy, like every file the program keeps, is private.
constexpr unsigned kUserFileMode = 0600;

// The error_code overload keeps this from throwing: a path that cannot be examined, for instance
// for lack of permission, counts as absent.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<fs::file_time_type> modification_time(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the descriptor on every way out of the owning function, early error returns included. A
// copy would close the same descriptor twice, so keep a single instance for each open.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the whole file into `out`; the error text on failure.
std::optional<std::string> read_whole_file(const fs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_text(errno);
    const FdCloser closer{fd};
    char buf[16 * 1024];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            // A signal arrived before any data did; nothing was lost, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Writes all of `bytes` to `fd`; the error text on failure.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        // write may take fewer bytes than offered. If it takes 4 of 10, the view shrinks to the
        // last 6 and the loop offers those next.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// One phrase per line; lines trimmed; blank lines and "#" lines ignored.
void parse_phrases(std::string_view content, std::vector<std::string>& phrases, std::vector<std::string>& lower) {
    std::size_t start = 0;
    // The bound is inclusive because start may equal the size after a final line break. For "A\n"
    // the second round starts at 2, sees an empty line, which is skipped, and ends because no
    // further break is found.
    while (start <= content.size()) {
        const auto newline = content.find('\n', start);
        const auto end = newline == std::string_view::npos ? content.size() : newline;
        auto line = content.substr(start, end - start);
        // Files with Windows line ends leave a carriage return before each line break.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = ut::trim(line);
        // This test runs after trimming, so an indented "#" line is skipped too.
        if (!line.empty() && !line.starts_with('#')) {
            phrases.emplace_back(line);
            // Both lists grow together: entry k here is the lower-case form of entry k in the
            // other, and the filtering passes pair them by index.
            lower.push_back(ut::to_lower(line));
        }
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
}

}  // namespace

// One complete result of reading the file, so that load can replace list and path together or
// leave both alone.
struct HallucinationFilter::Parsed {
    fs::path path;
    std::vector<std::string> phrases;
    std::vector<std::string> phrases_lower;
};

std::uint64_t system_epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count cast to an unsigned type would turn into a huge number, hence the clamp to
    // zero.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<fs::path> find_shipped_hallucination_file() {
    const auto resource = resolve_resource_path("data/" + std::string(kHallucinationFileName));
    if (entry_exists(resource)) return resource;
    const auto development = fs::path("resources") / "data" / kHallucinationFileName;
    if (entry_exists(development)) return development;
    return std::nullopt;
}

// Looks for the user's copy first and returns it without touching the shipped list, so edits there
// are not overwritten. Failing to read or copy the shipped list is only logged, and the shipped
// path is then the answer.
std::optional<fs::path> find_hallucination_file() {
    const fs::path user = data_paths::data_dir() / kHallucinationFileName;
    if (entry_exists(user)) {
        log::info(kLogTarget, "Found hallucination file: {}", user.string());
        return user;
    }
    const auto shipped = find_shipped_hallucination_file();
    if (!shipped) {
        log::debug(kLogTarget, "Hallucination file not found in any search path");
        return std::nullopt;
    }
    // The user's phrases go to a copy in the data folder: the program's own
    // folder may be read-only, and what it ships is never changed.
    std::string content;
    if (auto failed = read_whole_file(*shipped, content)) {
        log::warn(kLogTarget, "Failed to read hallucination file {}: {}", shipped->string(), *failed);
        return shipped;
    }
    if (auto written = platform::write_file_durably(user, content, {.mode = kUserFileMode}); !written) {
        log::warn(kLogTarget, "Failed to copy hallucination file to {}: {}", user.string(), written.error().message());
        log::info(kLogTarget, "Found hallucination file: {}", shipped->string());
        return shipped;
    }
    log::info(kLogTarget, "Copied hallucination file {} to {}", shipped->string(), user.string());
    return user;
}

// The clock must hold a callable, since filter calls it unchecked and with the mutex held; it must
// not call back into this object. An empty locator is allowed and acts as one that finds nothing.
HallucinationFilter::HallucinationFilter(FileLocator locate, EpochMillisClock now_ms)
    : locate_(std::move(locate)), now_ms_(std::move(now_ms)) {}

// Touches none of the fields the mutex guards, which lets load run it unlocked. The locator can
// therefore be called from several threads at once.
tl::expected<HallucinationFilter::Parsed, AppError> HallucinationFilter::read_file() const {
    auto path = locate_ ? locate_() : std::nullopt;
    if (!path)
        return tl::unexpected(AppError::engine("Hallucination phrases file not found").with_code(ErrorCode::NotFound));

    std::string content;
    if (auto failed = read_whole_file(*path, content)) {
        return tl::unexpected(AppError::engine("Failed to read hallucination file: " + *failed));
    }
    // One invalid sequence rejects the whole file; no part of it is parsed.
    if (!utf8::is_valid(content)) {
        return tl::unexpected(AppError::engine("Failed to read hallucination file: " + std::string(utf8::kInvalidUtf8)));
    }
    Parsed parsed{*path, {}, {}};
    parse_phrases(content, parsed.phrases, parsed.phrases_lower);
    log::info(kLogTarget, "Loaded {} hallucination phrases from {}", parsed.phrases.size(), path->string());
    return parsed;
}

tl::expected<void, AppError> HallucinationFilter::load() {
    auto parsed = read_file();
    if (!parsed) return tl::unexpected(parsed.error());
    const auto modified = modification_time(parsed->path);
    // Disk work is finished by now, so other callers wait only for these assignments. Replacing
    // all four fields under one lock keeps the list from being seen with another file's path or
    // time.
    std::lock_guard guard(lock_);
    phrases_ = std::move(parsed->phrases);
    phrases_lower_ = std::move(parsed->phrases_lower);
    path_ = std::move(parsed->path);
    modified_ = modified;
    return {};
}

// The mutex stays held while the passes run, because they read the member lists by reference. It
// is given up only around load.
std::string HallucinationFilter::filter(std::string_view text) {
    if (text.empty()) return {};
    std::unique_lock guard(lock_);

    if (path_) {
        const std::uint64_t now = now_ms_();
        // The subtraction is unsigned, so a clock that was set back would wrap to an enormous
        // interval; it counts as zero instead. With the last check at 100000, a call at 129999
        // does nothing and one at 130000 looks at the file.
        const std::uint64_t since = now > last_check_ms_ ? now - last_check_ms_ : 0;
        if (since >= kChangeCheckIntervalMs) {
            // Stored before the mutex is released below, so a caller that gets in during the
            // reload finds a fresh check time and does not start a reload as well.
            last_check_ms_ = now;
            const auto on_disk = modification_time(*path_);
            // A deleted file (no metadata) keeps the phrases already loaded.
            if (on_disk && modified_ && *on_disk != *modified_) {
                guard.unlock();
                log::info(kLogTarget, "Hallucination file changed, reloading...");
                // After a failed reload the old phrases and the old time both remain, so the text
                // is still filtered and a later check tries again.
                if (auto loaded = load(); !loaded) {
                    log::warn(kLogTarget, "Failed to reload hallucination file: {}", loaded.error().display());
                }
                guard.lock();
            }
        }
    }

    // With an empty list the repetition and whitespace passes are skipped too, and the text comes
    // back exactly as given.
    if (!phrases_.empty()) return apply_hallucination_filter(text, phrases_, phrases_lower_);
    if (!path_) {
        // Never loaded: look for the file again on every call until it appears.
        guard.unlock();
        if (auto loaded = load(); !loaded) {
            log::debug(kLogTarget, "Hallucination filter not available: {}", loaded.error().display());
            return std::string(text);
        }
        guard.lock();
        // A file without phrases passes the text through on this call too, as
        // on every later one.
        if (!phrases_.empty()) return apply_hallucination_filter(text, phrases_, phrases_lower_);
    }
    return std::string(text);
}

// Checks the phrase, then the list, then writes the file, and changes the list last, so a failed
// write leaves the list in memory as it was.
tl::expected<nlohmann::json, AppError> HallucinationFilter::add(std::string_view phrase_in) {
    const std::string phrase(ut::trim(phrase_in));
    if (phrase.empty()) return tl::unexpected(AppError::engine("Empty phrase").with_code(ErrorCode::InvalidArgument));
    // Every dictation scans for every phrase, and the file holds one per line.
    if (const auto chars = ut::char_count(phrase); chars > kMaxPhraseChars) {
        return tl::unexpected(
            AppError::engine(fmt::format("Phrase too long ({} characters, limit {})", chars, kMaxPhraseChars))
                .with_code(ErrorCode::InvalidArgument));
    }
    // Trimming has already dealt with the ends, so this finds breaks inside the phrase, which
    // would be read back as separate lines.
    if (phrase.find_first_of("\r\n") != std::string::npos) {
        return tl::unexpected(AppError::engine("Phrase must be a single line").with_code(ErrorCode::InvalidArgument));
    }

    // Held through the file write, so a concurrent filter waits for the append.
    std::unique_lock guard(lock_);
    if (!path_) {
        guard.unlock();
        if (auto loaded = load(); !loaded) return tl::unexpected(loaded.error());
        guard.lock();
        if (!path_) return tl::unexpected(AppError::engine("Hallucination file path not set"));
    }

    const std::string lower = ut::to_lower(phrase);
    // A duplicate is an ordinary answer with success false, not an error. If "Thanks" is listed,
    // adding "THANKS" ends here and the file is not opened.
    if (std::find(phrases_lower_.begin(), phrases_lower_.end(), lower) != phrases_lower_.end()) {
        return nlohmann::json{{"success", false}, {"error", "exists"}, {"message", "Phrase already exists"}};
    }

    // Read and append, never create: a file deleted since the load is an error.
    const int fd = ::open(path_->c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(AppError::engine("Failed to open hallucination file: " + errno_text(errno)));
    const FdCloser closer{fd};

    std::string bytes = phrase + "\n";
    struct stat st {};
    // Starting with a line break means that an empty file, or one whose last byte cannot be read,
    // gets no extra break. If the file ends in "foo" without one, adding "bar" writes "\nbar\n",
    // which keeps the two on separate lines.
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
        bytes.insert(bytes.begin(), '\n');
    }
    if (auto failed = write_all(fd, bytes)) {
        return tl::unexpected(AppError::engine("Failed to write to hallucination file: " + *failed));
    }

    phrases_.push_back(phrase);
    phrases_lower_.push_back(lower);
    // Our own write must not count as an outside edit at the next check.
    modified_ = modification_time(*path_);
    log::info(kLogTarget, "Added hallucination phrase: '{}' (total: {})", phrase, phrases_.size());
    return nlohmann::json{{"success", true}, {"count", phrases_.size()}, {"phrase", phrase}};
}

std::vector<std::string> HallucinationFilter::phrases() const {
    std::lock_guard guard(lock_);
    return phrases_;
}

std::optional<fs::path> HallucinationFilter::path() const {
    std::lock_guard guard(lock_);
    return path_;
}

namespace {

// The process-wide filter.
HallucinationFilter& process_filter() {
    // A function-local static is constructed once, on first use, even when several threads arrive
    // together.
    static HallucinationFilter filter([] { return find_hallucination_file(); });
    return filter;
}

}  // namespace

std::string filter_hallucinations(std::string_view text) { return process_filter().filter(text); }

tl::expected<void, AppError> load_hallucination_file() { return process_filter().load(); }

std::optional<fs::path> hallucination_file_path() { return process_filter().path(); }

tl::expected<nlohmann::json, AppError> add_hallucination(std::string_view phrase) {
    return process_filter().add(phrase);
}

}  // namespace brimvale::engine::hallucination_filter

/*
 * Lists the audio streams of a media file by running ffprobe and reshaping its JSON.
 * get_audio_tracks checks the path before it starts a process, then turns a failed run, a non-zero
 * exit or unreadable JSON into an error text. A listing that does parse goes through
 * tracks_from_probe, which builds one entry per stream with track_of. From there on nothing fails:
 * a missing or oddly typed value leaves that member at its default.
 */
#include "engine/audio/audio_tracks.hpp"

#include "json_limits.hpp"

#include "file_access/path_validation.hpp"

#include "engine/router/params.hpp"
#include "text/unicode_text.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

namespace brimvale::engine::audio {
namespace {

namespace fs = std::filesystem;

AppResult<Json> failed(std::string text) { return tl::unexpected(AppError::command(std::move(text))); }

std::string text_member(const Json& stream, const char* key) {
    const auto it = stream.find(key);
    // A value of another type counts as absent. The empty text then becomes 0 in
    // parse_decimal_u64.
    return it != stream.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json track_of(const Json& stream, std::size_t index) {
    Json track{{"index", index}, {"language", "und"}, {"channels", 0}, {"bitrate", 0}, {"codec", "unknown"},
               {"sample_rate", 0}};
    // Even an entry that is not an object yields a track, so later tracks keep their index.
    if (!stream.is_object()) return track;
    if (const auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
        if (const auto language = tags->find("language"); language != tags->end() && language->is_string()) {
            track["language"] = *language;
        }
    }
    // A negative or fractional count is not an unsigned number and leaves the 0 in place.
    if (const auto channels = stream.find("channels");
        channels != stream.end() && channels->is_number_unsigned()) {
        track["channels"] = channels->get<std::uint64_t>();
    }
    track["bitrate"] = parse_decimal_u64(text_member(stream, "bit_rate"));
    if (const auto codec = stream.find("codec_name"); codec != stream.end() && codec->is_string()) {
        track["codec"] = *codec;
    }
    track["sample_rate"] = parse_decimal_u64(text_member(stream, "sample_rate"));
    return track;
}

}  // namespace

std::uint64_t parse_decimal_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Checked again after the sign is removed, so a lone "+" stops here; in "++5" the second sign
    // fails the digit test below.
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a digit 5 gives exactly the 64-bit maximum and passes, while a
        // digit 6 lowers the bound to 1844674407370955160 and returns 0.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string> track_probe_arguments(const fs::path& path) {
    return {"-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams", "a",
            "-i", "file:" + path.string()};
}

Json tracks_from_probe(const Json& listing) {
    Json tracks = Json::array();
    if (listing.is_object()) {
        if (const auto streams = listing.find("streams"); streams != listing.end() && streams->is_array()) {
            // Counts positions within this listing, which holds audio streams only. It is not the
            // stream number inside the container: a file with video first still has its first
            // audio track at 0.
            std::size_t index = 0;
            for (const auto& stream : *streams) tracks.push_back(track_of(stream, index++));
        }
    }
    // A listing without a "streams" array gives an empty track list, not an error.
    return Json{{"tracks", std::move(tracks)}};
}

AppResult<Json> get_audio_tracks(const Json& params, const platform::CapturedRunner& run) {
    const auto path = router::param_str(params, "path");
    if (!path) return failed("Missing 'path' parameter");
    // Looks at the link itself, not its target, so a dangling link passes here and is left to the
    // regular-file check.
    std::error_code ec;
    (void)fs::symlink_status(*path, ec);
    if (ec) return failed(fmt::format("File not found: {}", *path));
    // A pipe or a device would hold the probe until its time limit.
    if (auto regular = file_access::require_regular_file(*path, *path); !regular) return tl::unexpected(regular.error());

    platform::CapturedRunLimits limits;
    limits.capture_stdout = true;
    limits.keep_stdout_bytes = kTrackProbeStdoutKeepBytes;
    limits.keep_stderr_bytes = kTrackProbeStderrKeepBytes;
    limits.time_limit = kTrackProbeTimeLimit;
    auto ran = run(kTrackProbeProgram, track_probe_arguments(*path), limits);
    if (!ran) {
        // Each case has to return, since the code below dereferences ran, which holds no result
        // after a failure.
        switch (ran.error().kind) {
            case platform::CapturedRunFailure::StartFailed:
                return failed(fmt::format("Failed to start ffprobe (is it installed?): {}", ran.error().system_error));
            case platform::CapturedRunFailure::TimedOut:
                return failed(fmt::format("ffprobe timed out after {}s", kTrackProbeTimeLimit.count()));
            case platform::CapturedRunFailure::WaitFailed:
            case platform::CapturedRunFailure::Aborted:  // no abort descriptor is given
                return failed(fmt::format("ffprobe error: {}", ran.error().system_error));
        }
    }
    if (ran->exit_code != 0) {
        return failed(fmt::format("ffprobe failed: {}",
                                  text::first_chars_lossy(ran->stderr_bytes, kTrackProbeStderrChars)));
    }
    // A text never has more characters than bytes, so this bound cuts nothing off.
    const std::string output = text::first_chars_lossy(ran->stdout_bytes, ran->stdout_bytes.size());
    auto listing = parse_json_text(output, "brimvale_lib::engine::audio::audio_tracks");
    if (!listing) return failed(fmt::format("Failed to parse ffprobe output: {}", listing.error()));
    return tracks_from_probe(*listing);
}

}  // namespace brimvale::engine::audio

#pragma once
// The audio tracks of a media file, listed with ffprobe before the file is
// transcribed so that the user can pick one. Nothing is decoded here; the
// failure texts travel to the interface as Command errors and nothing is
// logged.

#include "errors/app_error.hpp"
#include "platform/captured_run.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::audio {

using Json = nlohmann::json;

inline constexpr const char* kTrackProbeProgram = "ffprobe";
// How long ffprobe may take, counted from its start; it is killed after.
inline constexpr std::chrono::seconds kTrackProbeTimeLimit{10};
// Characters of ffprobe's error stream quoted in a failure.
inline constexpr std::size_t kTrackProbeStderrChars = 500;
// Bytes kept of its streams: the JSON listing of even a many-track file is
// far below this; the error stream only needs its first 500 characters.
inline constexpr std::size_t kTrackProbeStdoutKeepBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kTrackProbeStderrKeepBytes = 4096;

// A decimal text as an unsigned 64-bit number: an optional leading "+", then
// digits only. Anything else (empty, a lone sign, another character, an
// overflow) gives 0.
std::uint64_t parse_decimal_u64(std::string_view text);

// ffprobe's arguments for `path`. The file is named through "-i" and the
// "file:" protocol, so a name beginning with "-" is never read as an option
// and one that looks like a URL or another protocol is still a local file.
std::vector<std::string> track_probe_arguments(const std::filesystem::path& path);

// {"tracks": [...]} from ffprobe's JSON listing of the audio streams.
Json tracks_from_probe(const Json& listing);

// The engine command `get_audio_tracks` {"path"}. Blocking (runs ffprobe):
// callers run it on the blocking pool.
AppResult<Json> get_audio_tracks(const Json& params,
                                 const platform::CapturedRunner& run = platform::run_captured);

}  // namespace brimvale::engine::audio

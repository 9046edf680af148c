#pragma once
// The outside converter that turns compressed audio and the audio track of a
// video into a temporary 16 kHz mono 16-bit WAV for file transcription.
//
// The program is started directly (never through a shell) with an argument
// array, so nothing in a file name is ever interpreted. Starting it and waiting
// for it block the calling thread: callers run on the blocking pool.
// Log target `brimvale_lib::engine::transcription`.

#include "errors/app_error.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::file_transcription {

// The converter's program name, looked up on PATH.
inline constexpr const char* kConverterProgram = "ffmpeg";
// Characters of the converter's error stream quoted in a failure.
inline constexpr std::size_t kConverterStderrChars = 500;
// Bytes of the error stream kept: 500 characters of at most 4 bytes each fit
// with room to spare; the rest is read and dropped so the child never blocks
// on a full pipe.
inline constexpr std::size_t kConverterStderrKeepBytes = 4096;

// How one run of the program ended.
struct ConverterExit {
    // The exit status; a child ended by a signal counts as a failure (-1).
    int exit_code = 0;
    // The first kConverterStderrKeepBytes bytes of its error stream, raw.
    std::string stderr_bytes;
};

enum class ConverterFailure : std::uint8_t {
    StartFailed,  // the program could not be started (e.g. not installed)
    WaitFailed,   // waiting for it failed
};

struct ConverterError {
    ConverterFailure kind = ConverterFailure::StartFailed;
    std::string system_error;  // the system's text for the failure
};

// Runs a program to completion. Tests substitute their own.
class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    // Starts `program` (found through PATH) with `args` as argv[1..], its
    // standard input and output on /dev/null and its error stream captured,
    // and waits for it to end. Blocking.
    virtual tl::expected<ConverterExit, ConverterError> run(const std::string& program,
                                                            const std::vector<std::string>& args) = 0;
};

// The real runner: posix_spawnp with an argv array.
class SpawnedConverter final : public AudioConverter {
public:
    tl::expected<ConverterExit, ConverterError> run(const std::string& program,
                                                    const std::vector<std::string>& args) override;
};

// A random (version 4) UUID, hyphenated, lower-case hex.
std::string random_uuid_v4();

// "<system temp folder>/brimvale_<uuid v4>.wav".
std::filesystem::path temporary_wav_path();

// The converter's arguments, in order: "-i", input, "-vn", then with a track
// "-map", "0:a:<track>", then "-acodec", "pcm_s16le", "-ar", "16000", "-ac",
// "1", "-y", output.
std::vector<std::string> converter_arguments(const std::filesystem::path& input, std::optional<std::int64_t> track,
                                             const std::filesystem::path& output);

// `extract_audio_with_ffmpeg`: converts `input` (made absolute when it is
// relative, so a name beginning with "-" can never read as an option) into a
// fresh temporary WAV and answers its path. The caller deletes the file.
// Engine errors: "Failed to start ffmpeg (is it installed?): {}",
// "ffmpeg failed: {}", "ffmpeg exited with error: {}" (the first 500
// characters of the error stream, invalid UTF-8 replaced). Blocking.
AppResult<std::filesystem::path> extract_audio_with_ffmpeg(const std::filesystem::path& input,
                                                           std::optional<std::int64_t> track,
                                                           AudioConverter& converter);

}  // namespace brimvale::engine::file_transcription

/*
 * Runs ffmpeg to turn a media file into a temporary WAV. extract_audio_with_ffmpeg picks a fresh
 * output name, builds the argument list, runs it through the AudioConverter it is given and maps
 * the outcome to an error or the output path. SpawnedConverter is the implementation that starts a
 * real process, by way of platform::run_captured. A failed run has its output removed here; after
 * a success the file belongs to the caller.
 */
#include "engine/file_transcription/audio_converter.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/captured_run.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

namespace brimvale::engine::file_transcription {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogTarget = "brimvale_lib::engine::transcription";
constexpr std::size_t kUuidBytes = 16;

}  // namespace

tl::expected<ConverterExit, ConverterError> SpawnedConverter::run(const std::string& program,
                                                                  const std::vector<std::string>& args) {
    platform::CapturedRunLimits limits;
    limits.keep_stderr_bytes = kConverterStderrKeepBytes;
    auto ran = platform::run_captured(program, args, limits);
    if (!ran) {
        // A failed start is kept apart because its message asks whether ffmpeg is installed. Every
        // other failure of the run counts as a failed wait.
        const auto kind = ran.error().kind == platform::CapturedRunFailure::StartFailed ? ConverterFailure::StartFailed
                                                                                         : ConverterFailure::WaitFailed;
        return tl::unexpected(ConverterError{kind, std::move(ran.error().system_error)});
    }
    return ConverterExit{ran->exit_code, std::move(ran->stderr_bytes)};
}

std::string random_uuid_v4() {
    std::array<unsigned char, kUuidBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The name only has to be unique among our own temporary files.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    // The upper half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xAB turns into
    // 0x4B, and 0xFF turns into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all. The width of two keeps leading zeros, so 0x0A is written "0a".
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

fs::path temporary_wav_path() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    return folder / fmt::format("brimvale_{}.wav", random_uuid_v4());
}

std::vector<std::string> converter_arguments(const fs::path& input, std::optional<std::int64_t> track,
                                             const fs::path& output) {
    std::vector<std::string> args{"-i", input.string(), "-vn"};
    // The index counts the audio streams of the input from zero, so track 1 becomes "0:a:1", the
    // second one. Without a track ffmpeg makes its own choice.
    if (track) {
        args.emplace_back("-map");
        args.push_back(fmt::format("0:a:{}", *track));
    }
    // ffmpeg applies options to the file named after them, so these must stand between the input
    // and the output. "-y" keeps it from asking about an existing file, a question nobody could
    // answer with standard input on /dev/null.
    for (const char* arg : {"-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y"}) args.emplace_back(arg);
    args.push_back(output.string());
    return args;
}

AppResult<fs::path> extract_audio_with_ffmpeg(const fs::path& input, std::optional<std::int64_t> track,
                                              AudioConverter& converter) {
    const fs::path output = temporary_wav_path();
    fs::path source = input;
    if (source.is_relative()) {
        std::error_code ec;
        fs::path absolute = fs::absolute(source, ec);
        if (!ec) source = std::move(absolute);
    }

    auto ran = converter.run(kConverterProgram, converter_arguments(source, track, output));
    // Holds `output` by reference, which is sound because it is called only inside this function.
    // A file that was never created is no error for the removal.
    auto fail = [&output](std::string message) -> AppResult<fs::path> {
        // A failed run may have left a partial file behind.
        std::error_code ignored;
        fs::remove(output, ignored);
        return tl::unexpected(AppError::engine(std::move(message)));
    };
    if (!ran) {
        if (ran.error().kind == ConverterFailure::StartFailed) {
            return fail(fmt::format("Failed to start ffmpeg (is it installed?): {}", ran.error().system_error));
        }
        return fail(fmt::format("ffmpeg failed: {}", ran.error().system_error));
    }
    // This also covers a child ended by a signal, which is reported as -1.
    if (ran->exit_code != 0) {
        return fail(fmt::format("ffmpeg exited with error: {}",
                                text::first_chars_lossy(ran->stderr_bytes, kConverterStderrChars)));
    }
    log::debug(kLogTarget, "ffmpeg extracted audio to {}", output.string());
    return output;
}

}  // namespace brimvale::engine::file_transcription

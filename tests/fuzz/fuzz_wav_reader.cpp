// Any bytes as a WAV file held in memory: samples or an error, never a crash.
#include "engine/file_transcription/wav_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)brimvale::engine::file_transcription::read_wav_bytes(std::span<const std::uint8_t>(data, size));
    return 0;
}

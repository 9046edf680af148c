#pragma once
// Reads a test WAV file into its float samples (interleaved as stored), so
// tests that feed speech fixtures to a recogniser or the voice-activity pass
// share one reader.

#include <sndfile.h>

#include <filesystem>
#include <vector>

namespace brimvale::testing {

// Nothing when the file cannot be opened; `sample_rate`, when given, receives
// the file's rate.
inline std::vector<float> read_wav_samples(const std::filesystem::path& path, int* sample_rate = nullptr) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    if (sample_rate != nullptr) *sample_rate = info.samplerate;
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    samples.resize(static_cast<std::size_t>(sf_readf_float(file, samples.data(), info.frames)) *
                   static_cast<std::size_t>(info.channels));
    sf_close(file);
    return samples;
}

}  // namespace brimvale::testing

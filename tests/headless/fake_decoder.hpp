#pragma once
// A scripted decoder and fake clock for the headless modes: each decode takes
// the next scripted duration on the fake clock and yields the next scripted
// text; every call, state and model load is recorded.

#include "headless/services.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

struct DecodeCall {
    std::size_t samples = 0;
    headless::DecodeOptions options;
    int state_id = 0;
};

struct FakeScript {
    // Per decode call, in order; the last entry repeats when the list runs out.
    std::vector<std::string> texts{" Hello world."};
    std::vector<std::uint64_t> durations_ms{10};
    std::uint64_t load_ms = 0;
    // Failures: the decode call (0-based) or state creation (0-based) that fails.
    std::optional<std::size_t> fail_decode;
    std::optional<std::size_t> fail_state;
    std::optional<std::string> fail_load;

    // Observations.
    std::chrono::nanoseconds clock{1'000'000'000};
    std::vector<DecodeCall> calls;
    int states_created = 0;
    std::vector<std::pair<std::string, headless::ModelOptions>> loads;
    std::vector<std::pair<std::string, std::string>> env;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::vector<std::uint8_t> builtin_clip;
};

// Services wired to `script` (which must outlive them); 4 threads.
headless::HeadlessServices fake_services(FakeScript& script);

// A canonical 44-byte-header WAV file of 16-bit samples.
std::vector<std::uint8_t> wav_pcm16(const std::vector<std::int16_t>& interleaved, std::uint32_t rate,
                                    std::uint16_t channels);
// `seconds` of a quiet 16 kHz mono tone as a WAV file.
std::vector<std::uint8_t> wav_seconds(double seconds);

}  // namespace brimvale::testing

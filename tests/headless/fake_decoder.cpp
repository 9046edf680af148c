/*
 * Stands in for the speech model, clock, files and environment of the headless modes, and builds
 * the WAV input for their tests. The load hook creates a model, the model creates decoding states,
 * and all of them refer to one shared FakeScript that supplies results and collects what was
 * called. Time moves here only when a load or a decode adds its scripted milliseconds. Attempts
 * are recorded before a scripted failure is returned, so failed ones count too.
 */
#include "fake_decoder.hpp"

#include <cmath>

namespace brimvale::testing {
namespace {

// Index 5 in a list of two gives the second entry. The list must not be empty, because size() - 1
// would then wrap around and i would be used unchecked.
template <typename T>
const T& scripted(const std::vector<T>& list, std::size_t i) {
    return list[std::min(i, list.size() - 1)];
}

class FakeState final : public headless::DecodingState {
public:
    FakeState(FakeScript& script, int id) : script_(script), id_(id) {}

    tl::expected<void, std::string> decode(std::span<const float> samples, const headless::DecodeOptions& o) override {
        // Taken before the call is recorded, so the first decode is 0. The count runs across all
        // states of the script, not per state.
        const std::size_t index = script_.calls.size();
        script_.calls.push_back({samples.size(), o, id_});
        // An empty input uses up an index but no time on the clock.
        if (samples.empty()) return tl::unexpected(std::string("no samples to decode"));
        script_.clock += std::chrono::milliseconds(scripted(script_.durations_ms, index));
        // A failing decode has already taken its time, and text_ keeps the previous result. An
        // unset fail_decode equals no index, so by default nothing fails.
        if (script_.fail_decode == index) return tl::unexpected(std::string("scripted decode failure"));
        text_ = scripted(script_.texts, index);
        return {};
    }

    std::vector<std::string> segment_texts() const override {
        // Two segments, so that concatenation is what the modes report.
        const std::size_t half = text_.size() / 2;
        // Split by bytes: " Hello world." has 13, giving " Hello" and " world.". A multi-byte
        // character may be cut in two, so only the joined text is meaningful.
        return {text_.substr(0, half), text_.substr(half)};
    }

private:
    FakeScript& script_;
    int id_;
    std::string text_;
};

class FakeModel final : public headless::SpeechModel {
public:
    explicit FakeModel(FakeScript& script) : script_(script) {}

    tl::expected<std::unique_ptr<headless::DecodingState>, std::string> create_state() override {
        // Ids start at 0, and a failed creation uses one up as well.
        const int id = script_.states_created++;
        if (script_.fail_state == std::size_t(id)) return tl::unexpected(std::string("scripted state failure"));
        return std::make_unique<FakeState>(script_, id);
    }

private:
    FakeScript& script_;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v & 0xFF));
    out.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Low half first, so 0x11223344 is stored as 44 33 22 11.
    put16(out, std::uint16_t(v & 0xFFFF));
    put16(out, std::uint16_t(v >> 16));
}

}  // namespace

headless::HeadlessServices fake_services(FakeScript& script) {
    headless::HeadlessServices s;
    s.load_model = [&script](const std::string& path, const headless::ModelOptions& o)
        -> tl::expected<std::unique_ptr<headless::SpeechModel>, std::string> {
        // Recorded and timed before the failure check, so a failing load still appears in the
        // script and takes its time.
        script.loads.emplace_back(path, o);
        script.clock += std::chrono::milliseconds(script.load_ms);
        if (script.fail_load) return tl::unexpected(*script.fail_load);
        return std::make_unique<FakeModel>(script);
    };
    s.now = [&script] { return script.clock; };
    s.read_file = [&script](const std::string& path) -> tl::expected<std::vector<std::uint8_t>, std::string> {
        const auto it = script.files.find(path);
        if (it == script.files.end()) return tl::unexpected(std::string("No such file or directory"));
        return it->second;
    };
    s.set_env = [&script](const std::string& name, const std::string& value) { script.env.emplace_back(name, value); };
    // A view into the script's own vector: changing that vector after the call can leave the span
    // dangling.
    s.builtin_clip = [&script] { return std::span<const std::uint8_t>(script.builtin_clip); };
    s.threads = 4;
    return s;
}

std::vector<std::uint8_t> wav_pcm16(const std::vector<std::int16_t>& interleaved, std::uint32_t rate,
                                    std::uint16_t channels) {
    std::vector<std::uint8_t> out;
    const auto data_bytes = std::uint32_t(interleaved.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the data.
    put32(out, 36 + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * 2);
    put16(out, std::uint16_t(channels * 2));
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, data_bytes);
    for (auto s : interleaved) put16(out, std::uint16_t(s));
    return out;
}

std::vector<std::uint8_t> wav_seconds(double seconds) {
    // Rounded instead of truncated, so a product slightly below a whole number does not lose a
    // sample.
    const auto n = static_cast<std::size_t>(std::llround(seconds * 16000));
    std::vector<std::int16_t> samples(n);
    // The peak is 1000 / 32768, about 0.03 of full scale, and a step of 0.05 radians at 16 kHz is
    // a tone of roughly 127 Hz.
    for (std::size_t i = 0; i < n; ++i) samples[i] = std::int16_t(1000 * std::sin(double(i) * 0.05));
    return wav_pcm16(samples, 16000, 1);
}

}  // namespace brimvale::testing

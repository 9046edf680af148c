#pragma once
// The progress events of one download: a first "connected" event once the
// server has answered, then at most one event per whole percent (or per MiB
// when the size is unknown), with a smoothed speed re-sampled at most every
// 3 s and the time left at that speed. Owned by the running download.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace brimvale::engine::models::download {

using Json = nlohmann::json;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
using EventEmitter = std::function<void(const std::string& event, const Json& payload)>;

inline constexpr double kSpeedSampleSeconds = 3.0;
inline constexpr double kSpeedSmoothing = 0.7;  // weight of the newest sample
inline constexpr std::uint64_t kBytesPerMib = 1'048'576;

// Whole percent of `bytes` over `total`, clamped to 0..100; 0 without a total.
std::uint8_t progress_percent(std::uint64_t bytes, std::uint64_t total);

class ProgressTracker {
public:
    // `now` and `emit` default to the steady clock and app::emit_event.
    ProgressTracker(std::string event_name, std::string model_id, std::uint64_t total_bytes,
                    std::uint64_t bytes_on_disk, SteadyNow now = {}, EventEmitter emit = {});

    // The first event: connected true, resumed when bytes were on disk.
    void emit_connected(std::uint64_t bytes_on_disk);
    // After each chunk written: re-samples the speed and sends an event when
    // one is due.
    void update(std::uint64_t bytes_on_disk);

    double speed_mbps() const { return speed_; }

private:
    std::string event_;
    std::string model_id_;
    std::uint64_t total_;
    std::uint64_t sample_bytes_;
    double speed_ = 0;
    std::chrono::steady_clock::time_point sample_time_;
    std::uint64_t last_emitted_bytes_;
    std::uint8_t last_percent_;
    SteadyNow now_;
    EventEmitter emit_;
};

// The closing event sent after the completion event: percent 100, n of n
// bytes, speed and time left 0, completed true.
Json closing_progress(const std::string& model_id, std::uint64_t bytes);

}  // namespace brimvale::engine::models::download

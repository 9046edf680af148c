/*
 * Turns a running byte count into progress events. The constructor seeds its marks from the bytes
 * already on disk, emit_connected sends the opening event, and update compares each new count with
 * those marks to decide whether an event is due. update takes the whole count so far, not the size
 * of the last chunk. The marks are changed without a lock, so calls on one tracker must not
 * overlap.
 */
#include "engine/models/download/progress_tracker.hpp"

#include "app/app_handle.hpp"

#include <algorithm>
#include <cmath>

namespace brimvale::engine::models::download {
namespace {

// JSON has no infinity or NaN, so such a value goes out as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

std::uint8_t progress_percent(std::uint64_t bytes, std::uint64_t total) {
    if (total == 0) return 0;
    // Dividing as double keeps large counts from overflowing, and the cast drops the fraction: 999
    // of 1000 gives 99, while 1500 of 1000 is clamped to 100.
    const double percent = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
    return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 100.0));
}

ProgressTracker::ProgressTracker(std::string event_name, std::string model_id, std::uint64_t total_bytes,
                                 std::uint64_t bytes_on_disk, SteadyNow now, EventEmitter emit)
    : event_(std::move(event_name)),
      model_id_(std::move(model_id)),
      total_(total_bytes),
      sample_bytes_(bytes_on_disk),
      last_emitted_bytes_(bytes_on_disk),
      last_percent_(progress_percent(bytes_on_disk, total_bytes)),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      emit_(emit ? std::move(emit) : EventEmitter(app::emit_event)) {
    // Set in the body because sample_time_ is declared before now_ and would otherwise be
    // initialised before the clock exists.
    sample_time_ = now_();
}

void ProgressTracker::emit_connected(std::uint64_t bytes_on_disk) {
    emit_(event_, Json{{"model_id", model_id_},
                       {"percent", progress_percent(bytes_on_disk, total_)},
                       {"downloaded_bytes", bytes_on_disk},
                       {"total_bytes", total_},
                       {"speed_mbps", 0},
                       {"eta_seconds", 0},
                       {"connected", true},
                       {"resumed", bytes_on_disk > 0}});
}

void ProgressTracker::update(std::uint64_t bytes) {
    const auto now = now_();
    const double elapsed = std::chrono::duration<double>(now - sample_time_).count();
    if (elapsed >= kSpeedSampleSeconds) {
        const std::uint64_t moved = bytes > sample_bytes_ ? bytes - sample_bytes_ : 0;
        const double instant = static_cast<double>(moved) / static_cast<double>(kBytesPerMib) / elapsed;
        // The first sample is taken whole, later ones are blended: 30 MiB in 3 s is 10 MiB/s,
        // which after a speed of 20 gives 0.7 * 10 + 0.3 * 20 = 13.
        speed_ = speed_ > 0 ? kSpeedSmoothing * instant + (1.0 - kSpeedSmoothing) * speed_ : instant;
        sample_time_ = now;
        sample_bytes_ = bytes;
    }
    if (total_ > 0) {
        const std::uint8_t percent = progress_percent(bytes, total_);
        // The speed was sampled above, so it stays current through updates that send nothing.
        if (percent == last_percent_) return;
        last_percent_ = percent;
        const std::uint64_t left = total_ > bytes ? total_ - bytes : 0;
        // The time left reads 0 until a first speed sample exists.
        const double eta = speed_ > 0 ? static_cast<double>(left) / static_cast<double>(kBytesPerMib) / speed_ : 0.0;
        emit_(event_, Json{{"model_id", model_id_},
                           {"percent", percent},
                           {"downloaded_bytes", bytes},
                           {"total_bytes", total_},
                           {"speed_mbps", finite_or_null(speed_)},
                           {"eta_seconds", finite_or_null(eta)}});
        return;
    }
    const std::uint64_t since = bytes > last_emitted_bytes_ ? bytes - last_emitted_bytes_ : 0;
    if (since < kBytesPerMib) return;
    // The mark moves to the full count, so a jump of 5 MiB sends one event, not five.
    last_emitted_bytes_ = bytes;
    emit_(event_, Json{{"model_id", model_id_},
                       {"percent", 0},
                       {"downloaded_bytes", bytes},
                       {"total_bytes", 0},
                       {"speed_mbps", finite_or_null(speed_)},
                       {"eta_seconds", 0}});
}

Json closing_progress(const std::string& model_id, std::uint64_t bytes) {
    return Json{{"model_id", model_id}, {"percent", 100},     {"downloaded_bytes", bytes}, {"total_bytes", bytes},
                {"speed_mbps", 0},      {"eta_seconds", 0}, {"completed", true}};
}

}  // namespace brimvale::engine::models::download

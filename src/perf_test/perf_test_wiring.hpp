#pragma once
// Start-up wiring of the performance test: its three engine commands, the
// real services it measures through, and the recording start's check of
// bench_running().

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::perf_test {

// Installs the services and the handlers of `run_perf_test`,
// `cancel_perf_test` and `find_largest_recording`; fills the benchmark flag
// of `services.recording` and measures with its recognisers. `services`
// outlives the commands.
void install_perf_test(engine::audio::Services& services);

}  // namespace brimvale::perf_test

// `find_largest_recording`: the recording the settings page offers as the
// test's clip instead of the built-in one.

#include "perf_test/perf_test.hpp"

#include "engine/diagnostics/sample_audio.hpp"
#include "perf_test/bench_records.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace brimvale::perf_test {
namespace {

namespace fs = std::filesystem;

Json no_recording() { return Json{{"path", nullptr}, {"size_bytes", 0}, {"duration_sec", 0.0}}; }

}  // namespace

Json find_largest_recording(const BenchServices& services) {
    std::error_code ec;
    fs::directory_iterator it(services.recordings_dir(), ec);
    if (ec) return no_recording();
    std::optional<fs::path> largest;
    std::uintmax_t largest_size = 0;
    // A failed step ends the scan but not the answer: the largest file met so far is still
    // reported.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        // The extension is compared exactly: ".WAV" is not taken.
        if (path.extension() != ".wav") continue;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        if (size_ec) continue;
        // `!largest` lets the first file in even at 0 bytes, and the strict `>` keeps the earlier
        // of two equal ones: sizes 0, 500, 500 pick the second file.
        if (!largest || size > largest_size) {
            largest = path;
            largest_size = size;
        }
    }
    if (!largest) return no_recording();

    // Stays 0.0 when the file cannot be read or decoded; its path and size are answered all the
    // same.
    float duration = 0.0f;
    if (auto bytes = services.read_file(*largest)) {
        if (auto decoded = engine::diagnostics::load_sample_wav(*bytes)) duration = decoded->duration_sec;
    }
    return Json{{"path", largest->string()}, {"size_bytes", largest_size}, {"duration_sec", finite_or_null(duration)}};
}

}  // namespace brimvale::perf_test

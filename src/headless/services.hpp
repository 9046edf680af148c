#pragma once
// What the headless modes reach outside themselves, passed in so that tests
// can run a mode with a scripted decoder, a fake clock and in-memory files.

#include "headless/decoder.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::headless {

struct HeadlessServices {
    ModelLoader load_model;
    // A monotonic clock.
    std::function<std::chrono::nanoseconds()> now;
    // The whole file, or the system's error text.
    std::function<tl::expected<std::vector<std::uint8_t>, std::string>(const std::string& path)> read_file;
    // Sets a variable of the process environment (GGML_VK_VISIBLE_DEVICES).
    std::function<void(const std::string& name, const std::string& value)> set_env;
    // The built-in sample clip, a whole WAV file.
    std::function<std::span<const std::uint8_t>()> builtin_clip;
    // Decoder threads.
    unsigned threads = 1;
};

// whisper.cpp, the steady clock, the file system, the process environment,
// the embedded clip and default_thread_count(2, 8, 8).
HeadlessServices real_headless_services();

inline constexpr auto kVisibleDevicesVariable = "GGML_VK_VISIBLE_DEVICES";

}  // namespace brimvale::headless

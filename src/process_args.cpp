/*
 * Looks up flag values in an argument list and derives a thread count from the processor count,
 * with no state kept between calls.
 */
#include "process_args.hpp"

#include <thread>

namespace brimvale {

std::optional<std::string> arg_value(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> wait_pid_argument(const std::vector<std::string>& args) {
    const auto value = arg_value(args, "--wait-pid");
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    // Strips one sign at most: "+42" gives 42, while "++42" fails on the second sign in the loop.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
        // Tested after each digit, so n fits 32 bits before the next multiplication and the 64-bit
        // value cannot wrap, however long the text is.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback, unsigned logical_processors) {
    const unsigned n = logical_processors == 0 ? fallback : logical_processors;
    // Rounds up without the wrap of (n + 1) / 2 at the largest value: 5 gives 5 - 2 = 3.
    const unsigned half = n - n / 2;
    if (half < min) return min;
    if (half >= max) return max;
    return half;
}

unsigned default_thread_count(unsigned min, unsigned max, unsigned fallback) {
    return default_thread_count(min, max, fallback, std::thread::hardware_concurrency());
}

}  // namespace brimvale

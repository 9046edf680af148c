/*
 * Numbers device layers as they are constructed and turns sample formats into their printed names.
 */
#include "platform/audio_devices.hpp"

#include <atomic>

namespace brimvale::platform {
namespace {

// The identity the next device layer gets; 0 is never given.
std::atomic<std::uint64_t>& next_identity() {
    // Function-local, so it is initialised at first use, even by a layer built during static
    // initialisation.
    static std::atomic<std::uint64_t> next{1};
    return next;
}

}  // namespace

AudioDevices::AudioDevices() : identity_(next_identity().fetch_add(1)) {}

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::F32: return "f32";
        case SampleFormat::U8: return "u8";
        case SampleFormat::Other: return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

}  // namespace brimvale::platform

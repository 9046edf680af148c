#include "platform/audio_devices.hpp"

namespace brimvale::platform {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::F32: return "f32";
        case SampleFormat::U8: return "u8";
        case SampleFormat::Other: return "other";
    }
    return "other";
}

}  // namespace brimvale::platform

// Any bytes as a Whisper model file: the check answers, never overruns.
#include "engine/models/ggml_file_check.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    (void)brimvale::engine::models::check_ggml_whisper_stream(in, size);
    return 0;
}

// Any bytes as a GGUF model file: the check answers, never overruns.
#include "engine/models/gguf_file_check.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    (void)brimvale::engine::models::check_gguf_stream(in, size);
    return 0;
}

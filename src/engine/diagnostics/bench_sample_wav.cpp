// The clip's bytes come from the file named by BRIMVALE_BENCH_SAMPLE_WAV_PATH
// (set by the build), pulled in whole by the assembler.
#include "engine/diagnostics/bench_sample_wav.hpp"

#ifndef BRIMVALE_BENCH_SAMPLE_WAV_PATH
#error "BRIMVALE_BENCH_SAMPLE_WAV_PATH must name the benchmark clip"
#endif

// Outside a function: the bytes go to a read-only data section.
__asm__(".pushsection .rodata.brimvale_bench_sample,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl brimvale_bench_sample_wav\n.hidden brimvale_bench_sample_wav\n"
        ".type brimvale_bench_sample_wav, @object\n"
        "brimvale_bench_sample_wav:\n"
        ".incbin \"" BRIMVALE_BENCH_SAMPLE_WAV_PATH "\"\n"
        ".globl brimvale_bench_sample_wav_end\n.hidden brimvale_bench_sample_wav_end\n"
        "brimvale_bench_sample_wav_end:\n"
        ".byte 0\n"
        ".popsection\n");

extern "C" __attribute__((visibility("hidden"))) const unsigned char brimvale_bench_sample_wav[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char brimvale_bench_sample_wav_end[];

namespace brimvale::engine::diagnostics {

std::span<const std::uint8_t> BENCH_SAMPLE_WAV() {
    return {brimvale_bench_sample_wav, brimvale_bench_sample_wav_end};
}

}  // namespace brimvale::engine::diagnostics

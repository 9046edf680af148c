// ggml as the set-up installs it: shared libraries whose backends are loaded
// at run time from the folder of the libraries, and llama linked against the
// same ggml.
#include "engine/inference/ggml_backends.hpp"

#include <ggml-backend.h>
#include <llama.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using brimvale::engine::inference::ggml_library_dir;
using brimvale::engine::inference::load_ggml_backends;

bool cpu_has(const std::string& flag) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) return (line + " ").find(" " + flag + " ") != std::string::npos;
    }
    return false;
}

TEST(GgmlBackends, LoadOnceFromTheLibraryFolderWithTheCpuBackendForThisProcessor) {
    const auto dir = ggml_library_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::exists(*dir / "libggml-vulkan.so"));
    EXPECT_TRUE(fs::exists(*dir / "libggml-cpu-x64.so"));

    load_ggml_backends();
    const std::size_t devices = ggml_backend_dev_count();
    load_ggml_backends();
    EXPECT_EQ(ggml_backend_dev_count(), devices);  // a second call loads nothing again

    ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
    ASSERT_NE(cpu, nullptr);
    EXPECT_NE(ggml_backend_reg_by_name("Vulkan"), nullptr);
    // The registry picked a build for this processor, not the baseline one.
    bool avx2 = false;
    auto features = reinterpret_cast<ggml_backend_get_features_t>(
        ggml_backend_reg_get_proc_address(cpu, "ggml_backend_get_features"));
    ASSERT_NE(features, nullptr);
    for (auto* f = features(cpu); f->name != nullptr; ++f) {
        if (std::string(f->name) == "AVX2") avx2 = std::string(f->value) == "1";
    }
    EXPECT_EQ(avx2, cpu_has("avx2"));
}

TEST(GgmlBackends, LlamaRunsOnTheSameGgml) {
    load_ggml_backends();
    llama_backend_init();
    // llama reports the features of the CPU backend this process loaded.
    const std::string info = llama_print_system_info();
    EXPECT_NE(info.find("CPU : "), std::string::npos) << info;
    llama_backend_free();
}

}  // namespace

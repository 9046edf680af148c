#pragma once
// A throwaway data folder for the whole test process. Linking this file sets
// BRIMVALE_DATA_DIR to a fresh temporary folder before main runs, so the
// process-wide data paths (built once, on first use) point into it; the
// folder is removed when the process ends.

#include <filesystem>

namespace brimvale::testing {

// The folder BRIMVALE_DATA_DIR names.
const std::filesystem::path& data_root();

// Removes everything inside data_root(), keeping the folder.
void clear_data_root();

// A fresh temporary folder of its own, removed when the process ends.
std::filesystem::path make_temp_dir(const char* tag);

}  // namespace brimvale::testing

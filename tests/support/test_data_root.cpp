#include "test_data_root.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInheritedRoot = "BRIMVALE_TEST_DATA_ROOT";

struct TempDirs {
    std::mutex mutex;
    std::vector<fs::path> dirs;
    ~TempDirs() {
        std::error_code ec;
        for (const auto& d : dirs) fs::remove_all(d, ec);
    }
};

TempDirs& temp_dirs() {
    static TempDirs dirs;
    return dirs;
}

fs::path create_temp(const char* tag) {
    std::string pattern = (fs::temp_directory_path() / (std::string("bv-") + tag + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::lock_guard lock(temp_dirs().mutex);
    temp_dirs().dirs.emplace_back(pattern);
    return pattern;
}

const fs::path& root() {
    static const fs::path dir = [] {
        // A death-test child re-runs this binary: it shares its parent's
        // folder, which the parent removes (the child ends without cleanup).
        fs::path d;
        std::error_code ec;
        if (const char* inherited = std::getenv(kInheritedRoot); inherited && fs::is_directory(inherited, ec)) {
            d = inherited;
        } else {
            d = create_temp("data");
            ::setenv(kInheritedRoot, d.c_str(), 1);
        }
        ::setenv("BRIMVALE_DATA_DIR", d.c_str(), 1);
        ::unsetenv("BRIMVALE_E2E");
        return d;
    }();
    return dir;
}

// Before main: nothing may build the data paths before the variable is set.
const bool kRootReady = !root().empty();

}  // namespace

const fs::path& data_root() { return root(); }

void clear_data_root() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root(), ec)) fs::remove_all(entry.path(), ec);
}

fs::path make_temp_dir(const char* tag) { return create_temp(tag); }

}  // namespace brimvale::testing

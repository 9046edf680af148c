// settings.json as start-up finds it: the first byte chooses what stands at
// its path (a regular file, a pipe, a folder, a link to /dev/zero, a link to
// a regular file, a file past the size limit), the rest is the file's bytes.
// The bounded reader must answer at once, refuse all but a regular file
// within the limit, hand such a file back byte for byte, and the settings
// check must agree with the parser.
#include "platform/file_system.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using brimvale::settings_cache::kSettingsFileLimitBytes;

enum Kind : std::uint8_t { Regular, Pipe, Folder, DeviceLink, FileLink, TooLarge, KindCount };

// A folder of its own for one input, removed with everything in it when the
// input is done (libFuzzer may end the process without running exit hooks).
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/fuzz-settings-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        folder_ = name;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    const fs::path& path() const { return folder_; }

private:
    fs::path folder_;
};

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto kind = static_cast<Kind>(data[0] % KindCount);
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    const Scratch scratch;
    const fs::path path = scratch.path() / "settings.json";
    const fs::path target = scratch.path() / "target.json";

    switch (kind) {
        case Regular: write_file(path, content); break;
        case Pipe:
            if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
            break;
        case Folder: fs::create_directory(path); break;
        case DeviceLink: fs::create_symlink("/dev/zero", path); break;
        case FileLink:
            write_file(target, content);
            fs::create_symlink(target, path);
            break;
        case TooLarge:
            write_file(path, content);
            fs::resize_file(path, kSettingsFileLimitBytes + 1 + content.size());
            break;
        case KindCount: std::abort();
    }

    auto disk = brimvale::platform::make_linux_file_system();
    auto read = disk->read_regular_file(path, kSettingsFileLimitBytes);
    switch (kind) {
        case Pipe:
        case Folder:
        case DeviceLink:
            if (read || read.error() != std::errc::not_supported) std::abort();
            return 0;
        case TooLarge:
            if (read || read.error() != std::errc::file_too_large) std::abort();
            return 0;
        default: break;
    }
    if (!read || *read != content) std::abort();
    const auto problem = brimvale::settings_cache::settings_object_problem(*read);
    const auto parsed = brimvale::settings_json::parse(*read);
    if (problem.has_value() == (parsed && parsed->is_object())) std::abort();
    return 0;
}

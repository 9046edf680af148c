/*
 * Answers questions about processes from the text files and links under /proc. The small helpers
 * turn a failed read or an unparsable field into an empty optional, and the proc_ functions decide
 * whether that means an error, a skipped entry or a process that is gone. Nothing is kept between
 * calls, so an answer is a snapshot and a process may end between two reads.
 */
#include "platform/linux/proc_reader.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brimvale::platform::linux {
namespace {

namespace fs = std::filesystem;

// readlink of /proc/<pid>/exe adds this to a file that was replaced or deleted.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole name must be a number: "123" gives 123, while "self", "12a" and values beyond 32
    // bits give nothing.
    if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
    return pid;
}

std::optional<fs::path> read_exe_link(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    std::string s = target.string();
    // "/opt/tool (deleted)" becomes "/opt/tool". The strict size test keeps a target that is
    // nothing but the suffix from becoming an empty path.
    if (s.size() > kDeletedSuffix.size() && s.ends_with(kDeletedSuffix)) s.resize(s.size() - kDeletedSuffix.size());
    return fs::path(s);
}

// Process state letter of /proc/<pid>/stat: the field after the command,
// which sits in parentheses and may itself contain spaces or ')'.
std::optional<char> process_state(std::uint32_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // In "7 (a b) S 1" the last ')' is at 6 and the letter at 6 + 2 = 8. Searching from the end
    // keeps a ')' inside the command from being taken for the closing one.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return (*stat)[close + 2];
}

}  // namespace

std::uint32_t proc_self_pid() { return static_cast<std::uint32_t>(::getpid()); }

Result<fs::path> proc_current_exe() {
    auto exe = read_exe_link("/proc/self/exe");
    if (!exe) return fail(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    return *exe;
}

Result<ProcessMemory> parse_proc_status_memory(std::string_view status_text) {
    ProcessMemory m;
    int found = 0;
    std::istringstream in{std::string(status_text)};
    std::string line;
    while (std::getline(in, line)) {
        std::uint64_t* target = nullptr;
        if (line.starts_with("VmRSS:")) target = &m.resident;
        else if (line.starts_with("VmHWM:")) target = &m.peak_resident;
        else if (line.starts_with("VmSize:")) target = &m.virtual_size;
        if (!target) continue;
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::uint64_t kib = 0;
        std::string unit;
        // "VmRSS: 1234 kB" gives 1234 * 1024 = 1263616 bytes. A line in another unit is not
        // counted, so the check after the loop fails the whole result.
        if (fields >> kib >> unit && unit == "kB") {
            *target = kib * 1024;
            ++found;
        }
    }
    if (found != 3) return fail("memory figures missing from /proc status");
    return m;
}

Result<ProcessMemory> proc_self_memory() {
    auto status = read_file("/proc/self/status");
    if (!status) return fail(std::string("cannot read /proc/self/status: ") + std::strerror(errno));
    return parse_proc_status_memory(*status);
}

Result<std::vector<ProcessInfo>> proc_list_processes() {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return fail("cannot list /proc: " + ec.message());
    std::vector<ProcessInfo> out;
    for (const auto& entry : it) {
        auto pid = parse_pid(entry.path().filename().string());
        if (!pid) continue;
        auto comm = read_file(entry.path() / "comm");
        if (!comm) continue;  // ended while we looked
        while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
        // An unreadable exe link, as for kernel threads, leaves the path empty but keeps the
        // process in the list.
        out.push_back(ProcessInfo{*pid, std::move(*comm), read_exe_link(entry.path() / "exe")});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

bool proc_is_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    // Signal 0 only tests for existence. EPERM means the process exists but may not be signalled,
    // so it goes on to the state check, which rules out the zombies that kill still finds.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    auto state = process_state(pid);
    // Z: exited, waiting for its parent; X: being torn down.
    return state && *state != 'Z' && *state != 'X';
}

std::optional<fs::path> proc_exe_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return read_exe_link("/proc/" + std::to_string(pid) + "/exe");
}

}  // namespace brimvale::platform::linux

/*
 * Turns the kernel's text files and a few system calls into figures about the machine and this
 * process. The methods of ProcSystemFacts read a file whole and pass its text to a parser that
 * touches no file itself, so parsing can be exercised with plain strings. The parsers share the
 * line and number helpers, which return views into the text they are given and copy nothing.
 * Nothing is cached: a call reads its sources afresh.
 */
#include "platform/linux/proc_system_facts.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace brimvale::platform::linux {
namespace {

// /proc/meminfo gives kibibytes.
constexpr std::uint64_t kKiB = 1024;

std::optional<std::string> read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // Moving the stream lets str() hand over its buffer instead of copying the text.
    return std::move(out).str();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but a final newline adds none. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Ignores what follows the digits, so " 16384 kB" gives 16384. Text without a leading number, or a
// number too large for 64 bits, gives nothing.
std::optional<std::uint64_t> leading_number(std::string_view s) {
    s = trim(s);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    return value;
}

}  // namespace

Result<MemoryFacts> parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available;
    for (auto line : lines_of(text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = line.substr(0, colon);
        if (key == "MemTotal") total = leading_number(line.substr(colon + 1));
        else if (key == "MemAvailable") available = leading_number(line.substr(colon + 1));
    }
    if (!total) return fail("MemTotal missing from /proc/meminfo");
    // Only the total is required; without a readable MemAvailable the available memory is reported
    // as 0. "MemTotal: 16 kB" becomes 16 * 1024 = 16384 bytes.
    return MemoryFacts{*total * kKiB, available.value_or(0) * kKiB};
}

CpuFacts parse_cpuinfo(std::string_view text) {
    CpuFacts facts;
    for (auto line : lines_of(text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The file pads its keys with tabs before the colon, so an untrimmed key would not equal
        // "processor".
        const auto key = trim(line.substr(0, colon));
        if (key == "processor") ++facts.logical_count;
        else if (key == "model name" && facts.model.empty()) facts.model = std::string(trim(line.substr(colon + 1)));
    }
    return facts;
}

Result<CpuTimes> parse_proc_stat(std::string_view text) {
    for (auto line : lines_of(text)) {
        // The space in the prefix keeps out the per-processor lines "cpu0", "cpu1" and so on.
        if (!line.starts_with("cpu ")) continue;
        std::istringstream fields{std::string(line.substr(4))};
        // user nice system idle iowait irq softirq steal (guest figures are
        // already inside user and nice)
        std::uint64_t v[8] = {};
        int n = 0;
        while (n < 8 && (fields >> v[n])) ++n;
        // Idle is the fourth figure, so a shorter line cannot be split into busy and idle time;
        // the later figures are optional and count as 0.
        if (n < 4) break;
        CpuTimes times;
        for (int i = 0; i < n; ++i) times.total += v[i];
        // "cpu  10 0 5 80 5 0 0 0" gives total 100 and busy 100 - 80 - 5 = 15. The figures add up
        // since boot, so a load needs the difference between two readings.
        times.busy = times.total - v[3] - (n > 4 ? v[4] : 0);
        return times;
    }
    return fail("no aggregate cpu line in /proc/stat");
}

OsFacts parse_os_release(std::string_view text) {
    OsFacts facts;
    auto value = [](std::string_view v) {
        v = trim(v);
        // Strips one pair of matching quotes; the size test keeps a lone quote character from
        // counting as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return std::string(v);
    };
    for (auto line : lines_of(text)) {
        if (line.starts_with("NAME=")) facts.name = value(line.substr(5));
        else if (line.starts_with("VERSION_ID=")) facts.version = value(line.substr(11));
    }
    return facts;
}

Result<std::uint64_t> parse_status_resident_bytes(std::string_view text) {
    for (auto line : lines_of(text)) {
        if (!line.starts_with("VmRSS:")) continue;
        if (const auto kib = leading_number(line.substr(6))) return *kib * kKiB;
        break;
    }
    return fail("VmRSS missing from /proc/self/status");
}

Result<std::uint64_t> parse_stat_cpu_ticks(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return fail("no command name in /proc/self/stat");
    // After ")": state(3) ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime(14) stime(15).
    std::istringstream fields{std::string(text.substr(close + 1))};
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // Skips fields 3 to 13, eleven in all, so that the next two reads are fields 14 and 15. They
    // are in clock ticks, not seconds.
    for (int index = 3; index <= 13; ++index) {
        if (!(fields >> field)) return fail("short /proc/self/stat");
    }
    if (!(fields >> utime >> stime)) return fail("short /proc/self/stat");
    return utime + stime;
}

Result<MemoryFacts> ProcSystemFacts::memory() {
    const auto text = read_text("/proc/meminfo");
    if (!text) return fail("cannot read /proc/meminfo");
    return parse_meminfo(*text);
}

Result<CpuFacts> ProcSystemFacts::cpu() {
    const auto text = read_text("/proc/cpuinfo");
    CpuFacts facts = text ? parse_cpuinfo(*text) : CpuFacts{};
    // Processors online now; /proc/cpuinfo lists the same on ordinary machines.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The online count replaces the counted lines when sysconf knows it, so an unreadable cpuinfo
    // costs only the model name; the call fails when both sources give nothing.
    if (online > 0) facts.logical_count = static_cast<std::uint32_t>(online);
    if (facts.logical_count == 0 && !text) return fail("cannot read /proc/cpuinfo");
    return facts;
}

Result<CpuTimes> ProcSystemFacts::cpu_times() {
    const auto text = read_text("/proc/stat");
    if (!text) return fail("cannot read /proc/stat");
    return parse_proc_stat(*text);
}

Result<ProcessFacts> ProcSystemFacts::own_process() {
    const auto status = read_text("/proc/self/status");
    const auto stat = read_text("/proc/self/stat");
    if (!status || !stat) return fail("cannot read /proc/self");
    auto resident = parse_status_resident_bytes(*status);
    if (!resident) return fail(resident.error());
    auto ticks = parse_stat_cpu_ticks(*stat);
    if (!ticks) return fail(ticks.error());
    return ProcessFacts{*resident, *ticks};
}

OsFacts ProcSystemFacts::os() {
    OsFacts facts;
    // os-release(5): /etc first, the vendor copy when /etc has none.
    auto text = read_text("/etc/os-release");
    if (!text) text = read_text("/usr/lib/os-release");
    // This replaces the whole of `facts`, so it has to come before uname fills in the kernel
    // version.
    if (text) facts = parse_os_release(*text);
    struct utsname uts {};
    if (::uname(&uts) == 0) {
        facts.kernel_version = uts.release;
        // Without a name from os-release the kernel's own name, such as "Linux", stands in.
        if (facts.name.empty()) facts.name = uts.sysname;
    }
    return facts;
}

Result<std::uint64_t> ProcSystemFacts::free_disk_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return fail(path.string() + ": " + std::strerror(errno));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Widening both first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace brimvale::platform::linux

#pragma once
// Machine figures from /proc/meminfo, /proc/cpuinfo, /proc/stat, uname(2),
// /proc/self/status, /proc/self/stat, /etc/os-release and statvfs(3).

#include "platform/system_facts.hpp"

#include <optional>
#include <string_view>

namespace brimvale::platform::linux {

// Parsers of the files' texts, exposed for tests.
Result<MemoryFacts> parse_meminfo(std::string_view text);
// The first "model name" line and the number of "processor" lines.
CpuFacts parse_cpuinfo(std::string_view text);
// The aggregate "cpu" line: busy = everything but idle and iowait.
Result<CpuTimes> parse_proc_stat(std::string_view text);
// NAME and VERSION_ID of an os-release file (quotes removed).
OsFacts parse_os_release(std::string_view text);
// VmRSS of /proc/self/status, in bytes.
Result<std::uint64_t> parse_status_resident_bytes(std::string_view text);
// utime + stime of /proc/self/stat (fields 14 and 15, counted after the
// parenthesised command name, which may itself hold spaces and parentheses).
Result<std::uint64_t> parse_stat_cpu_ticks(std::string_view text);

class ProcSystemFacts : public SystemFacts {
public:
    Result<MemoryFacts> memory() override;
    Result<CpuFacts> cpu() override;
    Result<CpuTimes> cpu_times() override;
    Result<ProcessFacts> own_process() override;
    OsFacts os() override;
    Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) override;
    // The desktop portal's org.freedesktop.appearance color-scheme, else
    // GNOME's own setting of the same name (desktop_colour_scheme.cpp).
    std::optional<bool> prefers_light_colours() override;
};

}  // namespace brimvale::platform::linux

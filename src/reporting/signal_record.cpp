/*
 * Turns a fatal signal into text held in stack buffers and writes it to standard error, to
 * panic.log and, when a logs folder is given, to a JSON-lines spool file. prepare_signal_record
 * has to run earlier in ordinary context, since it fills the two globals that write_signal_record
 * only reads. Text collects the pieces and cuts them off at its capacity, open_append yields the
 * files and write_all pushes the bytes out. The panic.log stamps use local time, the spool record
 * UTC.
 */
#include "reporting/signal_record.hpp"

#include "reporting/panic_hook.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>

namespace brimvale::reporting {
namespace {

constexpr int kMaxSignalFrames = 64;
constexpr std::size_t kPathCapacity = PATH_MAX;
constexpr std::size_t kLineCapacity = 256;
constexpr std::size_t kStampCapacity = 64;
constexpr std::size_t kRecordCapacity = 4096;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
constexpr long kSecondsPerDay = 86400;
constexpr long kNanosPerMilli = 1000000;
constexpr long kNanosPerMicro = 1000;

// Prepared before any signal.
char g_fallback_dir[kPathCapacity] = {};
// Seconds east of UTC, such as 7200 for UTC+2. It is taken ahead of time because localtime_r is
// not async-signal-safe; 0 leaves the stamps in UTC.
long g_utc_offset_seconds = 0;

// A fixed buffer that silently stops at its end.
template <std::size_t Capacity>
struct Text {
    // Not zero-terminated: only the first `size` bytes are meaningful, so readers must pass the
    // length along.
    char data[Capacity];
    std::size_t size = 0;

    void add(const char* s, std::size_t n) noexcept {
        // `size` never passes Capacity, so this subtraction cannot wrap.
        const std::size_t room = sizeof data - size;
        if (n > room) n = room;
        std::memcpy(data + size, s, n);
        size += n;
    }
    void add(const char* s) noexcept { add(s, std::strlen(s)); }
    // Digits come out lowest first and are then added in reverse. The do-while makes 0 print as
    // "0"; `width` pads but never cuts, so 7 with width 3 gives "007".
    void add_digits(unsigned long long v, int width = 0) noexcept {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < static_cast<int>(sizeof tmp));
        while (n < width && n < static_cast<int>(sizeof tmp)) tmp[n++] = '0';
        while (n > 0) add(&tmp[--n], 1);
    }
    void add_hex(std::uintptr_t v) noexcept {
        // Two hex digits per byte hold the largest address; the "0x" goes straight into the text
        // and needs no room here.
        char tmp[2 + 2 * sizeof v];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0);
        add("0x");
        while (n > 0) add(&tmp[--n], 1);
    }
};

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) noexcept {
    // Moves the origin to 1 March of year 0, so that a leap day falls at the end of a counted
    // year. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which ends as
    // 1970-01-01.
    z += 719468;
    // Rounds down for negative days too, which keeps `doe` within 0 to 146096.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0, so January is 10 and February 11.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the year that began the previous March, hence the step
    // forward.
    if (m <= 2) ++y;
}

// "YYYY-MM-DD" then `between` then "HH:MM:SS".
template <std::size_t N>
void add_date_time(Text<N>& t, long long seconds, const char* between) noexcept {
    long long days = seconds / kSecondsPerDay;
    long long rest = seconds % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 second becomes day -1
    // with 86399 seconds left, 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    long long y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    t.add_digits(static_cast<unsigned long long>(y), 4);
    t.add("-");
    t.add_digits(m, 2);
    t.add("-");
    t.add_digits(d, 2);
    t.add(between);
    t.add_digits(static_cast<unsigned long long>(rest / 3600), 2);
    t.add(":");
    t.add_digits(static_cast<unsigned long long>(rest / 60 % 60), 2);
    t.add(":");
    t.add_digits(static_cast<unsigned long long>(rest % 60), 2);
}

// Continues after a short write and retries when interrupted. Another error, or a write of zero
// bytes, drops the rest without a report, so a full disk cannot hold the handler in this loop.
void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// `dir` + "/" + `name` into `out`; false when it does not fit.
bool join(char (&out)[kPathCapacity], const char* dir, const char* name) noexcept {
    const std::size_t a = std::strlen(dir), b = std::strlen(name);
    // The two ones are the slash and the terminating zero.
    if (a + 1 + b + 1 > kPathCapacity) return false;
    std::memcpy(out, dir, a);
    out[a] = '/';
    std::memcpy(out + a + 1, name, b + 1);
    return true;
}

// Returns -1 for a null or empty folder, an over-long path or a failed open. The empty case covers
// a fallback folder that was never set. The mkdir result is ignored because the folder usually
// exists; just its last level is created.
int open_append(const char* dir, const char* name) noexcept {
    char path[kPathCapacity];
    if (dir == nullptr || dir[0] == '\0' || !join(path, dir, name)) return -1;
    (void)::mkdir(dir, kFolderMode);
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
}

}  // namespace

// The fraction takes the shortest of 3, 6 or 9 digits that loses nothing, and is left out at zero:
// 120000000 ns gives ".120", 1500000 gives ".001500" and 1500 gives ".000001500".
std::size_t format_utc_ts(const timespec& now, char* out) noexcept {
    Text<kStampCapacity> t;
    add_date_time(t, now.tv_sec, "T");
    long nanos = now.tv_nsec;
    if (nanos != 0) {
        t.add(".");
        if (nanos % kNanosPerMilli == 0) t.add_digits(static_cast<unsigned long long>(nanos / kNanosPerMilli), 3);
        else if (nanos % kNanosPerMicro == 0) t.add_digits(static_cast<unsigned long long>(nanos / kNanosPerMicro), 6);
        else t.add_digits(static_cast<unsigned long long>(nanos), 9);
    }
    t.add("+00:00");
    // With a four-digit year the longest text is 35 bytes, 36 with its terminator.
    std::memcpy(out, t.data, t.size);
    out[t.size] = '\0';
    return t.size;
}

void prepare_signal_record(const std::optional<std::filesystem::path>& fallback_logs_dir) {
    if (fallback_logs_dir) {
        const std::string text = fallback_logs_dir->string();
        // A path that does not fit leaves the fallback folder unchanged instead of storing a
        // truncated one.
        if (text.size() < kPathCapacity) std::memcpy(g_fallback_dir, text.c_str(), text.size() + 1);
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) g_utc_offset_seconds = local.tm_gmtoff;
    // The first call may load the unwinder, which allocates: do it now.
    void* frames[1];
    (void)::backtrace(frames, 1);
}

// The frames are captured once and reused for each output. Standard error comes first as it needs
// no file, and a file that cannot be opened is skipped without stopping the later steps.
void write_signal_record(int sig, const char* logs_dir, const timespec& now) noexcept {
    const char* name = ::sigabbrev_np(sig);
    void* frames[kMaxSignalFrames];
    const int count = ::backtrace(frames, kMaxSignalFrames);

    Text<kLineCapacity> message;
    message.add("panicked at <unknown location>:\nfatal signal ");
    // sigabbrev_np gives a name without its prefix, such as "SEGV", and null for a number it does
    // not know.
    message.add(name != nullptr ? name : "?");

    Text<kStampCapacity> stamp;
    stamp.add("[");
    // Shifting the seconds before they are split lets the date roll over together with the hour.
    add_date_time(stamp, now.tv_sec + g_utc_offset_seconds, " ");
    stamp.add("] ");

    // The standard error stream.
    write_all(STDERR_FILENO, "[PANIC] ", 8);
    write_all(STDERR_FILENO, message.data, message.size);
    // The lengths beside these literals are counted by hand and must change with the text.
    write_all(STDERR_FILENO, "\n[PANIC] backtrace:\n", 20);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);

    // panic.log: in the logs folder, else beside the executable.
    const char* panic_dir = logs_dir != nullptr ? logs_dir : g_fallback_dir;
    if (const int fd = open_append(panic_dir, "panic.log"); fd >= 0) {
        write_all(fd, stamp.data, stamp.size);
        write_all(fd, message.data, message.size);
        write_all(fd, "\n", 1);
        write_all(fd, stamp.data, stamp.size);
        write_all(fd, "backtrace:\n", 11);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    if (logs_dir == nullptr) return;

    // One spool record, keys in ascending order, as one write so a reader
    // never sees half of it from this process.
    Text<kRecordCapacity> record;
    // Here the newline is the two-character JSON escape, not a real line break as in `message`.
    // Nothing is escaped at run time, so whatever is inserted must need no escaping: signal names,
    // digits and hex do not.
    record.add("{\"message\":\"panicked at <unknown location>:\\nfatal signal ");
    record.add(name != nullptr ? name : "?");
    record.add("\",\"stack\":\"");
    // With 64-bit addresses a frame adds at most 24 bytes, so all 64 take 1536 and the closing
    // keys still fit the buffer. The limit is compared with the whole record so far, not with the
    // stack text alone.
    for (int i = 0; i < count && record.size + 48 < kSpoolStackLimit; ++i) {
        if (i > 0) record.add("\\n");
        record.add_digits(static_cast<unsigned long long>(i));
        record.add(": ");
        record.add_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    record.add("\",\"ts\":\"");
    char ts[48];
    // The formatter fills `ts` while the arguments are evaluated, before add copies from it.
    record.add(ts, format_utc_ts(now, ts));
    record.add("\"}\n");
    if (const int fd = open_append(logs_dir, "pending-reports.jsonl"); fd >= 0) {
        write_all(fd, record.data, record.size);
        ::close(fd);
    }
}

}  // namespace brimvale::reporting

/*
 * Turns login autostart on and off by writing or deleting one desktop entry, and reads that entry
 * back to tell which program it starts. Enabling, disabling and querying all get the path from the
 * same lookup, so they act on the same file as long as the environment stays unchanged. No state
 * is cached: the file itself is the setting. The Exec encoder and decoder are a pair, and a change
 * to the escaping in one needs the matching change in the other.
 */
#include "platform/linux/xdg_autostart.hpp"

#include "platform/durable_write.hpp"

#include "platform/known_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brimvale::platform::linux {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryFile = "brimvale.desktop";


std::optional<std::string> env(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

Result<void> write_atomically(const fs::path& target, const std::string& content) {
    if (auto written = write_file_durably(target, content); !written) return fail(written.error().message());
    return {};
}

bool needs_quoting(const std::string& s) {
    // Reserved characters of the desktop entry format's Exec key.
    return s.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
}

}  // namespace

// Three layers are applied from the inside out: argument quoting, percent doubling, string
// escaping. For /opt/a$b the first gives "/opt/a\$b" with its quotes, and the last doubles the
// backslash to give "/opt/a\\$b". A backslash in the path ends up as four.
std::string desktop_exec_value(const std::string& exe) {
    std::string arg;
    if (needs_quoting(exe)) {
        arg.push_back('"');
        for (char c : exe) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
            arg.push_back(c);
        }
        arg.push_back('"');
    } else {
        arg = exe;
    }
    // In an Exec value '%' starts a field code; a literal one is doubled.
    std::string out;
    for (char c : arg) {
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
    // The key's value is itself a string value: its backslashes are escaped once more.
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// Peels the layers off in reverse order and stops at the end of the first argument, so any further
// arguments are ignored.
std::optional<std::string> desktop_exec_program(std::string_view exec) {
    // Undo the string-value escapes first.
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            const char n = exec[++i];
            value.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        } else {
            value.push_back(exec[i]);
        }
    }
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string program;
    if (i < value.size() && value[i] == '"') {
        bool closed = false;
        for (++i; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                program.push_back(value[++i]);
            } else if (value[i] == '"') {
                closed = true;
                break;
            } else {
                program.push_back(value[i]);
            }
        }
        // An opening quote without its partner leaves the end of the program unknown.
        if (!closed) return std::nullopt;
    } else {
        while (i < value.size() && value[i] != ' ' && value[i] != '\t') program.push_back(value[i++]);
    }
    std::string unpercent;
    for (std::size_t k = 0; k < program.size(); ++k) {
        unpercent.push_back(program[k]);
        // Skips the second half of a doubled percent, so 50%% reads as 50%; a single percent
        // stays.
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    }
    if (unpercent.empty()) return std::nullopt;
    return unpercent;
}

Result<fs::path> XdgAutostart::entry_path() const {
    std::optional<fs::path> config = config_home_;
    if (!config) config = xdg_known_folders(env).config_home;
    if (!config) return fail("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
    return *config / "autostart" / kEntryFile;
}

Result<std::optional<AutostartEntry>> XdgAutostart::query() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::ifstream in(*path);
    if (!in) return std::optional<AutostartEntry>{};
    std::string line;
    bool in_main_group = false;
    std::optional<std::string> exec;
    bool off = false;
    while (std::getline(in, line)) {
        // Without this, a file with CRLF line ends would never match the group header below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            // Keys of other groups, such as an Exec belonging to an extra action, must not be
            // taken for the entry's own.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // A repeated Exec key replaces the earlier one, whereas once off is set no later line
        // clears it.
        if (key == "Exec") exec = value;
        if (key == "Hidden" && value == "true") off = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
    }
    if (off || !exec) return std::optional<AutostartEntry>{};
    auto program = desktop_exec_program(*exec);
    if (!program) return std::optional<AutostartEntry>{};
    return std::optional<AutostartEntry>{AutostartEntry{*program}};
}

Result<void> XdgAutostart::enable(const fs::path& exe) {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail("cannot create " + path->parent_path().string() + ": " + ec.message());
    std::ostringstream entry;
    // The entry is rebuilt whole, so a Hidden=true in the earlier file does not survive enabling.
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Brimvale\n"
          << "Exec=" << desktop_exec_value(exe.string()) << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    return write_atomically(*path, entry.str());
}

Result<void> XdgAutostart::disable() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    fs::remove(*path, ec);
    if (ec) return fail("cannot remove " + path->string() + ": " + ec.message());
    return {};
}

}  // namespace brimvale::platform::linux

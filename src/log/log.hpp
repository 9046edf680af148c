#pragma once
// Process-wide logging front end. Every line carries the module path of its
// origin (`brimvale_lib::engine::audio::capture`); the sink and line format are
// configured once at start-up by the logging set-up.

#include <fmt/format.h>

#include <string_view>

namespace brimvale::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Writes one line. Safe from any thread; never throws.
void write(Level level, std::string_view target, std::string_view message);

// False when `level` would be dropped, so callers can skip formatting.
bool enabled(Level level);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Error, target, f, std::forward<Args>(args)...);
}

}  // namespace brimvale::log

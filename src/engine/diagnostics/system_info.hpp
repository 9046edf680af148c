#pragma once
// The system-information object of `get_system_info`: the machine (operating
// system, memory, processor, graphics adapter, free space of the disk that
// holds the executable), the application's version and active engine, and the
// voice-command feature (its settings, how often each command fired, today's
// audit log size).
// Log target `brimvale_lib::engine::utility_commands` (the target these lines
// always had).

#include "engine/history/history_db.hpp"
#include "engine/voice_commands/voice_command_time.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace brimvale::engine::diagnostics {

// How many voice-command statistics rows the object lists.
inline constexpr std::size_t kTopVoiceCommands = 5;

// Blocking (run it on the blocking pool); never fails: a figure that cannot
// be read is 0, empty or null. `cpu_percent` is the processor usage since the
// previous refresh of the shared system snapshot (0 on the first). The
// voice-command statistics are read from `history`, today's audit file is
// the one of `time`'s date. `tray_icon_shown` is the tray's answer of the
// moment: whether the desktop shows the program's tray icon.
nlohmann::json collect_system_info(history::HistoryDb& history, const voice_commands::VoiceCommandTime& time,
                                   bool tray_icon_shown);

// Whole MiB of a byte count; the share (0..100, to the nearest integer) of
// `part` in `whole`, 0 when `whole` is 0; GiB to one decimal; a figure as a
// JSON number, or null when it is not finite.
std::uint64_t bytes_to_mb(std::uint64_t bytes);
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole);
double bytes_to_gb_one_decimal(std::uint64_t bytes);
nlohmann::json finite_or_null(double value);

}  // namespace brimvale::engine::diagnostics

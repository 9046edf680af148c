#pragma once
// Tells the interface, once per reset, that a damaged store (settings.json,
// the history database) was moved aside and started over, so that the user
// learns why their settings or history look new and where the old file is;
// and the other start-up notices of the same kind (an earlier data folder
// left as it was). Notices found before the windows listen are held and sent
// when start-up announces them; later ones go out at once. The resets of
// the run are also kept, so that a page that loads after their notice went
// out learns them by asking (get_data_folder_status).

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace brimvale::store_reset_notices {

// "bv:settings_reset" and "bv:history_reset", payload {"backup": "<path of the kept file>"}.
inline constexpr auto kSettingsResetEvent = "bv:settings_reset";
inline constexpr auto kHistoryResetEvent = "bv:history_reset";
// Both data folders hold the program's stores: the earlier one was left as
// it was. Payload {"path": "<the earlier folder>", "in_use": "<the folder in use>"}.
inline constexpr auto kDataFolderLeftEvent = "bv:data_folder_left";

// Sends `event` now when start-up has announced, else holds it; `sent`, when
// given, runs once the event went out (what must not be told twice records
// it there, so that a start that ends before announcing tells it next time).
// Safe from any thread.
void announce_store_reset(const std::string& event, const nlohmann::json& payload,
                          std::function<void()> sent = {});

// Sends the held notices in the order they came, then sends later ones at
// once. Start-up calls it once the windows listen.
void announce_pending_store_resets();

// The damaged-store resets of this run (kSettingsResetEvent,
// kHistoryResetEvent), in the order they came, held or sent:
// [{"event": <event>, "backup": <path of the kept file>}], "backup" left out
// when the notice named no file. Empty when nothing was started over.
nlohmann::json store_resets_of_run();

// Tests only: nothing held, nothing announced or kept yet.
void reset_store_reset_notices_for_testing();

}  // namespace brimvale::store_reset_notices

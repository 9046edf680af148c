#pragma once
// The shell's window and webview commands as pages call them
// ("plugin:window|set_size", "plugin:webview|create_webview_window", ...).
//
// Arguments: every call takes `label` (default: the calling window); sizes
// are {width, height} and positions {x, y}, logical unless "unit" is
// "physical" (beside the value or inside it); setters take `value`. Sizes,
// positions, the cursor and monitors are answered in physical pixels;
// monitors as {name, position, size, scale_factor, work_area}. An unknown
// label or a malformed argument fails with a text naming it and changes
// nothing.

#include "shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::shell {

// Runs one window or webview command for the window `caller`; nothing when
// the plug-in has no such command. REQUIRES: the UI thread.
std::optional<InvokeResult> run_window_plugin(Shell& shell, std::string_view plugin, std::string_view command,
                                              const Json& args, const std::string& caller);

// A page URL for a window created by a page: always a page of the interface.
// Relative URLs stay as they are; an absolute URL keeps only its path, query
// and fragment, so no page can open a window on another site.
std::string interface_page_url(std::string_view url);

// The error of a malformed argument of a shell command:
// "invalid args `<name>` for command `<command>`: expected <expected>".
std::string plugin_argument_error(std::string_view name, std::string_view command, std::string_view expected);

// {name, position: {x, y}, size: {width, height}, scale_factor, work_area:
// {left, top, right, bottom}}.
Json monitor_json(const MonitorInfo& monitor);

}  // namespace brimvale::shell

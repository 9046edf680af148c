#pragma once
// Where the pages come from: the custom scheme brimvale://app/<path>, served
// from the embedded interface files with a content security policy on every
// page, and the one web context that registers it.

#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace brimvale::shell {

// The origin of every page of the interface.
inline constexpr std::string_view kAppOrigin = "brimvale://app/";

// The web context of every page, made once per process with the interface
// scheme registered; its data and cache folders are `folders` where given
// (the first call's folders hold). REQUIRES: GTK initialised, UI thread.
WebKitWebContext* web_context(const WebViewFolders& folders = {});

// "index.html", "/settings.html", "?mode=x" -> brimvale://app/...; a URL
// with a scheme of its own ("about:blank", "data:...") is loaded as given.
std::string page_uri(const std::string& url);

}  // namespace brimvale::shell

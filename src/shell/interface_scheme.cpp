/*
 * Feeds a WebKitGTK web view from the application's own interface files through a custom URI
 * scheme. web_context builds the one WebKit context and registers serve_interface_file on it, so
 * the scheme works only in views created from that context. page_uri turns a relative page path
 * into an address under kAppOrigin, the same prefix the handler demands before it looks anything
 * up. A request then goes from prefix check to decoded path to serve_interface_request, whose
 * asset is streamed back with its headers.
 */
#include "shell/interface_scheme.hpp"

#include "log/log.hpp"
#include "shell/assets.hpp"

#include <glib.h>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::gtk";

constexpr char kScheme[] = "brimvale";

void finish_not_found(WebKitURISchemeRequest* request) {
    static constexpr char kBody[] = "not found";
    // The stream reads kBody in place with no free function, so the array must be static to
    // outlive this call. sizeof counts the terminating zero, hence the minus one: 9 bytes are
    // sent, not 10.
    GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Serves brimvale://app/<path> from the interface files. Runs on the UI
// thread; WebKit calls it once per request.
void serve_interface_file(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kAppOrigin)) {
        log::warn(kLogTarget, "refused interface request outside {}: {}", kAppOrigin, uri);
        finish_not_found(request);
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // Turns "/a%20b" into "/a b". The result is null for a malformed escape or an encoded zero
    // byte, which the fallback to "/" below handles.
    gchar* decoded = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
    // A path that does not decode is answered like any path the interface
    // lacks: with the index page.
    const auto page = serve_interface_request(decoded ? std::string_view(decoded) : std::string_view("/"));
    g_free(decoded);

    const auto& asset = page.asset;
    // WebKit may read the body after this function has returned and page is gone. The GBytes
    // therefore borrows the data and carries a heap copy of the shared_ptr, deleted when the last
    // reference to the bytes is dropped.
    GBytes* bytes = g_bytes_new_with_free_func(
        asset.bytes.data(), asset.bytes.size(),
        [](gpointer owner) { delete static_cast<std::shared_ptr<const std::string>*>(owner); },
        new std::shared_ptr<const std::string>(asset.owner));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type_header(asset.mime_type).c_str());
    if (page.content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
    }
    // A stored copy must be revalidated before it is reused.
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

WebKitWebContext* web_context(const WebViewFolders& folders) {
    // Built on the first call and kept for the life of the process. Folders passed to later calls
    // have no effect, so the first caller decides where data is stored.
    static WebKitWebContext* context = nullptr;
    if (context != nullptr) return context;
    if (folders.data || folders.cache) {
        // With only one folder set, the other property gets a null value, which leaves that
        // location to WebKit. The last nullptr ends the property list.
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", folders.data ? folders.data->c_str() : nullptr, "base-cache-directory",
            folders.cache ? folders.cache->c_str() : nullptr, nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);  // the context holds it
    } else {
        context = webkit_web_context_get_default();
    }
    // One local application: no need for a large page cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, serve_interface_file, nullptr, nullptr);
    // Borrowed from the context, so it is not unreferenced here.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure: the page gets a secure context (clipboard, media devices).
    // CORS-enabled: module scripts, which Vite marks crossorigin, may load.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return context;
}

std::string page_uri(const std::string& url) {
    const auto colon = url.find(':');
    const auto first_special = url.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 && (first_special == std::string::npos || colon < first_special)) {
        return url;
    }
    // Leading slashes are dropped, so "index.html" and "//index.html" give the same address; an
    // empty url gives kAppOrigin alone.
    std::string_view path(url);
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(kAppOrigin) + std::string(path);
}

}  // namespace brimvale::shell

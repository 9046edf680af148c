/*
 * Hides the credentials inside URL settings on the way out and puts them back on the way in. Both
 * directions cut the URL with split_url, change single parts and glue it together with join_url,
 * so the text between those parts comes through unchanged. shown_setting_value and
 * stored_setting_value pick by key which settings take this path. Restoring relies on masking
 * having kept item names, item order and segment positions.
 */
#include "settings/url_credentials.hpp"

#include <cctype>
#include <functional>
#include <optional>
#include <vector>

namespace brimvale::url_credentials {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kProviderConfigKey = "llm_provider_config";
constexpr std::string_view kProviderBaseUrl = "base_url";

// One "name=value" (or bare "value") item of a query or a fragment.
struct Item {
    std::optional<std::string_view> name;  // nothing for a bare item
    std::string_view value;
};

// A URL cut into the parts that may hold credentials and the text between.
struct UrlParts {
    // The views here and in the items point into the text given to split_url, which must live
    // until join_url has run. The path owns its bytes, since its edited form is built anew.
    std::string_view prefix;                    // leading blanks, then "scheme://", "scheme:/", "//" or nothing
    std::optional<std::string_view> user_info;  // before the authority's last "@"
    std::string_view host;                      // "@host:port" or "host:port"
    std::string path;                           // from the first "/" up to "?" or "#"
    std::optional<std::vector<Item>> query;     // after "?", up to "#"
    std::optional<std::vector<Item>> fragment;  // after "#"
};

std::string unicode_text_lower3(std::string_view text) {
    std::string out;
    // Three bytes are enough for the comparison with "bot". The cast matters because std::tolower
    // is undefined for a negative char.
    for (const char c : text.substr(0, 3)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// The length of what comes before the authority: leading blanks and control
// bytes (a pasted value), then "scheme:" with one or more slashes (also
// backslashes, as some clients read them) or a bare "//"; else 0.
std::size_t prefix_length(std::string_view url) {
    std::size_t i = 0;
    while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
    const std::size_t lead = i;
    // A run of one kind of slash: "//", "///", "\\\\".
    const auto past_slashes = [&](std::size_t at) {
        const char slash = url[at];
        while (at < url.size() && url[at] == slash) ++at;
        return at;
    };
    if (i + 1 < url.size() && url.substr(i, 2) == "//") return past_slashes(i);
    if (i < url.size() && std::isalpha(static_cast<unsigned char>(url[i])) != 0) {
        while (i < url.size() && is_scheme_char(url[i])) ++i;
        // For "  http:/u:p@h" the lead is 2, the colon stands at 6 and the result is 8, so the
        // authority begins at "u".
        if (i + 1 < url.size() && url[i] == ':' && is_slash(url[i + 1])) return past_slashes(i + 1);
    }
    // "user:pass@host" ends up here: its colon has no slash after it, so "user" is not taken for a
    // scheme and stays in the authority.
    return lead;
}

// A path segment that carries a bot token: "bot" (any case), digits, ":",
// and the token.
bool is_bot_token_segment(std::string_view segment) {
    if (segment.size() < 5 || unicode_text_lower3(segment) != "bot") return false;
    std::size_t i = 3;
    while (i < segment.size() && std::isdigit(static_cast<unsigned char>(segment[i])) != 0) ++i;
    // At least one digit and one byte of token are required. "bot123:abc" stops at the colon at 6
    // and passes; "bot:abc" and "bot123:" do not.
    return i > 3 && i + 1 < segment.size() && segment[i] == ':';
}

// Keeps empty parts, so there is at least one and joining with the separator gives the same text
// back: "/a/" becomes "", "a", "". Segment indexes in restore_path count these empty parts too.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        parts.push_back(text.substr(start, end - start));
        if (end == text.size()) break;
        start = end + 1;
    }
    return parts;
}

// Cuts each item at its first "=" only: "k=a=b" is the name "k" with the value "a=b". "k=" has a
// name and an empty value, while "k" alone is a bare item whose text is the value and therefore
// gets masked.
std::vector<Item> split_items(std::string_view text) {
    std::vector<Item> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view item = text.substr(start, end - start);
        if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
            items.push_back({item.substr(0, eq), item.substr(eq + 1)});
        } else {
            items.push_back({std::nullopt, item});
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    return items;
}

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    const std::size_t host_start = prefix_length(url);
    parts.prefix = url.substr(0, host_start);
    const std::size_t host_end = std::min(url.find_first_of("/?#", host_start), url.size());
    const std::string_view authority = url.substr(host_start, host_end - host_start);
    std::size_t body_start = host_start;
    // The last "@" divides, so an unescaped one in a password stays with the credentials:
    // "u:p@ss@host" gives "u:p@ss".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.user_info = authority.substr(0, at);
        // The "@" stays at the front of the host, so join_url can put the parts side by side, even
        // for an empty user information as in "@host".
        body_start = host_start + at;
    }
    const std::size_t fragment_start = url.find('#', host_end);
    // Only the text before "#" is searched, as a "?" after it belongs to the fragment: "h/p#a?b"
    // has no query. Without a "#" the substr covers the whole URL.
    const std::size_t query_start = url.substr(0, fragment_start).find('?', host_end);
    const std::size_t body_end = std::min({query_start, fragment_start, url.size()});
    parts.host = url.substr(body_start, host_end - body_start);
    parts.path = std::string(url.substr(host_end, body_end - host_end));
    if (query_start != std::string_view::npos) {
        const std::size_t query_end = std::min(fragment_start, url.size());
        parts.query = split_items(url.substr(query_start + 1, query_end - query_start - 1));
    }
    if (fragment_start != std::string_view::npos) parts.fragment = split_items(url.substr(fragment_start + 1));
    return parts;
}

void append_items(std::string& out, const std::vector<Item>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += '&';
        // Tests that a name is there, not that it has text, so an item "=v" keeps its equals sign.
        if (items[i].name) out.append(*items[i].name).append("=");
        out.append(items[i].value);
    }
}

std::string join_url(const UrlParts& parts) {
    std::string out(parts.prefix);
    if (parts.user_info) out.append(*parts.user_info);
    out.append(parts.host).append(parts.path);
    if (parts.query) {
        out += '?';
        append_items(out, *parts.query);
    }
    if (parts.fragment) {
        out += '#';
        append_items(out, *parts.fragment);
    }
    return out;
}

void mask_items(std::optional<std::vector<Item>>& items, std::string_view mask) {
    if (!items) return;
    for (auto& item : *items) {
        // An empty value holds nothing to hide and stays empty. The others become views of the
        // mask, which must live until the parts are joined.
        if (!item.value.empty()) item.value = mask;
    }
}

// One path segment: its name and its parameters (";name=value" items, as a
// session id rides: ";jsessionid=…").
struct Segment {
    std::string head;
    std::optional<std::vector<Item>> params;
};

// "a;jsessionid=1;x" gives the head "a", a parameter "jsessionid" with the value "1" and a bare
// parameter "x". A trailing ";" yields one empty bare parameter, so join_segment writes it back.
Segment split_segment(std::string_view text) {
    Segment segment;
    const std::size_t semicolon = text.find(';');
    segment.head = std::string(text.substr(0, semicolon));
    if (semicolon != std::string_view::npos) {
        std::vector<Item> params;
        for (const auto param : split_on(text.substr(semicolon + 1), ';')) {
            if (const std::size_t eq = param.find('='); eq != std::string_view::npos) {
                params.push_back({param.substr(0, eq), param.substr(eq + 1)});
            } else {
                params.push_back({std::nullopt, param});
            }
        }
        segment.params = std::move(params);
    }
    return segment;
}

std::string join_segment(const Segment& segment) {
    std::string out = segment.head;
    if (segment.params) {
        for (const auto& param : *segment.params) {
            out += ';';
            if (param.name) out.append(*param.name).append("=");
            out.append(param.value);
        }
    }
    return out;
}

// `path` with every segment passed through `edit` (given its index).
template <typename Edit>
std::string edit_path(std::string_view path, Edit&& edit) {
    // Only a parameter, a token or a mask to restore makes a segment change.
    if (path.find_first_of(";:*") == std::string_view::npos) return std::string(path);
    std::string out;
    const auto segments = split_on(path, '/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        Segment segment = split_segment(segments[i]);
        edit(i, segment);
        out += join_segment(segment);
    }
    return out;
}

std::string mask_path(std::string_view path, std::string_view mask) {
    return edit_path(path, [&](std::size_t, Segment& segment) {
        if (is_bot_token_segment(segment.head)) segment.head = "bot" + std::string(mask);
        mask_items(segment.params, mask);
    });
}

// The `nth` item of `items` (counted from 0) with the name `name`, a bare
// item when `name` is nothing.
const Item* nth_item(const std::vector<Item>& items, const std::optional<std::string_view>& name, std::size_t nth) {
    for (const auto& item : items) {
        // Two absent names compare equal, so bare items match bare items. An empty name, as in
        // "=v", is a different thing and does not match them.
        if (item.name != name) continue;
        if (nth == 0) return &item;
        --nth;
    }
    return nullptr;
}

void restore_items(std::optional<std::vector<Item>>& incoming, const std::optional<std::vector<Item>>& stored) {
    if (!incoming || !stored) return;
    for (std::size_t i = 0; i < incoming->size(); ++i) {
        Item& item = (*incoming)[i];
        if (item.value != kMask) continue;
        std::size_t nth = 0;
        // Counts the earlier items of the same name, masked or not, to find the place among the
        // stored ones. With "k=a&k=****" against a stored "k=1&k=2", the second item has one
        // before it and takes "2".
        for (std::size_t j = 0; j < i; ++j) {
            if ((*incoming)[j].name == item.name) ++nth;
        }
        if (const Item* kept = nth_item(*stored, item.name, nth); kept && !kept->value.empty()) item.value = kept->value;
    }
}

// `incoming` with each masked part of a segment taken from the segment at
// the same place in `stored`.
std::string restore_path(std::string_view incoming, std::string_view stored) {
    const auto kept = split_on(stored, '/');
    return edit_path(incoming, [&](std::size_t i, Segment& segment) {
        // A segment past the end of the stored path has no counterpart and stays as sent.
        if (i >= kept.size()) return;
        // The items of old are views into stored, not into old itself, so the values taken from
        // them remain valid after this call ends.
        const Segment old = split_segment(kept[i]);
        if (segment.head == "bot" + std::string(kMask) && is_bot_token_segment(old.head)) segment.head = old.head;
        restore_items(segment.params, old.params);
    });
}

// `entries` (the llm_provider_config object) with each provider's base URL
// passed through `edit`.
using UrlEdit = std::function<std::string(const std::string& provider, const std::string& url)>;

Json edit_provider_urls(const Json& entries, const UrlEdit& edit) {
    if (!entries.is_object()) return entries;
    // Edits a copy and returns it. An entry that is not an object, or whose base URL is absent or
    // not a string, goes through as it is.
    Json out = entries;
    for (auto& [provider, entry] : out.items()) {
        if (!entry.is_object()) continue;
        const auto url = entry.find(kProviderBaseUrl);
        if (url != entry.end() && url->is_string()) *url = edit(provider, url->get_ref<const std::string&>());
    }
    return out;
}

}  // namespace

bool is_url_setting_key(std::string_view key) { return key == "remote_server_url" || key == "llm_base_url"; }

std::string mask_url_credentials(std::string_view url, std::string_view mask) {
    UrlParts parts = split_url(url);
    if (parts.user_info && !parts.user_info->empty()) parts.user_info = mask;
    parts.path = mask_path(parts.path, mask);
    mask_items(parts.query, mask);
    mask_items(parts.fragment, mask);
    return join_url(parts);
}

std::string restore_masked_credentials(std::string_view incoming, std::string_view stored) {
    // Without the mask text no part can equal kMask, so the URL is returned without being split.
    if (incoming.find(kMask) == std::string_view::npos) return std::string(incoming);
    UrlParts parts = split_url(incoming);
    const UrlParts kept = split_url(stored);
    // The whole user information must equal the mask, because masking replaces it as a whole.
    // "bob:****@h" does not match and is kept as typed.
    if (parts.user_info == kMask && kept.user_info && !kept.user_info->empty()) parts.user_info = kept.user_info;
    parts.path = restore_path(parts.path, kept.path);
    restore_items(parts.query, kept.query);
    restore_items(parts.fragment, kept.fragment);
    return join_url(parts);
}

Json shown_setting_value(std::string_view key, const Json& value) {
    if (is_url_setting_key(key) && value.is_string()) return mask_url_credentials(value.get_ref<const std::string&>());
    if (key == kProviderConfigKey) {
        // Only the base URL of each provider entry is changed here; its other fields are returned
        // as they came.
        return edit_provider_urls(value, [](const std::string&, const std::string& url) { return mask_url_credentials(url); });
    }
    return value;
}

void mask_url_settings(Json& settings) {
    if (!settings.is_object()) return;
    // Assigns values and leaves the keys alone, so the iteration stays valid while the object is
    // edited.
    for (auto& [key, value] : settings.items()) value = shown_setting_value(key, value);
}

Json stored_setting_value(std::string_view key, const Json& incoming, const Json& stored) {
    if (is_url_setting_key(key) && incoming.is_string()) {
        // A stored value that is not a string acts as an empty URL: it has no parts to give back,
        // so a mask in the incoming text stays.
        const std::string now = stored.is_string() ? stored.get<std::string>() : std::string();
        return restore_masked_credentials(incoming.get_ref<const std::string&>(), now);
    }
    if (key == kProviderConfigKey && stored.is_object()) {
        return edit_provider_urls(incoming, [&](const std::string& provider, const std::string& url) {
            // Providers are matched by name, not by position. One without a stored entry or a
            // stored text URL keeps what was sent.
            const auto entry = stored.find(provider);
            if (entry == stored.end() || !entry->is_object()) return url;
            const auto now = entry->find(kProviderBaseUrl);
            if (now == entry->end() || !now->is_string()) return url;
            return restore_masked_credentials(url, now->get_ref<const std::string&>());
        });
    }
    return incoming;
}

}  // namespace brimvale::url_credentials

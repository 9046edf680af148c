#include "url_credentials.hpp"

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
    std::string_view prefix;                    // "scheme://", "//" or nothing
    std::optional<std::string_view> user_info;  // before the authority's last "@"
    std::string_view host_and_path;             // "@host:port/path" or "host/path"
    std::optional<std::vector<Item>> query;     // after "?", up to "#"
    std::optional<std::vector<Item>> fragment;  // after "#"
};

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The length of a leading "scheme://" or "//", else 0.
std::size_t prefix_length(std::string_view url) {
    if (url.substr(0, 2) == "//") return 2;
    std::size_t i = 0;
    if (i < url.size() && std::isalpha(static_cast<unsigned char>(url[i])) != 0) {
        while (i < url.size() && is_scheme_char(url[i])) ++i;
        if (url.substr(i, 3) == "://") return i + 3;
    }
    return 0;
}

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
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.user_info = authority.substr(0, at);
        body_start = host_start + at;
    }
    const std::size_t fragment_start = url.find('#', host_end);
    const std::size_t query_start = url.substr(0, fragment_start).find('?', host_end);
    const std::size_t body_end = std::min({query_start, fragment_start, url.size()});
    parts.host_and_path = url.substr(body_start, body_end - body_start);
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
        if (items[i].name) out.append(*items[i].name).append("=");
        out.append(items[i].value);
    }
}

std::string join_url(const UrlParts& parts) {
    std::string out(parts.prefix);
    if (parts.user_info) out.append(*parts.user_info);
    out.append(parts.host_and_path);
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
        if (!item.value.empty()) item.value = mask;
    }
}

// The `nth` item of `items` (counted from 0) with the name `name`, a bare
// item when `name` is nothing.
const Item* nth_item(const std::vector<Item>& items, const std::optional<std::string_view>& name, std::size_t nth) {
    for (const auto& item : items) {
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
        for (std::size_t j = 0; j < i; ++j) {
            if ((*incoming)[j].name == item.name) ++nth;
        }
        if (const Item* kept = nth_item(*stored, item.name, nth); kept && !kept->value.empty()) item.value = kept->value;
    }
}

// `entries` (the llm_provider_config object) with each provider's base URL
// passed through `edit`.
using UrlEdit = std::function<std::string(const std::string& provider, const std::string& url)>;

Json edit_provider_urls(const Json& entries, const UrlEdit& edit) {
    if (!entries.is_object()) return entries;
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
    mask_items(parts.query, mask);
    mask_items(parts.fragment, mask);
    return join_url(parts);
}

std::string restore_masked_credentials(std::string_view incoming, std::string_view stored) {
    if (incoming.find(kMask) == std::string_view::npos) return std::string(incoming);
    UrlParts parts = split_url(incoming);
    const UrlParts kept = split_url(stored);
    if (parts.user_info == kMask && kept.user_info && !kept.user_info->empty()) parts.user_info = kept.user_info;
    restore_items(parts.query, kept.query);
    restore_items(parts.fragment, kept.fragment);
    return join_url(parts);
}

Json shown_setting_value(std::string_view key, const Json& value) {
    if (is_url_setting_key(key) && value.is_string()) return mask_url_credentials(value.get_ref<const std::string&>());
    if (key == kProviderConfigKey) {
        return edit_provider_urls(value, [](const std::string&, const std::string& url) { return mask_url_credentials(url); });
    }
    return value;
}

void mask_url_settings(Json& settings) {
    if (!settings.is_object()) return;
    for (auto& [key, value] : settings.items()) value = shown_setting_value(key, value);
}

Json stored_setting_value(std::string_view key, const Json& incoming, const Json& stored) {
    if (is_url_setting_key(key) && incoming.is_string()) {
        const std::string now = stored.is_string() ? stored.get<std::string>() : std::string();
        return restore_masked_credentials(incoming.get_ref<const std::string&>(), now);
    }
    if (key == kProviderConfigKey && stored.is_object()) {
        return edit_provider_urls(incoming, [&](const std::string& provider, const std::string& url) {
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

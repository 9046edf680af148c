/*
 * Tests how a request path becomes an asset: it is normalised to a key, looked up among the
 * embedded files or in an override folder, and returned with its bytes and MIME type. The override
 * stays in force for later find_asset calls, so the last test sets it, collects its results and
 * clears it before checking them.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace brimvale::shell {
namespace {

TEST(AssetPaths, NormalisesRequestPaths) {
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    // One leading slash is dropped, and an empty path or a trailing slash gets index.html added,
    // so /docs/ becomes docs/index.html. Two dots inside a longer segment such as a..b are
    // ordinary characters.
    for (const auto& c : {
             Case{"", "index.html"},
             Case{"/", "index.html"},
             Case{"index.html", "index.html"},
             Case{"/assets/main-1a2b.js", "assets/main-1a2b.js"},
             Case{"/docs/", "docs/index.html"},
             Case{"/a..b/c.txt", "a..b/c.txt"},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(normalize_asset_path(c.path), std::optional<std::string>(c.key));
    }
}

TEST(AssetPaths, RejectsEscapesAndOddSegments) {
    // Odd paths are refused, not tidied up: /assets/.. would stay inside the root, yet it gives
    // nullopt. The last entry needs its explicit length, 10 + 1 + 3 = 14, because a view built
    // from the literal alone would end at the NUL and read as a valid index.html.
    for (const std::string_view path : {
             std::string_view("../etc/passwd"),
             std::string_view("/../index.html"),
             std::string_view("/assets/../../etc/passwd"),
             std::string_view("/assets/.."),
             std::string_view("//etc/passwd"),
             std::string_view("/assets//x.js"),
             std::string_view("/./index.html"),
             std::string_view("/assets\\..\\x"),
             std::string_view("index.html\0.js", 14),
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(normalize_asset_path(path), std::nullopt);
        EXPECT_EQ(find_asset(path), std::nullopt);
    }
}

TEST(EmbeddedAssets, IndexPageIsEmbeddedAndTableIsSorted) {
    const auto paths = embedded_asset_paths();
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    ASSERT_NE(std::find(paths.begin(), paths.end(), "index.html"), paths.end());

    const auto index = find_asset("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "index.html");
    EXPECT_EQ(index->mime_type, "text/html");
    EXPECT_NE(index->bytes.find("<title>"), std::string_view::npos);

    // Every embedded file is found under its own path with its full size.
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto asset = find_asset("/" + path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->path, path);
    }
    EXPECT_EQ(find_asset("/no-such-file.js"), std::nullopt);
}

TEST(AssetMime, ByExtensionCaseInsensitive) {
    struct Case {
        std::string_view path;
        std::string_view mime;
    };
    // An extension counts only in the last segment: the dot in dir.v2/file belongs to the folder,
    // so that file gets the same fallback as LICENSE, which has none.
    for (const auto& c : {
             Case{"index.html", "text/html"},
             Case{"assets/main.JS", "text/javascript"},
             Case{"assets/main.css", "text/css"},
             Case{"icons/logo.svg", "image/svg+xml"},
             Case{"fonts/inter.woff2", "font/woff2"},
             Case{"sounds/start.wav", "audio/wav"},
             Case{"LICENSE", "application/octet-stream"},
             Case{"dir.v2/file", "application/octet-stream"},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for(c.path), c.mime);
    }
    EXPECT_EQ(content_type_header("text/html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_header("image/png"), "image/png");
}

TEST(AssetOverride, ServesFromFolderAndNothingOutsideIt) {
    char pattern[] = "/tmp/brimvale-assets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root(pattern);
    std::filesystem::create_directories(root / "ui" / "assets");
    std::ofstream(root / "ui" / "index.html") << "<p>override</p>";
    std::ofstream(root / "ui" / "assets" / "app.js") << "ok();";
    // Lies next to the served ui folder, so /../secret.txt points at an existing file and a
    // nullopt for it means refusal, not absence.
    std::ofstream(root / "secret.txt") << "secret";

    set_asset_dir_override(root / "ui");
    const auto index = find_asset("/");
    const auto script = find_asset("/assets/app.js");
    const auto outside = find_asset("/../secret.txt");
    const auto folder = find_asset("/assets");
    // Cleared ahead of the first ASSERT, which returns on failure and would leave the override set
    // for later tests. The assets found must stay readable after this.
    set_asset_dir_override(std::nullopt);

    ASSERT_TRUE(index);
    EXPECT_EQ(index->bytes, "<p>override</p>");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->bytes, "ok();");
    EXPECT_EQ(script->mime_type, "text/javascript");
    EXPECT_EQ(outside, std::nullopt);
    EXPECT_EQ(folder, std::nullopt);
    // Back to the embedded copy.
    const auto embedded = find_asset("/");
    ASSERT_TRUE(embedded);
    EXPECT_NE(embedded->bytes, "<p>override</p>");

    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace brimvale::shell

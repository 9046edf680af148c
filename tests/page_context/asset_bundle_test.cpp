/*
 * Compares the embedded asset table with the interface folder on disk that BRIMVALE_UI_DIST names.
 * built_files() reads the folder afresh and script_hash_of() computes digests with OpenSSL, so the
 * expected bytes and hashes do not come from the bundle under test. If the folder changes after
 * the bundle was built, the two can disagree and the tests fail.
 */
#include "page_context/asset_bundle.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace brimvale::page_context {
namespace {

namespace fs = std::filesystem;

// The interface folder the build bundled, read from disk: URL path -> bytes.
std::map<std::string, std::string> built_files() {
    std::map<std::string, std::string> files;
    const fs::path root(BRIMVALE_UI_DIST);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files["/" + fs::relative(entry.path(), root).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

std::string script_hash_of(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // Base64 turns the 32 digest bytes into 44 characters plus a terminating zero, which fits in
    // 64. The returned length leaves out the zero.
    unsigned char encoded[64] = {};
    const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

TEST(AssetBundle, EveryBuiltFileRoundTripsThroughTheTable) {
    const auto bundle = AssetBundle::embedded();
    const auto files = built_files();
    ASSERT_TRUE(files.contains("/index.html"));
    ASSERT_TRUE(files.contains("/favicon.ico"));
    // Equal counts, together with the lookup of every disk path below, mean that the bundle holds
    // no extra file.
    ASSERT_EQ(bundle.files().size(), files.size());
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(path == "/index.html" || path == "/favicon.ico" || path.starts_with("/assets/"));
        EXPECT_EQ(bundle.get(path), std::optional<std::string>(bytes));
    }
    // Stored bytes are compressed: the table as a whole is smaller than the files.
    std::size_t stored = 0;
    std::size_t plain = 0;
    for (const auto& file : bundle.files()) {
        stored += file.compressed.size();
        plain += file.size;
    }
    // Totals are compared, not single files, because compression can make a small file larger.
    EXPECT_LT(stored, plain);
    // Near misses of stored keys are not in the table.
    for (const std::string_view missing : {"/no/such/page", "index.html", "/index.htm", "/INDEX.HTML", "", "/"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(bundle.get(missing), std::nullopt);
    }
}

TEST(AssetBundle, OneHashPerScriptEqualToTheDigestOfItsBytes) {
    const auto bundle = AssetBundle::embedded();
    std::vector<std::string> expected;
    for (const auto& [path, bytes] : built_files()) {
        if (path.ends_with(".js")) expected.push_back(script_hash_of(bytes));
    }
    // Without this, a folder with no scripts would match a bundle with no hashes and the test
    // would prove nothing.
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> actual;
    for (const auto& hash : bundle.script_hashes()) {
        EXPECT_EQ(hash.kind, CspHashKind::Script);
        // Eight characters for the opening quote and "sha256-", 44 of Base64 and the closing quote
        // make 53.
        EXPECT_EQ(hash.expression.size(), 53u) << hash.expression;
        actual.push_back(hash.expression);
    }
    // Sorting both sides takes the order out of the comparison but keeps duplicates, so two
    // scripts with equal bytes need two hashes.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);

    // The index page has no inline hashes of its own; other paths have none.
    EXPECT_EQ(bundle.page_hashes("/index.html"), bundle.script_hashes());
    EXPECT_TRUE(bundle.page_hashes("/favicon.ico").empty());
    EXPECT_TRUE(bundle.page_hashes("/other.html").empty());
}

}  // namespace
}  // namespace brimvale::page_context

#include "page_context/updater_config.hpp"
#include "models/stand_in_hub.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/release_manifest.hpp"
#include "shell/updater/updater.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <map>

namespace brimvale::shell::updater {
namespace {

namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
    // The macro counts the NUL that sodium_bin2base64 writes after the text: 3 bytes in give 4
    // characters and a buffer of 5. libsodium aborts the process if the buffer is shorter than
    // that, so the string is cut back only after the call.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Borrows the array without copying, so the array must outlive the view. The length comes from N,
// not from a terminator, which matters because keys and signatures may contain zero bytes.
template <std::size_t N>
std::string_view view(const std::array<unsigned char, N>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

// A signing key made for one test; its public half in the configuration's form.
struct TestKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    // Written into both the public key text and each signature. A verifier can therefore tell that
    // a signature belongs to another key before doing any signature arithmetic.
    std::array<unsigned char, 8> key_id{};

    // sodium_init returns 1 when the library is already set up, and a process makes many TestKeys,
    // so both 0 and 1 pass. It has to run before the key pair and the random id are drawn.
    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key.data(), secret_key.data());
        randombytes_buf(key_id.data(), key_id.size());
    }

    // The inner line encodes 2 tag bytes, 8 id bytes and 32 key bytes, 42 in all, as 56
    // characters. The comment and that line are then encoded once more as a whole, which gives the
    // one-line form that settings hold.
    std::string pubkey_text() const {
        const std::string line = base64("Ed" + std::string(view(key_id)) + std::string(view(public_key)));
        return base64("untrusted comment: minisign public key\n" + line + "\n");
    }

    // Returns the 64 raw signature bytes, not text, so the caller can both encode them and sign
    // over them again. The null argument skips the length output, which has a fixed value for
    // Ed25519.
    std::string sign_raw(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key.data());
        return std::string(view(signature));
    }

    // The base64 text of a signature file for `data`; `algorithm` "ED" signs
    // the BLAKE2b-512 digest, "Ed" the bytes themselves.
    std::string signature_text(std::string_view data, std::string_view algorithm = "ED",
                               std::string trusted = "timestamp:1700000000\tfile:package.zip") const {
        // crypto_generichash_BYTES_MAX is 64 bytes, which makes this the 512-bit digest; asking
        // for another length would give a different hash, not a prefix of this one.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        const std::string signature = sign_raw(algorithm == "ED" ? view(digest) : data);
        // The second signature covers the raw first signature followed by the comment text without
        // its "trusted comment: " label. It ties the comment to this signature, so neither can be
        // swapped alone.
        const std::string global = sign_raw(signature + trusted);
        // Four lines result: a comment, the encoded 2 + 8 + 64 = 74 bytes of tag, id and
        // signature, the trusted comment, and the encoded second signature. All four are then
        // encoded again as one text.
        return base64("untrusted comment: signature\n" + base64(std::string(algorithm) + std::string(view(key_id)) +
                                                                 signature) +
                      "\ntrusted comment: " + trusted + "\n" + base64(global) + "\n");
    }
};

TEST(Minisign, VerifiesOnlyTheSignedBytesUnderTheSignersKey) {
    const TestKey signer;
    const TestKey other;
    const std::string data = "package bytes";
    const auto key = parse_public_key(signer.pubkey_text());
    ASSERT_TRUE(key) << key.error();
    const auto good = parse_signature(signer.signature_text(data));
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(verify_minisign(*key, *good, data));

    // Streaming in pieces gives the same answer as the whole.
    MinisignVerifier streamed;
    streamed.update("package ");
    streamed.update("bytes");
    EXPECT_TRUE(streamed.finish(*key, *good));

    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        const char* why;
    };
    // A plain second key would be stopped by its id. Borrowing the signer's id gets past that
    // comparison, so this case reaches the signature check.
    auto other_id = other;
    other_id.key_id = signer.key_id;  // same key id, another key: the signature itself fails
    auto forged_comment = parse_signature(signer.signature_text(data));
    ASSERT_TRUE(forged_comment);
    const std::vector<Case> cases = {
        {"other key", other.signature_text(data), data, "key id mismatch"},
        {"other key, same id", other_id.signature_text(data), data, "signature did not match"},
        {"changed bytes", signer.signature_text(data), data + "!", "signature did not match"},
    };
    // Each signature here parses without complaint; the refusal has to come from verify_minisign.
    // The shared prefix and the particular cause are checked separately, so a case cannot pass by
    // failing for another reason.
    for (const auto& c : cases) {
        const auto signature = parse_signature(c.signature);
        ASSERT_TRUE(signature) << c.name;
        const auto verified = verify_minisign(*key, *signature, c.data);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_TRUE(verified.error().starts_with("Signature verification failed: ")) << verified.error();
        EXPECT_NE(verified.error().find(c.why), std::string::npos) << c.name << ": " << verified.error();
    }
    // The comment is altered after parsing, so the signature over the package still holds. The
    // error has to come from the second signature, the one that covers the comment.
    forged_comment->trusted_comment = "timestamp:1700000000\tfile:other.zip";
    const auto forged = verify_minisign(*key, *forged_comment, data);
    ASSERT_FALSE(forged);
    EXPECT_NE(forged.error().find("trusted comment"), std::string::npos);
}

TEST(Minisign, RefusesBadBase64AndWholeFileSignatures) {
    const TestKey signer;
    // These are refused while parsing, before a key or package is involved. The "Ed" entry is
    // complete and correctly signed, so its algorithm tag is the one thing left to object to.
    const std::map<std::string, std::string> refused = {
        {"not base64", "@@@not*base64@@@"},
        {"base64 of something else", base64("hello\nworld\n")},
        {"legacy whole-file signature", signer.signature_text("x", "Ed")},
        {"", ""},
    };
    for (const auto& [name, text] : refused) {
        const auto parsed = parse_signature(text);
        ASSERT_FALSE(parsed) << name;
        EXPECT_TRUE(parsed.error().starts_with("Failed to decode the update signature")) << parsed.error();
    }
    EXPECT_FALSE(parse_public_key("RWQ=====invalid"));
    // Both base64 layers decode here, but the inner one yields 10 bytes: the tag and an 8-byte id
    // with no key after them.
    EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\n" + base64("Ed12345678") + "\n")));
}

TEST(ReleaseManifest, ReadsVersionDatePlatformEntryAndRefusesWhatItCannotTrust) {
    // The Windows entry comes first, so taking the first platform instead of the matching one
    // would give the wrong address. The leading "v" is expected to be gone from version_text.
    const auto ok = parse_release_manifest(R"({"version":"v0.1.1","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://x/w.exe","signature":"a"},
                     "linux-x86_64":{"url":"https://x/Brimvale.zip","signature":"c2ln"}}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->version_text, "0.1.1");
    EXPECT_EQ(ok->notes, "Fixes");
    EXPECT_EQ(ok->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(ok->url, "https://x/Brimvale.zip");
    // The flat form: without `platforms`, the address and signature are read from the top level,
    // and `name` serves when `version` is absent.
    const auto by_name = parse_release_manifest(R"({"name":"1.0.0","url":"https://x/a.zip","signature":"s"})");
    ASSERT_TRUE(by_name) << by_name.error();
    EXPECT_EQ(by_name->version_text, "1.0.0");

    struct Case {
        const char* manifest;
        const char* error_start;
    };
    // Messages are compared by their beginning because details may follow. The version with path
    // parts matters beyond its syntax: package_file_name can put the version into a file name.
    // February 30 shows that days are checked against the month, not just against 31.
    const Case cases[] = {
        {"not json", "Could not fetch a valid release JSON from the remote"},
        {R"({"notes":"x"})", "Could not fetch a valid release JSON from the remote"},
        {R"({"version":"0.1.1/../../evil","url":"https://x/a.zip","signature":"s"})",
         "Could not fetch a valid release JSON from the remote: `version`"},
        {R"({"version":"0.1.1","pub_date":"yesterday","url":"https://x/a","signature":"s"})",
         "invalid value for `pub_date`: "},
        {R"({"version":"0.1.1","pub_date":"2026-02-30T00:00:00Z","url":"https://x/a","signature":"s"})",
         "invalid value for `pub_date`: day 30"},
        {R"({"version":"0.1.1","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
         "the platform `linux-x86_64` was not found"},
        {R"({"version":"0.1.1","url":"http://x/a.zip","signature":"s"})", "The update package address must use https"},
        {R"({"version":"0.1.1","url":"file:///etc/passwd","signature":"s"})",
         "The update package address must use https"},
        {R"({"version":"0.1.1","url":"https://x/a.zip"})", "Could not fetch a valid release JSON from the remote"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_release_manifest(c.manifest);
        ASSERT_FALSE(parsed) << c.manifest;
        EXPECT_TRUE(parsed.error().starts_with(c.error_start)) << c.manifest << " -> " << parsed.error();
    }
    // The accepted forms include a fraction of a second, a numeric offset, a space in place of "T"
    // and a lowercase "z". February 29 passes because 2024 is a leap year.
    for (const char* good : {"2026-01-31T12:00:00Z", "2026-01-31T12:00:00.123+03:00", "2024-02-29 00:00:00z"})
        EXPECT_EQ(date_time_problem(good), std::nullopt) << good;
}

TEST(UpdaterConfig, SixKeysInOrderWithAnHttpsEndpointAndAKeyFile) {
    const auto config = page_context::updater_plugin_config();
    std::vector<std::string> keys;
    for (const auto& [key, _] : config.items()) keys.push_back(key);
    // Comparing with a vector makes the order part of the check, so moving a key in the
    // configuration fails here even if its value is unchanged.
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "dangerousInsecureTransportProtocol", "dialog", "endpoints",
                                              "pubkey", "windows"}));
    EXPECT_EQ(config["active"], true);
    EXPECT_EQ(config["dangerousInsecureTransportProtocol"], false);
    EXPECT_EQ(config["windows"], nlohmann::ordered_json({{"installMode", "quiet"}}));
    ASSERT_EQ(config["endpoints"].size(), 1u);
    const auto endpoint = config["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://") && endpoint.ends_with("/dl/latest.json")) << endpoint;
    const auto pubkey = config["pubkey"].get<std::string>();
    // The constant and the key text have to change together: a new key of another length fails
    // here even if it parses.
    EXPECT_EQ(pubkey.size(), page_context::kUpdaterPubkeyLength);
    EXPECT_TRUE(parse_public_key(pubkey));
}

TEST(UpdaterConfig, TestKnobsReplaceEndpointKeyAndTrustOnlyInAutomatedRuns) {
    const auto base = nlohmann::json::parse(page_context::updater_plugin_config().dump());
    std::map<std::string, std::string> env = {{"BRIMVALE_TEST_UPDATER_ENDPOINT", "https://127.0.0.1:1/dl/latest.json"},
                                              {"BRIMVALE_TEST_UPDATER_PUBKEY", "key"},
                                              {"BRIMVALE_TEST_UPDATER_CA", "/tmp/ca.pem"},
                                              {"BRIMVALE_DATA_DIR", "/tmp/x"}};
    // The map is captured by reference, so later edits to env are seen by the next
    // updater_settings_from call without building a new lookup.
    const auto lookup = [&env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    // The test variables are set but BRIMVALE_E2E is not, so they must have no effect: endpoints
    // and key still come from the base configuration.
    const auto user = updater_settings_from(base, lookup);
    EXPECT_EQ(user.endpoints, base["endpoints"].get<std::vector<std::string>>());
    EXPECT_EQ(user.pubkey, base["pubkey"]);
    EXPECT_FALSE(user.ca_file);
    EXPECT_FALSE(user.automated_without_server);

    env["BRIMVALE_E2E"] = "1";
    const auto automated = updater_settings_from(base, lookup);
    EXPECT_EQ(automated.endpoints, std::vector<std::string>{"https://127.0.0.1:1/dl/latest.json"});
    EXPECT_EQ(automated.pubkey, "key");
    EXPECT_EQ(automated.ca_file, fs::path("/tmp/ca.pem"));
    EXPECT_FALSE(automated.automated_without_server);

    // An automated run that names no test server never reaches the real one.
    env.erase("BRIMVALE_TEST_UPDATER_ENDPOINT");
    const auto unpointed = updater_settings_from(base, lookup);
    ASSERT_TRUE(unpointed.automated_without_server);
    EXPECT_EQ(Updater(unpointed, "0.1.0", "/nonexistent").check().error().message, kNoServerInAutomatedRuns);

    // The camelCase key is still there with the value false, so this also shows that the
    // hyphenated spelling wins when both are present.
    auto hyphenated = base;
    hyphenated["dangerous-insecure-transport-protocol"] = true;
    EXPECT_TRUE(updater_settings_from(hyphenated, lookup).insecure_transport);
    hyphenated["active"] = false;
    hyphenated["dialog"] = true;
    EXPECT_EQ(updater_settings_from(hyphenated, lookup).endpoints, unpointed.endpoints);
}

class UpdaterAgainstServer : public ::testing::Test {
protected:
    testing::StandInHub server;
    TestKey key;
    // Only the parent folder is made here; the "updates" folder inside it is left for the updater,
    // which is why kept() has to cope with its absence.
    fs::path updates = brimvale::testing::make_temp_dir("updater") / "updates";
    std::string package = std::string(200 * 1024, 'p');

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

    Updater updater(std::vector<std::string> endpoints = {}) {
        UpdaterSettings settings;
        settings.endpoints = endpoints.empty() ? std::vector<std::string>{origin() + "/dl/latest.json"} : endpoints;
        settings.pubkey = key.pubkey_text();
        settings.ca_file = server.ca_file();
        return Updater(std::move(settings), "0.1.0", updates);
    }

    // The signature is passed in rather than computed, so a test can publish one that does not fit
    // the package. A second call replaces the first answer. The 200 KiB package goes out in pieces
    // of 16 KiB, thirteen in all, the last one half full.
    void serve_manifest(const std::string& version, const std::string& signature) {
        const nlohmann::json manifest = {
            {"version", version},
            {"notes", "Notes"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", origin() + "/releases/Brimvale-Portable.zip"}, {"signature", signature}}}}}};
        server.serve("/dl/latest.json", {.body = manifest.dump()});
        server.serve("/releases/Brimvale-Portable.zip", {.body = package, .chunk = 16 * 1024});
    }

    std::vector<fs::path> kept() const {
        std::vector<fs::path> files;
        if (fs::exists(updates))
            for (const auto& entry : fs::directory_iterator(updates)) files.push_back(entry.path().filename());
        return files;
    }
};

TEST_F(UpdaterAgainstServer, SameVersionIsNoUpdateANewerOneIsOffered) {
    serve_manifest("0.1.0", key.signature_text(package));
    auto up = updater();
    // No update is a success holding JSON null, not an error; callers have to test both before
    // reading fields.
    const auto none = up.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());

    serve_manifest("0.1.1", key.signature_text(package));
    const auto offer = up.check();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ((*offer)["version"], "0.1.1");
    EXPECT_EQ((*offer)["currentVersion"], "0.1.0");
    EXPECT_EQ((*offer)["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ((*offer)["body"], "Notes");
    EXPECT_TRUE((*offer)["rid"].is_number_unsigned());
}

TEST_F(UpdaterAgainstServer, EndpointProblemsAreRefusedWithTheUpdatersTexts) {
    EXPECT_EQ(Updater(UpdaterSettings{}, "0.1.0", updates).check().error().message, kNoEndpoints);
    const auto insecure = updater({"http://127.0.0.1:" + std::to_string(server.port()) + "/dl/latest.json"}).check();
    EXPECT_EQ(insecure.error().message, kInsecureEndpoint);
    EXPECT_TRUE(server.requests().empty()) << "nothing may be fetched before the scheme is checked";

    server.serve("/dl/latest.json", {.body = "down", .status = 503});
    const auto unavailable = updater().check();
    ASSERT_FALSE(unavailable);
    EXPECT_TRUE(unavailable.error().message.starts_with(kInvalidReleaseJson)) << unavailable.error();
    EXPECT_NE(unavailable.error().message.find("503"), std::string::npos) << unavailable.error();
    // The server's refusal is the service's; the page words it by that code.
    EXPECT_EQ(unavailable.error().code, ErrorCode::Service);
    EXPECT_EQ(unavailable.error().reason, "");

    // This manifest also lacks an address and a signature, yet the date is what gets reported, so
    // the date is checked before the package entry. The reason code sets a bad release apart from
    // the server failure above.
    server.serve("/dl/latest.json", {.body = R"({"version":"0.2.0","pub_date":"yesterday"})"});
    const auto invalid = updater().check();
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().message.starts_with(kInvalidPubDatePrefix));
    EXPECT_EQ(invalid.error().reason, "update_bad_release");
}

TEST_F(UpdaterAgainstServer, DownloadKeepsAVerifiedPackageAndReportsProgress) {
    serve_manifest("0.1.1", key.signature_text(package));
    auto up = updater();
    const auto offer = up.check();
    ASSERT_TRUE(offer && offer->is_object());
    std::vector<DownloadEvent> events;
    const auto path = up.download((*offer)["rid"].get<std::uint64_t>(),
                                  [&events](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, updates / "Brimvale-Portable.zip");
    EXPECT_EQ(kept(), std::vector<fs::path>{"Brimvale-Portable.zip"});
    // Three is the least a download can report: the start, one piece of data and the end.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, "Started");
    EXPECT_EQ(events.front().data["contentLength"], package.size());
    EXPECT_EQ(events.back().kind, "Finished");
    // How the bytes are split depends on the transport, so the test fixes the total, 204800, and
    // not the size or number of pieces.
    std::size_t sum = 0;
    for (const auto& e : events)
        if (e.kind == "Progress") sum += e.data["chunkLength"].get<std::size_t>();
    EXPECT_EQ(sum, package.size());
}

TEST_F(UpdaterAgainstServer, APackageSignedWithAnotherKeyIsNotKept) {
    const TestKey stranger;
    serve_manifest("0.1.1", stranger.signature_text(package));
    auto up = updater();
    // The offer succeeds despite the foreign signature: the check needs the package bytes, so the
    // refusal comes with the download, and nothing may stay in the folder afterwards.
    const auto offer = up.check();
    ASSERT_TRUE(offer && offer->is_object());
    const auto refused = up.download((*offer)["rid"].get<std::uint64_t>(), [](const DownloadEvent&) {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Signature verification failed")) << refused.error();
    EXPECT_EQ(refused.error().reason, "update_signature");
    EXPECT_TRUE(kept().empty());

    EXPECT_FALSE(up.download(999999, [](const DownloadEvent&) {}));
}

TEST(UpdaterPackageName, OnlyPlainFileNamesAreUsed) {
    EXPECT_EQ(package_file_name("https://h/r/Brimvale-1.zip?x=1", "1.0.0"), "Brimvale-1.zip");
    // In turn: no last segment, a parent reference, an encoded "../x" and a hidden file. None is
    // repaired; the name is built from the version instead.
    for (const char* url : {"https://h/", "https://h/a/..", "https://h/%2e%2e%2fx", "https://h/.hidden"})
        EXPECT_EQ(package_file_name(url, "1.0.0"), "Brimvale-v1.0.0.zip") << url;
}

}  // namespace
}  // namespace brimvale::shell::updater

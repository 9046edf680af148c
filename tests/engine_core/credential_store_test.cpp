/*
 * Checks how API keys travel between settings.json and the OS keyring: masking for display,
 * migration at start, reads, single and bulk writes, and reset. A simulated store behind
 * sim->credentials replaces the real one and can be switched off or told to refuse writes. A
 * typical test fills the settings file, starts a LogCapture, makes one keyring call and then
 * compares the store, the file on disk and the log. Masked text has to be recognised on its way
 * back in, so the masking tests and the write tests depend on the same format.
 */
#include "credentials/credential_store.hpp"
#include "engine_test_support.hpp"

namespace brimvale::testing {
namespace {

// The last four characters matter: the displayed form of this key is "****abcd", which the tests
// also send back as an unchanged value.
constexpr const char* kSecret = "sk-test-1234567890abcd";

class CredentialStoreTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The missing-keyring warning is raised once per process. Without this reset an earlier
        // test could use it up, and the event counts below would depend on test order.
        keyring::reset_keyring_warning_for_testing();
    }
    // Looks into the simulated store directly instead of through get_secret_setting, which falls
    // back to the file and so could not show where a value lives.
    std::optional<std::string> stored(const std::string& key) {
        // The local copy keeps the iterator valid until the value has been copied out.
        const auto entries = sim->credentials->entries();
        auto it = entries.find({std::string(keyring::kKeyringService), key});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    // Searches for the complete secret only, so a masked tail such as "****abcd" in a message is
    // allowed. EXPECT rather than ASSERT lets it go through all records.
    static void expect_secret_never_logged(const LogCapture& logs, const std::string& secret) {
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
};

TEST(MaskSecretValue, DisplayFormByCharacters) {
    struct Case {
        Json in;
        Json out;
    };
    // Ten characters keep their last four, "ghij". A value of four characters or fewer becomes
    // bare asterisks, because its tail would be the whole value. Empty text stays empty, and
    // numbers and null pass through. The last case keeps four characters of four UTF-8 bytes each,
    // 16 bytes in total; a cut counted in bytes would leave just one of them.
    const std::vector<Case> cases = {
        {"abcdefghij", "****ghij"},
        {"abcd", "****"},
        {"a", "****"},
        {"", ""},
        {42, 42},
        {nullptr, nullptr},
        // Four characters outside the Basic Multilingual Plane stay whole.
        {"key-\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83",
         "****\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        EXPECT_EQ(keyring::mask_secret_value(c.in), c.out);
    }
}

TEST(MaskSecretValue, MasksOnlySecretKeysOfAnObject) {
    Json settings = {{"openai_api_key", "sk-abcdefgh"}, {"llm_api_key", ""}, {"language", "en"}};
    // Works in place and picks members by key name: "sk-abcdefgh" ends as "****efgh", while the
    // empty key stays empty and so still reads as not set.
    keyring::mask_secret_settings(settings);
    EXPECT_EQ(settings["openai_api_key"], "****efgh");
    EXPECT_EQ(settings["llm_api_key"], "");
    EXPECT_EQ(settings["language"], "en");
}

TEST(LlmApiKeyName, ProviderTable) {
    // Providers without an entry of their own share "llm_api_key". The match is case-sensitive, so
    // "OpenAI" lands there too and not in the "openai" entry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"openai", "llm_api_key_openai"},     {"google", "llm_api_key_google"},
        {"deepseek", "llm_api_key_deepseek"}, {"anthropic", "llm_api_key_anthropic"},
        {"openrouter", "llm_api_key_openrouter"}, {"ollama", "llm_api_key"},
        {"local", "llm_api_key"},             {"OpenAI", "llm_api_key"},
    };
    for (const auto& [provider, key] : cases) EXPECT_EQ(keyring::llm_api_key_name(provider), key) << provider;
}

TEST_F(CredentialStoreTest, MigrationMovesPlainKeyIntoStoreAndLeavesEmptyString) {
    // One real key, one masked key and one ordinary setting, so exactly one value qualifies for
    // the move.
    set_settings({{"openai_api_key", kSecret}, {"yandex_api_key", "****abcd"}, {"language", "en"}});
    LogCapture logs;

    keyring::migrate_secrets_to_store();

    EXPECT_EQ(stored("openai_api_key"), kSecret);
    EXPECT_FALSE(stored("yandex_api_key")) << "a masked value is never stored";
    const auto disk = settings_on_disk();
    // The member is emptied, not erased. It may be cleared only after the store has accepted the
    // value, or the key would be lost.
    EXPECT_EQ(disk["openai_api_key"], "");
    EXPECT_EQ(disk["yandex_api_key"], "****abcd");
    EXPECT_EQ(keyring::get_secret_setting("openai_api_key"), kSecret);
    EXPECT_FALSE(stored(std::string(keyring::kKeyringProbeAccount))) << "the probe entry is removed";
    EXPECT_EQ(logs.count(log::Level::Info, "Migrated 'openai_api_key' to OS keyring"), 1u);
    // The total counts moved keys, so the masked one is not included.
    EXPECT_EQ(logs.count(log::Level::Info, "Keyring migration complete: 1 key(s) moved to OS keyring"), 1u);
    expect_secret_never_logged(logs, kSecret);

    // The next start finds nothing to move and leaves the file alone.
    const auto before = read_file(data_paths::settings_path());
    keyring::migrate_secrets_to_store();
    EXPECT_EQ(read_file(data_paths::settings_path()), before);
}

TEST_F(CredentialStoreTest, StoredValueWinsOverPlainTextInFile) {
    // The store is filled before the file, so the migration meets two different values for one
    // key.
    ASSERT_TRUE(keyring::keyring_store("llm_api_key", "stored-value"));
    set_settings({{"llm_api_key", "plain-value"}});

    keyring::migrate_secrets_to_store();

    // The plain copy is cleared although it was not the one kept; otherwise readable key text
    // would remain on disk.
    EXPECT_EQ(settings_on_disk()["llm_api_key"], "");
    EXPECT_EQ(stored("llm_api_key"), "stored-value");
    EXPECT_EQ(keyring::get_secret_setting("llm_api_key"), "stored-value");
}

TEST_F(CredentialStoreTest, KeysInSettingsFileAreOnlyRealValues) {
    struct Case {
        Json settings;
        bool kept;
    };
    // An absent, empty or masked member holds no usable key. Only the last case has real key text
    // in the file, here under a provider's own name.
    const std::vector<Case> cases = {
        {Json::object(), false},
        {{{"openai_api_key", ""}, {"language", "en"}}, false},
        {{{"yandex_api_key", "****abcd"}}, false},
        {{{"llm_api_key_openrouter", kSecret}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        set_settings(c.settings);
        EXPECT_EQ(keyring::secrets_in_settings_file(), c.kept);
    }
}

TEST_F(CredentialStoreTest, WithoutStoreKeyStaysInFileMaskedForDisplayAndWarnedOnce) {
    sim->credentials->set_available(false);
    set_settings({{"openai_api_key", kSecret}});
    LogCapture logs;

    keyring::migrate_secrets_to_store();

    // With no store to take it, the file holds the only copy, so the migration must not blank it.
    EXPECT_EQ(settings_on_disk()["openai_api_key"], kSecret);
    EXPECT_EQ(logs.count(log::Level::Warn,
                         "OS keyring unavailable — API keys stay in PLAINTEXT in settings.json, which may sync to other "
                         "devices. Remove keys you don't want synced, or enable an OS keyring."),
              1u);
    // Readers fall back to the file; the interface sees the masked form.
    EXPECT_EQ(keyring::get_secret_setting("openai_api_key"), kSecret);
    // The member already has a value, so it is masked directly and the missing store causes no
    // error.
    const auto shown = keyring::secret_member_for_display("openai_api_key", settings_on_disk()["openai_api_key"]);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "****abcd");

    // The start-up check and the once-per-process warning of the writers.
    EXPECT_FALSE(keyring::warn_if_keyring_unavailable());
    // The start-up check sends its own event, and the later calls still produce one, so this check
    // does not use up the once-per-process warning.
    EXPECT_EQ(events.payloads("bv:keyring_unavailable").size(), 1u);
    // Clearing here lets the next count cover the two emit calls alone: two calls, one event.
    events.clear();
    keyring::emit_keyring_unavailable();
    keyring::emit_keyring_unavailable();
    ASSERT_EQ(events.payloads("bv:keyring_unavailable").size(), 1u);
    EXPECT_EQ(events.payloads("bv:keyring_unavailable")[0], Json::object());
    expect_secret_never_logged(logs, kSecret);
}

// A desktop without a keyring service and a settings file without keys is
// an ordinary start: nothing is at risk, so nothing is warned, neither by the
// migration nor by the readers that then find no store.
TEST_F(CredentialStoreTest, WithoutStoreAndWithoutKeysAStartWarnsNothing) {
    sim->credentials->set_available(false);
    // An empty member counts as no key, just like a missing one.
    set_settings({{"language", "en"}, {"openai_api_key", ""}});
    LogCapture logs;

    keyring::migrate_secrets_to_store();
    // Plays the part of a reader that fails after the migration. The two calls must come in this
    // order, since the test is about reads that follow a quiet start.
    keyring::log_keyring_read_failure("brimvale_lib::engine::settings", "get_settings", "openai_api_key",
                                      "no keyring service");

    for (const auto& record : logs.records()) {
        EXPECT_NE(record.level, log::Level::Warn) << record.message;
        EXPECT_NE(record.level, log::Level::Error) << record.message;
    }
    // The condition is still logged once, at a level other than Warn or Error, so it can be
    // traced.
    EXPECT_EQ(logs.containing("OS keyring unavailable").size(), 1u);
    EXPECT_EQ(logs.containing("keyring read failed for 'openai_api_key'").size(), 1u);
}

TEST_F(CredentialStoreTest, DisplayOfEmptyMemberReadsStoreAndReportsReadErrorsWithoutValue) {
    ASSERT_TRUE(keyring::keyring_store("openai_api_key", kSecret));
    // An empty member means the key may live in the store, so the store is asked and its answer is
    // masked.
    auto shown = keyring::secret_member_for_display("openai_api_key", "");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "****abcd");

    sim->credentials->set_available(false);
    shown = keyring::secret_member_for_display("openai_api_key", "");
    // An unreadable store gives an error rather than an empty value, so the interface cannot
    // mistake it for a key that was never set.
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().kind(), AppErrorKind::Settings);
    EXPECT_TRUE(shown.error().message().starts_with("Could not read stored key 'openai_api_key': "));
    EXPECT_EQ(shown.error().message().find(kSecret), std::string::npos);
}

TEST_F(CredentialStoreTest, FailedStoreWriteKeepsKeyInFile) {
    // The store stays switched on and only refuses writes, unlike the tests that make it
    // unavailable.
    sim->credentials->fail_writes("locked collection");
    set_settings({{"openai_api_key", kSecret}});
    LogCapture logs;

    keyring::migrate_secrets_to_store();

    // A store that refuses writes counts as unavailable, so callers take the same plain text route
    // as with no store.
    EXPECT_FALSE(keyring::keyring_available());
    EXPECT_EQ(settings_on_disk()["openai_api_key"], kSecret);
    EXPECT_FALSE(stored("openai_api_key"));
    expect_secret_never_logged(logs, kSecret);
}

TEST_F(CredentialStoreTest, StoreErrorsNameTheKeyAndTheStoreText) {
    sim->credentials->fail_writes("locked collection");
    const auto written = keyring::keyring_store("openai_api_key", kSecret);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to store 'openai_api_key' in keyring: locked collection");

    // Passing nullopt ends the simulated failure for the calls that follow.
    sim->credentials->fail_writes(std::nullopt);
    // Deleting a missing entry is no error: false means nothing was there, true means an entry was
    // removed.
    EXPECT_EQ(keyring::keyring_delete("openai_api_key"), false);
    ASSERT_TRUE(keyring::keyring_store("openai_api_key", kSecret));
    EXPECT_EQ(keyring::keyring_delete("openai_api_key"), true);
    const auto read = keyring::keyring_read("openai_api_key");
    // Two levels: the read itself succeeds, and the optional inside is empty because the key is
    // gone.
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
}

TEST_F(CredentialStoreTest, SetSettingRoutesApiKeysIntoTheStore) {
    set_settings({{"openai_api_key", ""}, {"language", "en"}});
    LogCapture logs;

    auto outcome = keyring::write_setting_with_secrets("openai_api_key", kSecret);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->skipped);
    EXPECT_FALSE(outcome->plaintext_fallback);
    EXPECT_EQ(stored("openai_api_key"), kSecret);
    EXPECT_EQ(settings_on_disk()["openai_api_key"], "");
    EXPECT_EQ(keyring::get_secret_setting("openai_api_key"), kSecret);

    // Empty and masked values stand for "unchanged": nothing is touched.
    const auto before = read_file(data_paths::settings_path());
    // A settings form sends back what it was shown. "****" is the display of a key of up to four
    // characters, so storing it would overwrite the real key with its mask.
    for (const char* unchanged : {"", "****abcd", "****"}) {
        SCOPED_TRACE(unchanged);
        outcome = keyring::write_setting_with_secrets("openai_api_key", unchanged);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->skipped);
        EXPECT_EQ(read_file(data_paths::settings_path()), before);
        EXPECT_EQ(stored("openai_api_key"), kSecret);
    }
    // Three asterisks are too short to be the masked form: stored as a value.
    ASSERT_TRUE(keyring::write_setting_with_secrets("openai_api_key", "***"));
    EXPECT_EQ(stored("openai_api_key"), "***");
    expect_secret_never_logged(logs, kSecret);
}

TEST_F(CredentialStoreTest, SetSettingWithoutStoreKeepsPlainTextAndSaysSo) {
    sim->credentials->set_available(false);
    set_settings({{"openai_api_key", ""}});
    const auto outcome = keyring::write_setting_with_secrets("openai_api_key", kSecret);
    ASSERT_TRUE(outcome);
    // The write still succeeds without a store; this flag is how the caller learns that the key
    // went into the file as readable text.
    EXPECT_TRUE(outcome->plaintext_fallback);
    EXPECT_EQ(settings_on_disk()["openai_api_key"], kSecret);
}

TEST_F(CredentialStoreTest, BulkUpdateSkipsUnchangedKeysAndAppliesTheRest) {
    set_settings({{"language", "en"}});
    const auto outcome = keyring::write_settings_batch_with_secrets(
        {{"yandex_api_key", "****wxyz"}, {"openai_api_key", kSecret}, {"language", "de"}});
    ASSERT_TRUE(outcome);
    // Changed keys come back in alphabetical order, not in the order passed, and the masked key is
    // left out.
    EXPECT_EQ(outcome->changed_keys, (std::vector<std::string>{"language", "openai_api_key"}));
    // The applied values show the secret as an empty string, matching the file, so whoever
    // receives this result never gets the key.
    EXPECT_EQ(outcome->applied, (Json{{"language", "de"}, {"openai_api_key", ""}}));
    const auto disk = settings_on_disk();
    EXPECT_EQ(disk["openai_api_key"], "");
    // A skipped key leaves no trace, not even an empty member.
    EXPECT_FALSE(disk.contains("yandex_api_key"));
    EXPECT_EQ(disk["language"], "de");
    EXPECT_EQ(stored("openai_api_key"), kSecret);
}

TEST_F(CredentialStoreTest, ResetDeletesEveryStoredKey) {
    set_settings({{"language", "de"}});
    ASSERT_TRUE(keyring::keyring_store("openai_api_key", kSecret));
    // A provider's own entry is stored as well, so the reset has to go beyond the fixed key names.
    ASSERT_TRUE(keyring::keyring_store("llm_api_key_google", "g-key"));
    LogCapture logs;
    ASSERT_TRUE(keyring::reset_settings_to_defaults());
    EXPECT_TRUE(sim->credentials->entries().empty());
    EXPECT_EQ(logs.count(log::Level::Info, "Deleted 'openai_api_key' from OS keyring"), 1u);
    EXPECT_EQ(logs.containing("Deleted '").size(), 2u) << "keys with nothing stored are silent";
}

}  // namespace
}  // namespace brimvale::testing

/*
 * Checks the two functions that rewrite a JSON settings object in place when the transcription
 * service or the LLM provider changes. The service test runs a table, copying each row's settings,
 * making one call and comparing the whole object, so a stray or missing key fails the row. The LLM
 * test carries one object through successive switches, and each step relies on what the previous
 * one stored.
 */
#include "engine/settings/model_sync.hpp"

#include <gtest/gtest.h>

namespace brimvale::engine::settings {
namespace {

using Json = nlohmann::json;

// The outgoing model is filed by the family of its id, not by the service being left:
// "nemo-parakeet-ctc" goes to parakeet_model even on a switch to "gigaam". The new service then
// takes its remembered id, or a default such as "parakeet-large" if none is stored.
TEST(ModelSync, ServiceSwitchRemembersAndRestores) {
    const struct {
        const char* what;
        Json before;
        const char* service;
        Json after;
    } cases[] = {
        {"to openai", {{"model_size", "small"}}, "openai", {{"model_size", "whisper-1"}, {"whisper_model", "small"}}},
        {"back from openai", {{"model_size", "whisper-1"}, {"whisper_model", "small"}}, "whisper-cpp",
         {{"model_size", "small"}, {"whisper_model", "small"}}},
        {"to parakeet with nothing remembered", {{"model_size", "large-v3"}}, "parakeet",
         {{"model_size", "parakeet-large"}, {"whisper_model", "large-v3"}}},
        {"yandex only remembers", {{"model_size", "gigaam-v2"}}, "yandex",
         {{"model_size", "gigaam-v2"}, {"gigaam_model", "gigaam-v2"}}},
        {"gigaam restores its own", {{"model_size", "nemo-parakeet-ctc"}, {"gigaam_model", "gigaam-v3"}}, "gigaam",
         {{"model_size", "gigaam-v3"}, {"gigaam_model", "gigaam-v3"}, {"parakeet_model", "nemo-parakeet-ctc"}}},
        {"whisper stays on a whisper id", {{"model_size", "base"}}, "whisper-cpp",
         {{"model_size", "base"}, {"whisper_model", "base"}}},
        {"non-string model counts as empty", {{"model_size", 5}}, "gigaam",
         {{"model_size", "gigaam-v3-int8"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json settings = c.before;
        sync_model_for_service(settings, c.service);
        EXPECT_EQ(settings, c.after);
    }
    // Settings that are not an object must come back unchanged, not be turned into one.
    Json not_object = Json::array();
    sync_model_for_service(not_object, "openai");
    EXPECT_EQ(not_object, Json::array());
}

TEST(ModelSync, LlmProviderSwitch) {
    Json settings = {{"llm_model", "gpt-4o"}, {"llm_base_url", "https://api"}};
    // Nothing is stored for "ollama" yet, so the old model and address are filed under "openai"
    // and not carried over.
    sync_llm_provider_settings(settings, "openai", "ollama");
    EXPECT_EQ(settings["llm_provider_config"]["openai"], (Json{{"model", "gpt-4o"}, {"base_url", "https://api"}}));
    EXPECT_EQ(settings["llm_model"], "");
    EXPECT_EQ(settings["llm_base_url"], "");

    settings["llm_model"] = "llama3";
    sync_llm_provider_settings(settings, "ollama", "openai");
    EXPECT_EQ(settings["llm_model"], "gpt-4o");
    EXPECT_EQ(settings["llm_provider_config"]["ollama"]["model"], "llama3");

    const Json before = settings;
    sync_llm_provider_settings(settings, "openai", "openai");
    EXPECT_EQ(settings, before);

    // A config of the wrong type is kept as it is, yet the live model is still cleared.
    Json broken = {{"llm_provider_config", "oops"}, {"llm_model", "m"}};
    sync_llm_provider_settings(broken, "a", "b");
    EXPECT_EQ(broken["llm_provider_config"], "oops");
    EXPECT_EQ(broken["llm_model"], "");
}

}  // namespace
}  // namespace brimvale::engine::settings

/*
 * Checks that unusable settings values are put back to their defaults in place, each with one
 * warning in the log. A table pairs an input with the repaired JSON and the exact messages, and a
 * single loop runs the repair on a copy while a log capture listens. Both results are compared, so
 * a silent repair fails too.
 */
#include "engine/settings/value_repair.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace brimvale::testing {
namespace {

using Json = nlohmann::json;
using engine::settings::repair_settings_values;

TEST(RepairSettingsValues, ReplacesUnknownEnumStringsAndNonBooleans) {
    struct Case {
        const char* what;
        Json input;
        Json expected;
        std::vector<std::string> warnings;
    };
    // The default goes in, not a conversion: 0 for auto_insert becomes true. An enum key holding a
    // number stays as it is without a warning, while a boolean key is reset even from null, and
    // absent keys are not added. JSON objects here keep their keys sorted, which would put
    // auto_insert first; the expected order of service, ort_accelerator, auto_insert shows that
    // the repair does not follow the input's order.
    const std::vector<Case> cases = {
        {"case matters", {{"service", "WHISPER-CPP"}}, {{"service", "whisper-cpp"}},
         {"settings: invalid value for 'service': \"WHISPER-CPP\", resetting to default (\"whisper-cpp\")"}},
        {"non-string enum value left alone", {{"ort_accelerator", 1}}, {{"ort_accelerator", 1}}, {}},
        {"string boolean", {{"auto_insert", "true"}}, {{"auto_insert", true}},
         {"settings: 'auto_insert' is not boolean, resetting to default (true)"}},
        {"null boolean", {{"voice_commands_enabled", nullptr}}, {{"voice_commands_enabled", false}},
         {"settings: 'voice_commands_enabled' is not boolean, resetting to default (false)"}},
        {"escapes in the quoted value", {{"llm_provider", "a\"b\\"}}, {{"llm_provider", "ollama"}},
         {"settings: invalid value for 'llm_provider': \"a\\\"b\\\\\", resetting to default (\"ollama\")"}},
        {"valid values untouched",
         {{"service", "remote-server"}, {"whisper_accelerator", "gpu"}, {"llm_custom_protocol", "anthropic"},
          {"llm_model_strategy", "loaded"}, {"updater_auto_check_enabled", false}},
         {{"service", "remote-server"}, {"whisper_accelerator", "gpu"}, {"llm_custom_protocol", "anthropic"},
          {"llm_model_strategy", "loaded"}, {"updater_auto_check_enabled", false}},
         {}},
        {"enumerations before booleans, table order",
         {{"auto_insert", 0}, {"ort_accelerator", "rocm"}, {"service", "x"}},
         {{"auto_insert", true}, {"ort_accelerator", "auto"}, {"service", "whisper-cpp"}},
         {"settings: invalid value for 'service': \"x\", resetting to default (\"whisper-cpp\")",
          "settings: invalid value for 'ort_accelerator': \"rocm\", resetting to default (\"auto\")",
          "settings: 'auto_insert' is not boolean, resetting to default (true)"}},
        {"none of the keys", {{"theme", "dark"}}, {{"theme", "dark"}}, {}},
        {"not an object", Json::array({"service"}), Json::array({"service"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made afresh for each case and before the repair runs, so the records hold this case's
        // warnings alone.
        LogCapture log;
        Json value = c.input;
        repair_settings_values(value);
        EXPECT_EQ(value, c.expected);
        const auto records = log.records();
        // Stops the test on a different count, since the loop below indexes the warnings by
        // record.
        ASSERT_EQ(records.size(), c.warnings.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, log::Level::Warn);
            EXPECT_EQ(records[i].target, "brimvale_lib::engine::settings");
            EXPECT_EQ(records[i].message, c.warnings[i]);
        }
    }
}

}  // namespace
}  // namespace brimvale::testing

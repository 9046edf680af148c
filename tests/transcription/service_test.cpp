// The recogniser a dictation uses, parsed from the `service` setting: the
// names the program knows, and a name it does not know, which keeps the text
// it was written with wherever the program shows it (the warnings, the
// history row) while it is recognised with Whisper.

#include "transcription/pipeline_fixture.hpp"

#include "engine/http/retry_clock.hpp"
#include "engine/residency/model_readiness.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/history_save/history_save.hpp"
#include "service/service.hpp"
#include "engine/transcription/recognition.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "startup/subsystem_wiring.hpp"
#include "support/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::transcription::test {
namespace {

using brimvale::testing::LogCapture;
using service::Service;

// The settings of now with `service` as written (nothing: the key absent).
SettingsSnapshot settings_with_service(const std::optional<std::string>& service) {
    nlohmann::json values = SettingsSnapshot::current().values();
    values.erase("service");
    if (service) values["service"] = *service;
    return SettingsSnapshot(std::move(values));
}

TEST(ServiceName, ParseNameAndKindOfEachText) {
    const struct {
        std::string text;
        Service service;
        bool local;
        bool cloud;
    } cases[] = {
        {"whisper-cpp", Service::WhisperCpp, true, false},
        {"parakeet", Service::Parakeet, true, false},
        {"gigaam", Service::GigaAM, true, false},
        {"openai", Service::OpenAI, false, true},
        {"yandex", Service::Yandex, false, true},
        {"remote-server", Service::RemoteServer, false, true},
        // An older version's name, rewritten by the settings migrations.
        {"faster-whisper", Service::Unknown, false, false},
        // The settings store the names in lower case, without blanks.
        {"OpenAI", Service::Unknown, false, false},
        {"parakeet ", Service::Unknown, false, false},
        {"whisper", Service::Unknown, false, false},
        {"", Service::Unknown, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const Service parsed = service::parse(c.text);
        EXPECT_EQ(parsed, c.service);
        EXPECT_EQ(service::is_local(parsed), c.local);
        EXPECT_EQ(service::is_cloud(parsed), c.cloud);
        // A known name comes back as written; Unknown has no name of its own.
        EXPECT_EQ(service::name(parsed), c.service == Service::Unknown ? "" : c.text);
    }
}

// What logs, events and history rows show: the name, or the setting's own
// text for one the program does not know; the default when the settings
// name none.
TEST(ServiceName, TextShownIsTheSettingAsWritten) {
    const struct {
        std::optional<std::string> setting;
        Service service;
        std::string shown;
    } cases[] = {
        {std::nullopt, Service::WhisperCpp, "whisper-cpp"},
        {"gigaam", Service::GigaAM, "gigaam"},
        {"remote-server", Service::RemoteServer, "remote-server"},
        {"faster-whisper", Service::Unknown, "faster-whisper"},
        {"", Service::Unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)"));
        const dictation_value::Dictation d{.config = settings_with_service(c.setting)};
        EXPECT_EQ(d.service(), c.service);
        EXPECT_EQ(d.service_text(), c.shown);
        EXPECT_EQ(service::shown_name(c.service, d.config), c.shown);
    }
}

// A name the program does not know goes from the cloud dispatch of the
// program to the local one, which warns with the name as written and
// answers with Whisper (here: no Whisper slot, so its "No model loaded").
TEST(ServiceName, UnknownNameIsRecognisedWithWhisperAfterAWarningThatNamesIt) {
    LogCapture logs;
    residency::ModelBackend models;  // no slots at all
    const Recognisers services =
        startup::wire_recognisers(models, std::make_shared<http::SystemRetryClock>());
    const SettingsSnapshot config = settings_with_service("faster-whisper");
    const auto result = services.transcribe_with_service(service::chosen_by(config),
                                                         std::make_shared<const std::vector<float>>(1600, 0.0f), config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), whisper::whisper_no_model_error().display());
    EXPECT_EQ(logs.count(log::Level::Warn, "dispatch::transcribe: unknown service 'faster-whisper', defaulting to whisper"),
              1u);
}

// The start's model check takes an unknown name for Whisper and says so.
TEST(ServiceName, StartWithAnUnknownNameChecksTheWhisperModelNamingIt) {
    LogCapture logs;
    brimvale::testing::SlotModelBackend models;
    models.put_in_slot(inference::EngineKind::Whisper, "base");
    const SettingsSnapshot config = settings_with_service("my-engine");
    EXPECT_TRUE(ensure_model_ready_for_recording(models, audio::recorder(), Service::Unknown, config));
    EXPECT_EQ(logs.count(log::Level::Warn, "is_service_model_loaded: unknown service 'my-engine', defaulting to whisper"),
              1u);
}

class ServiceHistoryTest : public PipelineFixture {};

// The history row keeps the text of the setting, known or not; an unknown
// name names the selected model, as a cloud service does.
TEST_F(ServiceHistoryTest, StoredRowNamesTheServiceAsWritten) {
    for (const std::string written : {"faster-whisper", "openai"}) {
        SCOPED_TRACE(written);
        set({{"model_size", "small"}, {"service", written}});
        const dictation_value::Dictation d{.config = SettingsSnapshot::current()};
        delivery::DeliveryOutcome delivered{delivery::DeliveryKind::Delivered};
        delivered.text = "said";
        const history_save::HistoryData data{
            "en", nlohmann::json::array(),
            history_save::recognising_model_id(brimvale::testing::loaded_model_backend(), d.service(), d.config)};
        ASSERT_EQ(history_save::save_history_entry({services_.history_db, services_.events}, d, data, std::nullopt,
                                                   delivered, 1.0f),
                  history_save::SaveResult::Stored);
        const auto rows = stored_rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().service, written);
        EXPECT_EQ(rows.back().model_id, "small");
    }
}

}  // namespace
}  // namespace brimvale::engine::transcription::test

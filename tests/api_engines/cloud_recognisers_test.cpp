#include "engine/custom_vocabulary.hpp"
#include "api_fixture.hpp"
#include "fake_service.hpp"

#include "engine/api_engines/cloud_recognisers.hpp"
#include "engine/api_engines/cloud_responses.hpp"
#include "engine/wav/wav_pcm16.hpp"
#include "errors/exception_text.hpp"
#include "json_limits.hpp"
#include "settings/settings_json.hpp"
#include "service/service_setting.hpp"
#include "startup/subsystem_wiring.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>

namespace brimvale::engine::api_engines {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::FakeService;
using ::testing::ElementsAre;

std::int16_t sample_at(const std::string& wav, std::size_t i) {
    std::int16_t v;
    std::memcpy(&v, wav.data() + wav::kWavHeaderBytes + 2 * i, 2);
    return v;
}

std::uint32_t u32_at(const std::string& wav, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + offset, 4);
    return v;
}

TEST(WavPcm16, HeaderAndSampleConversion) {
    const std::vector<float> samples = {1.0f, -1.5f, NAN, 1.5f, -1.0f, 0.5f, -0.00001f, 0.0f};
    const auto wav = wav::encode_wav_pcm16(samples);
    ASSERT_TRUE(wav.has_value());
    ASSERT_EQ(wav->size(), wav::kWavHeaderBytes + 2 * samples.size());
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(*wav, 4), 36 + 2 * samples.size());
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(*wav, 16), 16u);
    EXPECT_EQ(u32_at(*wav, 24), 16000u);
    EXPECT_EQ(u32_at(*wav, 28), 32000u);
    EXPECT_EQ(wav->substr(36, 4), "data");
    EXPECT_EQ(u32_at(*wav, 40), 2 * samples.size());
    const std::vector<std::int16_t> expected = {32767, -32767, 0, 32767, -32767, 16383, 0, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sample_at(*wav, i), expected[i]) << i;

    const auto empty = wav::encode_wav_pcm16({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), wav::kWavHeaderBytes);
    EXPECT_EQ(wav::strip_wav_header(*empty), *empty);
    EXPECT_EQ(wav::strip_wav_header(*wav).size(), 2 * samples.size());
}

TEST(CloudResponses, WhisperJsonFieldsAndLanguageNames) {
    struct Case {
        std::string body;
        std::string text;
        std::string language;
        std::size_t segments;
    };
    const std::vector<Case> cases = {
        {R"({"text":"hi","language":"english","segments":[{"a":1},{"b":2}]})", "hi", "en", 2},
        {R"({"text":"hi","language":"  Russian "})", "hi", "ru", 0},
        {R"({"text":"hi","language":"Klingon"})", "hi", "klingon", 0},
        {R"({"result":"only result"})", "only result", "fb", 0},
        {R"({"text":"x","language":null,"segments":null})", "x", "fb", 0},
        {R"({})", "", "fb", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = parse_remote_server_response(c.body, "fb");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->language, c.language);
        EXPECT_EQ(r->segments.size(), c.segments);
    }
}

// An answer the program cannot read is the service's error, coded `service`
// (the recording stays for a retry), in the program's own words: never an
// empty text, and never the JSON library's message.
TEST(CloudResponses, AnswersOfTheWrongShapeAreServiceErrorsInTheProgramsWords) {
    using Parser = AppResult<TranscriptionResult> (*)(std::string_view, std::string_view);
    struct Case {
        Parser parse;
        std::string body;
        std::string error;
    };
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    const std::vector<Case> cases = {
        {parse_remote_server_response, R"({"text": 5, "segments": "no", "language": ["x"]})",
         R"(Engine error: The server's answer is not a transcription ("text" is not a string))"},
        {parse_remote_server_response, R"({"text":5,"result":"ignored"})",
         R"(Engine error: The server's answer is not a transcription ("text" is not a string))"},
        {parse_remote_server_response, R"({"result":["a"]})",
         R"(Engine error: The server's answer is not a transcription ("result" is not a string))"},
        {parse_remote_server_response, R"({"text":"x","language":3})",
         R"(Engine error: The server's answer is not a transcription ("language" is not a string))"},
        {parse_remote_server_response, R"({"text":"x","segments":{}})",
         R"(Engine error: The server's answer is not a transcription ("segments" is not an array))"},
        {parse_remote_server_response, "[1,2]",
         "Engine error: The server's answer is not a transcription (not a JSON object)"},
        {parse_remote_server_response, R"({"text": "hel)",
         "Engine error: The server's answer is not valid JSON (line 1, column 14)"},
        {parse_remote_server_response, "{\n  \"text\": tru\n}",
         "Engine error: The server's answer is not valid JSON (line 2, column 14)"},
        {parse_remote_server_response, "", "Engine error: The server's answer is not valid JSON"},
        {parse_remote_server_response, deep, "Engine error: The server's answer is JSON nested deeper than 64 levels"},
        {parse_openai_response, "<html>", "Engine error: OpenAI's answer is not valid JSON (line 1, column 1)"},
        {parse_openai_response, R"({"text":null,"result":false})",
         R"(Engine error: OpenAI's answer is not a transcription ("result" is not a string))"},
        {parse_yandex_response, "nope", "Engine error: Yandex's answer is not valid JSON (line 1, column 2)"},
        {parse_yandex_response, R"(["not an object"])",
         "Engine error: Yandex's answer is not a transcription (not a JSON object)"},
        {parse_yandex_response, R"({"result": 5})",
         R"(Engine error: Yandex's answer is not a transcription ("result" is not a string))"},
    };
    brimvale::testing::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = c.parse(c.body, "fb");
        ASSERT_FALSE(r.has_value()) << r->text;
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(error_code_name(r.error().code()), "service");
    }
    // The parser's own words are in the log, for whoever reads it.
    EXPECT_FALSE(logs.containing("[json.exception.parse_error.101]").empty());
    const auto yandex = parse_yandex_response(R"({"other": 1})", "de");
    ASSERT_TRUE(yandex.has_value());
    EXPECT_EQ(yandex->text, "");
    EXPECT_EQ(yandex->language, "de");
}

class CloudRecognisers : public brimvale::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        use_origins(openai_.origin(), yandex_.origin());
    }
    static audio::SharedAudio audio(std::vector<float> samples) {
        return std::make_shared<const audio::PreparedAudio>(std::move(samples));
    }
    // Recognises with the settings of now, their `service` set to `service`;
    // the local dispatch records the text it would name the service by.
    AppResult<TranscriptionResult> recognise(const std::string& service, std::vector<float> samples = {0.1f, -0.1f}) {
        nlohmann::json values = SettingsSnapshot::current().values();
        values["service"] = service;
        const SettingsSnapshot config(std::move(values));
        const auto local = [this, &config](service::Service s, audio::SharedAudio) {
            local_calls_.push_back(service::shown_name(s, config));
            return AppResult<TranscriptionResult>(TranscriptionResult{"local", {}, "en"});
        };
        return transcribe_with_service(*clock_, service::chosen_by(config), audio(std::move(samples)), local, {},
                                       config);
    }
    FakeService remote_;
    FakeService openai_;
    FakeService yandex_{"127.0.0.2"};
    std::vector<std::string> local_calls_;
};

TEST_F(CloudRecognisers, LocalNamesGoToTheLocalDispatchUnchanged) {
    for (const std::string name : {"whisper-cpp", "parakeet", "gigaam", "OpenAI", "other"}) {
        EXPECT_EQ(recognise(name)->text, "local");
    }
    EXPECT_THAT(local_calls_, ElementsAre("whisper-cpp", "parakeet", "gigaam", "OpenAI", "other"));
}

TEST_F(CloudRecognisers, RemoteServerPostsOneFormWithTheUploadAndBlankPrompt) {
    remote_.answer("POST", "/x/transcribe", 200, R"({"text":"hello","language":"english","segments":[{"t":1}]})");
    set({{"remote_server_url", remote_.origin() + "/x///"},
         {"transcribe_language", "AUTO"},
         {"model_size", ""},
         {"custom_words", " "}});
    const auto result = recognise("remote-server", {1.0f, -1.5f, NAN});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "hello");
    EXPECT_EQ(result->language, "en");
    EXPECT_EQ(result->segments, nlohmann::json::parse(R"([{"t":1}])"));

    const auto requests = remote_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/x/transcribe");
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_THAT(r.part_names(), ElementsAre("file", "prompt"));
    EXPECT_EQ(r.parts[0].filename, "audio.wav");
    EXPECT_EQ(r.parts[0].content_type, "audio/wav");
    ASSERT_EQ(r.parts[0].content.size(), wav::kWavHeaderBytes + 2 * 3);
    EXPECT_EQ(sample_at(r.parts[0].content, 0), 32767);
    EXPECT_EQ(sample_at(r.parts[0].content, 1), -32767);
    EXPECT_EQ(sample_at(r.parts[0].content, 2), 0);
    EXPECT_EQ(r.parts[1].content, " ");
    EXPECT_EQ(log_.count(log::Level::Info, fmt::format("Remote server transcription: 3 samples, url={}, timeout=120s",
                                                       remote_.origin())),
              1u);
    EXPECT_EQ(log_.count(log::Level::Info, "Remote server transcription complete: 5 chars"), 1u);
}

TEST_F(CloudRecognisers, RemoteServerSendsLanguageModelAndTokenToLoopback) {
    remote_.answer("POST", "/transcribe", 200, R"({"result":"ok"})");
    set({{"remote_server_url", remote_.origin()},
         {"remote_server_api_key", "tok-remote-5150"},
         {"disable_ssl_remote_server", true},
         {"transcribe_language", "de"},
         {"model_size", "large-v3"}});
    const auto result = recognise("remote-server");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->language, "de");
    const auto r = remote_.requests().at(0);
    EXPECT_THAT(r.part_names(), ElementsAre("file", "language", "model"));
    EXPECT_EQ(r.part("language")->content, "de");
    EXPECT_EQ(r.part("model")->content, "large-v3");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-remote-5150");
    EXPECT_EQ(log_.count(log::Level::Warn, "SSL verification disabled for API request"), 1u);
    expect_not_logged("tok-remote-5150");
}

// The token is withheld from a LAN host over plain http or without
// certificate checks. The call is cancelled before it starts, so nothing
// leaves the machine; the decision shows in the log.
TEST_F(CloudRecognisers, RemoteServerTokenIsWithheldFromANonLoopbackHost) {
    struct Case {
        bool skip_checks;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {false, "Not sending Authorization header: cleartext HTTP to non-loopback host (http://192.0.2.1:1) — the "
                "bearer token would be exposed in transit."},
        {true, "Not sending Authorization header: SSL verification is disabled for a non-loopback remote server — "
               "the bearer token would be exposed over an unverified connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip_checks);
        set({{"remote_server_url", "http://user:pw@192.0.2.1:1/asr"},
             {"remote_server_api_key", "tok-lan-4242"},
             {"remote_server_timeout", 0},
             {"disable_ssl_remote_server", c.skip_checks}});
        // A stop request before the start: nothing leaves the machine.
        std::stop_source stopped;
        stopped.request_stop();
        const auto result = transcribe_with_service(*clock_, service::Service::RemoteServer, audio({0.0f}), {}, stopped.get_token(),
                                                    SettingsSnapshot::current());
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error().display(), ::testing::StartsWith("Engine error: Remote server request failed: "));
        EXPECT_EQ(log_.count(log::Level::Warn, c.warning), 1u);
    }
    EXPECT_EQ(log_.containing("url=http://192.0.2.1:1, timeout=0s").size(), 2u);
    expect_not_logged("tok-lan-4242");
    expect_not_logged("pw@");
}

TEST_F(CloudRecognisers, RemoteServerErrors) {
    EXPECT_EQ(recognise("remote-server").error().display(),
              "Engine error: Remote server URL is not configured. Set it in Settings.");
    set({{"remote_server_url", "http://169.254.169.254/"}});
    EXPECT_EQ(recognise("remote-server").error().display(),
              "Command error: Refusing server address '169.254.169.254': cloud-metadata and unspecified addresses "
              "are not allowed.");
    remote_.answer("POST", "/big/transcribe", 200, std::string(http::kMaxResponseBytes + 1, ' '), "text/plain");
    remote_.answer("POST", "/fine/transcribe", 200, std::string(http::kMaxResponseBytes - 2, ' ') + "{}", "text/plain");
    remote_.answer("POST", "/bad/transcribe", 418, "teapot");
    set({{"remote_server_url", remote_.origin() + "/big"}});
    EXPECT_EQ(recognise("remote-server").error().display(),
              "Engine error: Remote server response too large (10485761 bytes, limit 10485760)");
    set({{"remote_server_url", remote_.origin() + "/fine"}});
    EXPECT_TRUE(recognise("remote-server").has_value());
    set({{"remote_server_url", remote_.origin() + "/bad"}});
    EXPECT_EQ(recognise("remote-server").error().display(), "Engine error: Remote server error (HTTP 418): teapot");
}

// What a failed request says to the user comes from its code: the
// service's failures are the service's, an unreachable server the network's.
TEST_F(CloudRecognisers, RemoteServerFailuresCarryTheCodeOfTheirCause) {
    remote_.answer("POST", "/down/transcribe", 500, "down", "text/plain");
    remote_.answer("POST", "/garbled/transcribe", 200, "not json", "text/plain");
    remote_.answer("POST", "/wrong-types/transcribe", 200, R"({"text": 5, "segments": "no", "language": ["x"]})");
    remote_.answer("POST", "/big/transcribe", 200, std::string(http::kMaxResponseBytes + 1, ' '), "text/plain");
    remote_.on("POST", "/moved/transcribe", [](const brimvale::testing::RecordedRequest&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    });
    struct Case {
        std::string url;
        ErrorCode code;
    };
    const Case cases[] = {
        {remote_.origin() + "/down", ErrorCode::Service},
        {remote_.origin() + "/garbled", ErrorCode::Service},
        {remote_.origin() + "/wrong-types", ErrorCode::Service},
        {remote_.origin() + "/big", ErrorCode::Service},
        {remote_.origin() + "/moved", ErrorCode::Service},
        {"http://127.0.0.1:1", ErrorCode::Network},  // nothing listens there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        set({{"remote_server_url", c.url}});
        const auto result = recognise("remote-server");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(error_code_name(result.error().code()), error_code_name(c.code)) << result.error().display();
    }
}

// A server that quotes the token it refused, or any other stored key, never
// gets it shown or logged.
TEST_F(CloudRecognisers, AKeyEchoedByTheServerIsMasked) {
    remote_.answer("POST", "/transcribe", 403, "forbidden for token tok-remote-echo-77 (openai sk-stored-openai-99)",
                   "text/plain");
    set({{"remote_server_url", remote_.origin()},
         {"remote_server_api_key", "tok-remote-echo-77"},
         {"openai_api_key", "sk-stored-openai-99"}});
    const auto result = recognise("remote-server");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Engine error: Remote server error (HTTP 403): forbidden for token [redacted] (openai [redacted])");
    EXPECT_EQ(remote_.requests().at(0).header("Authorization"), "Bearer tok-remote-echo-77");
    expect_not_logged("tok-remote-echo-77");
    expect_not_logged("sk-stored-openai-99");
}

TEST_F(CloudRecognisers, OpenAiHonoursRetryAfterThenSucceeds) {
    openai_.on("POST", "/v1/audio/transcriptions",
               [n = std::make_shared<int>(0)](const brimvale::testing::RecordedRequest&, httplib::Response& res) {
                   if ((*n)++ == 0) {
                       res.status = 503;
                       res.set_header("Retry-After", "+7");
                       return;
                   }
                   res.set_content(R"({"text":"Привет","language":"russian"})", "application/json");
               });
    set({{"openai_api_key", "sk-test-openai-1234"}, {"transcribe_language", "auto"}});
    const auto result = recognise("openai");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "Привет");
    EXPECT_EQ(result->language, "ru");
    ASSERT_EQ(openai_.requests().size(), 2u);
    EXPECT_THAT(clock_->sleeps(), ElementsAre(7s));
    EXPECT_EQ(log_.count(log::Level::Warn, "OpenAI returned 503, will retry in 7s"), 1u);
    EXPECT_EQ(log_.count(log::Level::Info, "OpenAI retry attempt 2/3 after 7s"), 1u);
    EXPECT_EQ(log_.count(log::Level::Info, "OpenAI transcription complete: 6 chars, language=ru"), 1u);
    for (const auto& r : openai_.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer sk-test-openai-1234");
        EXPECT_THAT(r.part_names(), ElementsAre("file", "model", "response_format"));
        EXPECT_EQ(r.part("model")->content, "whisper-1");
        EXPECT_EQ(r.part("response_format")->content, "verbose_json");
    }
    expect_not_logged("sk-test-openai-1234");
}

// The pipeline's dispatch, as the start-up wiring builds it, waits between
// the attempts of a cloud request on the retry clock it was wired with.
TEST_F(CloudRecognisers, TheWiredDispatchRetriesOnTheClockItWasWiredWith) {
    openai_.on("POST", "/v1/audio/transcriptions",
               [n = std::make_shared<int>(0)](const brimvale::testing::RecordedRequest&, httplib::Response& res) {
                   if ((*n)++ == 0) {
                       res.status = 503;
                       res.set_header("Retry-After", "3");
                       return;
                   }
                   res.set_content(R"({"text":"hello","language":"english"})", "application/json");
               });
    set({{"openai_api_key", "sk-test-openai-1234"}});
    auto wired = std::make_shared<brimvale::testing::RecordingRetryClock>();
    residency::ModelBackend models;
    const transcription::Recognisers services = startup::wire_recognisers(models, wired);
    const auto result =
        services.transcribe_with_service(service::Service::OpenAI, audio({0.1f, -0.1f}), SettingsSnapshot::current());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->text, "hello");
    EXPECT_THAT(wired->sleeps(), ElementsAre(3s));
}

TEST_F(CloudRecognisers, OpenAiNotImplementedIsNotRetried) {
    openai_.answer("POST", "/v1/audio/transcriptions", 501, R"({"error":"nope"})");
    set({{"openai_api_key", "sk-test-openai-1234"},
         {"openai_model", "gpt-4o-transcribe"},
         {"transcribe_language", "fr"},
         {"custom_words", "Brimvale"}});
    EXPECT_EQ(recognise("openai").error().display(), R"(Engine error: OpenAI API error (HTTP 501): {"error":"nope"})");
    const auto requests = openai_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].part_names(), ElementsAre("file", "model", "response_format", "language", "prompt"));
    EXPECT_EQ(requests[0].part("response_format")->content, "json");
    EXPECT_TRUE(clock_->sleeps().empty());
    expect_not_logged("sk-test-openai-1234");
}

// A pasted megabyte of custom words: each cloud recogniser's prompt is the
// bounded vocabulary, the same every use of it gets.
TEST_F(CloudRecognisers, ThePromptIsTheBoundedCustomWords) {
    std::string huge;
    for (int i = 0; huge.size() < 1024 * 1024; ++i) huge += "Word" + std::to_string(i) + ",";
    const std::string bounded(engine::custom_vocabulary::bound_custom_words(huge));
    ASSERT_LE(bounded.size(), engine::custom_vocabulary::kMaxCustomWordsBytes);
    remote_.answer("POST", "/transcribe", 200, R"({"text":"hello","language":"english"})");
    openai_.answer("POST", "/v1/audio/transcriptions", 200, R"({"text":"hello","language":"english"})");
    set({{"remote_server_url", remote_.origin()}, {"openai_api_key", "sk-test-openai-1234"}, {"custom_words", huge}});
    for (auto [service, fake] : {std::pair{"remote-server", &remote_}, std::pair{"openai", &openai_}}) {
        SCOPED_TRACE(service);
        const auto result = recognise(service);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        const auto requests = fake->requests();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_NE(requests[0].part("prompt"), nullptr);
        EXPECT_EQ(requests[0].part("prompt")->content, bounded);
    }
}

TEST_F(CloudRecognisers, MissingKeysAreApiAuthErrors) {
    EXPECT_EQ(recognise("openai").error().display(), "API auth error: OpenAI API key is not configured. Set it in Settings.");
    EXPECT_EQ(recognise("yandex").error().display(), "API auth error: Yandex API key is not configured. Set it in Settings.");
    EXPECT_TRUE(openai_.requests().empty());
    EXPECT_TRUE(yandex_.requests().empty());
}

TEST_F(CloudRecognisers, YandexPostsRawPcmWithTheResolvedLanguage) {
    yandex_.answer("POST", "/speech/v1/stt:recognize", 200, R"({"result":"Hallo"})");
    struct Case {
        std::string transcribe_language;
        std::string language;
        std::string lang_code;
        std::string result_language;
    };
    const std::vector<Case> cases = {
        {"de", "en", "ru-RU", "de"},
        {"en", "ru", "en-US", "en"},
        {"EN", "ru", "ru-RU", "EN"},
        {"Auto", "en", "en-US", "en"},
        {"", "uk", "ru-RU", "uk"},
    };
    set({{"yandex_api_key", "yk-secret-777"}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.transcribe_language);
        set({{"transcribe_language", c.transcribe_language}, {"language", c.language}});
        const auto result = recognise("yandex", {0.5f, -0.5f, 0.25f});
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->text, "Hallo");
        EXPECT_EQ(result->language, c.result_language);
        EXPECT_TRUE(result->segments.empty());
        const auto r = yandex_.requests().at(i);
        EXPECT_EQ(r.query_value("lang"), c.lang_code);
        EXPECT_EQ(r.query_value("format"), "lpcm");
        EXPECT_EQ(r.query_value("sampleRateHertz"), "16000");
        EXPECT_EQ(r.header("Authorization"), "Api-Key yk-secret-777");
        EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
        ASSERT_EQ(r.body.size(), 6u);
        EXPECT_NE(r.body.substr(0, 4), "RIFF");
    }
    expect_not_logged("yk-secret-777");
}

// No library's own text reaches the user: every recogniser over hostile
// answers, and the readers every other JSON intake and boundary goes through.
TEST_F(CloudRecognisers, NoLibraryTextReachesAnyErrorOverHostileAnswers) {
    const std::vector<std::string> hostile = {
        R"({"text": "hel)", "OK", "\xff\xfe{", R"({"text":"a"} trailing)", R"({"text": "\ud800"})",
        R"({"text": 1e999})", std::string(100, '['), "",
    };
    const std::vector<std::string> library_words = {"[json.exception", "std::", "bad_alloc", "what():",
                                                    "basic_string", "_M_", "parse_error", "type_error"};
    const auto expect_own_words = [&](const std::string& shown) {
        for (const auto& word : library_words) EXPECT_EQ(shown.find(word), std::string::npos) << shown;
    };
    set({{"openai_api_key", "sk-test-openai-1234"}, {"yandex_api_key", "yk-secret-777"}});
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i]);
        const std::string path = "/h" + std::to_string(i);
        remote_.answer("POST", path + "/transcribe", 200, hostile[i]);
        openai_.answer("POST", "/v1/audio/transcriptions", 200, hostile[i]);
        yandex_.answer("POST", std::string(kYandexRecognizePath), 200, hostile[i]);
        set({{"remote_server_url", remote_.origin() + path}});
        for (const std::string service : {"remote-server", "openai", "yandex"}) {
            SCOPED_TRACE(service);
            const auto result = recognise(service);
            ASSERT_FALSE(result.has_value()) << result->text;
            EXPECT_EQ(error_code_name(result.error().code()), "service");
            expect_own_words(result.error().display());
        }
    }
    // The shared readers: settings files, any JSON text, a value written out,
    // and an exception caught where a task or command ends.
    for (const auto& text : hostile) {
        const auto settings = settings_json::parse(text);
        ASSERT_FALSE(settings.has_value()) << text;
        expect_own_words(settings.error());
        const auto any = parse_json_text(text, "test");
        ASSERT_FALSE(any.has_value()) << text;
        expect_own_words(any.error());
    }
    expect_own_words(settings_json::serialize(nlohmann::json("\xff")).error());
    EXPECT_EQ(settings_json::serialize(nlohmann::json("\xff")).error(), "text that is not valid UTF-8");
    const std::vector<std::pair<std::exception_ptr, std::string>> thrown = {
        {std::make_exception_ptr(std::bad_alloc()), "out of memory"},
        {std::make_exception_ptr(std::out_of_range("vector::_M_range_check: __n (which is 5)")),
         "an unexpected internal error"},
        {std::make_exception_ptr(std::runtime_error("locale::facet::_S_create_c_locale name not valid")),
         "an unexpected internal error"},
        {std::make_exception_ptr(std::runtime_error("decoder crashed")), "decoder crashed"},
        {[] {
             try {
                 static_cast<void>(nlohmann::json("x").get<int>());
                 return std::exception_ptr();
             } catch (...) {
                 return std::current_exception();
             }
         }(),
         "a value of the wrong type"},
    };
    for (const auto& [error, words] : thrown) {
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            EXPECT_EQ(exception_text(e, "test"), words);
        }
    }
}

}  // namespace
}  // namespace brimvale::engine::api_engines

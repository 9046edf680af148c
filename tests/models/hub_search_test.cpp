// The model hub search against the stand-in hub: the request it sends, how
// hits become result objects, and the answers to failing hubs.
#include "engine/models/hub_client.hpp"
#include "engine/model_commands/model_commands.hpp"
#include "models/download_test_fixture.hpp"
#include "support/model_fakes.hpp"

namespace brimvale::testing {
namespace {

namespace models = engine::models;
namespace model_commands = engine::model_commands;

// Tests in this fixture usually give hub_ an answer through hub_answers, run the search_models
// command, then compare its JSON with the expected rows and read the requests the hub saw with
// sent_targets. The hub, the command table and the way to run a command are inherited from
// ModelDownloadTest.
class HubSearchTest : public ModelDownloadTest {
protected:
    void SetUp() override {
        ModelDownloadTest::SetUp();
        model_commands::register_model_commands(handlers_, neutral_model_backend());
    }

    // A string is served byte for byte and other JSON is dumped first, so "<html>" reaches the
    // client as broken JSON rather than as a valid quoted string. A later call replaces the
    // earlier answer for the same path.
    void hub_answers(const Json& body, int status = 0) {
        ServedFile file;
        file.body = body.is_string() ? body.get<std::string>() : body.dump();
        file.status = status;
        hub_.serve("/api/models", file);
    }

    std::vector<std::string> sent_targets() const {
        std::vector<std::string> out;
        for (const auto& r : hub_.requests_for("/api/models")) out.push_back(r.target);
        return out;
    }

    // For searches that must succeed. A failure is recorded but does not stop the test, which goes
    // on with a null Json; tests that expect an error run the command directly instead.
    Json search(const Json& params) {
        auto answer = run_engine_command("search_models", params);
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or(Json());
    }
};

TEST(UrlEncodeQuery, KeepsUnreservedBytesAndEscapesTheRest) {
    // A space turns into "+", so a literal "+" has to become "%2B" or the two could not be told
    // apart: "a/b&c=d+e" gives "a%2Fb%26c%3Dd%2Be".
    const std::pair<std::string, std::string> cases[] = {
        {"whisper ", "whisper+"},
        {"aZ09-._~", "aZ09-._~"},
        {"a/b&c=d+e", "a%2Fb%26c%3Dd%2Be"},
        {"\xC3\xA9", "%C3%A9"},  // one escape per UTF-8 byte, upper-case digits
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(models::url_encode_query(text), encoded) << text;
}

TEST_F(HubSearchTest, SendsTheQueryKeysInOrderAndClassifiesHits) {
    // Besides the well-formed first hit, the entries carry a negative and a fractional count, a
    // modelId that is not text, and a bare number in place of an object. None of them may drop a
    // row or fail the search.
    hub_answers(Json::array({
        Json{{"modelId", "org/model-x"}, {"downloads", 12}, {"likes", 3}, {"tags", {"asr", 5, "ru"}},
             {"lastModified", "2024-01-01T00:00:00.000Z"}},
        Json{{"id", "Systran/Faster-Whisper-Small"}, {"author", "Systran"}, {"downloads", -4}},
        Json{{"id", "someone/whisper-CT2-int8"}},
        Json{{"id", "ggerganov/whisper.cpp"}, {"likes", 1.5}},
        Json{{"modelId", 42}, {"id", "text/id"}},
        7,
    }));

    const Json answer = search({{"query", "whisper"}});
    // The "+" after "whisper" is the space that joins the query to the filter type; it stays even
    // when no filter type is given.
    EXPECT_EQ(sent_targets(),
              std::vector<std::string>{"/api/models?search=whisper+&sort=downloads&direction=-1&limit=15&full=true"});
    // Stops the test on a wrong count, because the indexing below would otherwise read past the
    // end of the array.
    ASSERT_EQ(answer["models"].size(), 6u);
    // The name and author come from the two sides of the slash in "org/model-x", since this hit
    // has no author of its own. The tag 5 is dropped because it is not text, which leaves "asr"
    // and "ru".
    EXPECT_EQ(answer["models"][0], (Json{{"model_id", "org/model-x"},
                                         {"name", "model-x"},
                                         {"author", "org"},
                                         {"downloads", 12},
                                         {"likes", 3},
                                         {"tags", {"asr", "ru"}},
                                         {"size_str", "Unknown"},
                                         {"size_bytes", 0},
                                         {"language", "Multi"},
                                         {"format_type", "Unknown"},
                                         {"description", ""},
                                         {"license_name", "Unknown"},
                                         {"last_modified", "2024-01-01T00:00:00.000Z"}}));
    // Hit 4 has the usable id "text/id", yet its model_id is empty: a modelId that is present but
    // not text does not fall back to id. The CT2 hits show that letter case in the id does not
    // matter.
    const struct {
        std::size_t index;
        const char* model_id;
        const char* author;
        const char* format;
    } expected[] = {
        {1, "Systran/Faster-Whisper-Small", "Systran", "CT2"},
        {2, "someone/whisper-CT2-int8", "someone", "CT2"},
        {3, "ggerganov/whisper.cpp", "ggerganov", "Unknown"},
        {4, "", "", "Unknown"},
        {5, "", "", "Unknown"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        const Json& hit = answer["models"][e.index];
        EXPECT_EQ(hit["model_id"], e.model_id);
        EXPECT_EQ(hit["author"], e.author);
        EXPECT_EQ(hit["format_type"], e.format);
        // Zero stands for a missing count as well as for one that is no whole non-negative number,
        // such as -4 downloads or 1.5 likes.
        EXPECT_EQ(hit["downloads"], 0);
        EXPECT_EQ(hit["likes"], 0);
    }
}

TEST_F(HubSearchTest, FilterLimitAndFilterTypeShapeTheRequest) {
    hub_answers(Json::array({Json{{"id", "Systran/faster-whisper-base"}}}));
    const struct {
        Json params;
        std::string target;
    } cases[] = {
        {{{"query", "whisper"}, {"filter", "ggml!"}},
         "/api/models?search=whisper+&sort=downloads&direction=-1&limit=15&full=true&filter=ggml"},
        {{{"query", "ru"}, {"filter_type", "gguf q8"}, {"limit", 3}},
         "/api/models?search=ru+gguf+q8&sort=downloads&direction=-1&limit=3&full=true"},
        {{{"query", "\xC3\xA9"}}, "/api/models?search=%C3%A9+&sort=downloads&direction=-1&limit=15&full=true"},
        {{{"query", "ab"}, {"limit", nullptr}, {"filter", "\xC3\xA9-_"}},
         "/api/models?search=ab+&sort=downloads&direction=-1&limit=15&full=true"},
    };
    for (const auto& c : cases) search(c.params);
    // The hub keeps requests in arrival order, so the target at index i belongs to case i.
    const auto targets = sent_targets();
    ASSERT_EQ(targets.size(), std::size(cases));
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(targets[i], cases[i].target);
    // A limit that is no count is refused before anything is sent.
    for (const Json& bad : {Json(-2), Json(2.5)}) {
        const auto refused = run_engine_command("search_models", {{"query", "x"}, {"limit", bad}});
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_EQ(refused.error(), "Command error: invalid argument 'limit' of command 'search_models': expected a "
                                   "non-negative integer");
    }
    EXPECT_EQ(sent_targets().size(), std::size(cases));

    // The ggml filter marks every hit GGML, a faster-whisper one included.
    const Json filtered = search({{"query", "whisper"}, {"filter", "GGML"}});
    EXPECT_EQ(filtered["models"][0]["format_type"], "GGML");
}

// Length is counted in bytes: "w" is too short, while a single accented letter of two bytes is
// searched for in the test above. A missing query is treated like one that is too short.
TEST_F(HubSearchTest, AOneByteQueryAnswersEmptyWithoutARequest) {
    EXPECT_EQ(search({{"query", "w"}}), (Json{{"models", Json::array()}}));
    EXPECT_EQ(search(Json::object()), (Json{{"models", Json::array()}}));
    EXPECT_TRUE(sent_targets().empty());
}

// Two kinds of failure are kept apart. An HTTP error status still gives a successful command, with
// an error text beside an empty list; a body that cannot be read as a listing makes the command
// itself fail.
TEST_F(HubSearchTest, FailingHubsAnswerAsSpecified) {
    hub_answers("busy", 503);
    EXPECT_EQ(search({{"query", "whisper"}}),
              (Json{{"error", "API returned 503 Service Unavailable"}, {"models", Json::array()}}));

    const struct {
        const char* label;
        // The first body is valid JSON, but an object where an array is expected, and that counts
        // as a parse failure too.
        std::string body;
    } unreadable[] = {{"an object", R"({"models": []})"}, {"not JSON", "<html>"}};
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.label);
        hub_answers(c.body);
        auto answer = run_engine_command("search_models", {{"query", "whisper"}});
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Engine error: Failed to parse HuggingFace response: ")) << answer.error();
    }
}

TEST_F(HubSearchTest, TheSearchClientNeverSkipsCertificateChecks) {
    // A hub whose certificate is not trusted: the request fails instead of
    // going ahead: the client trusts only the configured store.
    auto endpoints = dl::download_endpoints();
    endpoints.ca_file.reset();
    dl::set_download_endpoints_for_testing(endpoints);
    // A valid empty listing is ready, so a request that got through would succeed and the failure
    // below can only come from the connection.
    hub_answers(Json::array());

    auto answer = run_engine_command("search_models", {{"query", "whisper"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Engine error: HuggingFace API request failed: ")) << answer.error();
    // The TLS handshake comes before the HTTP request, so a refused certificate leaves the hub
    // with nothing recorded.
    EXPECT_TRUE(sent_targets().empty());
}

}  // namespace
}  // namespace brimvale::testing

// The local LLM's model files and the model hub's GGUF search, file list and
// download, through the engine commands against the stand-in hub: the
// requests sent, the answers built from the hub's listings, the download
// events, the folder listing and deletion.
#include "engine/api_engines/llm/hub_gguf.hpp"
#include "engine/models/local_llm_catalog.hpp"
#include "engine/api_engines/llm/local_llm_commands.hpp"
#include "engine/api_engines/llm/local_llm_engine.hpp"
#include "engine/models/download/download_slot.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/format_size.hpp"
#include "engine/settings/settings_schema.hpp"
#include "models/download_test_fixture.hpp"

#include <gmock/gmock.h>

namespace brimvale::testing {
namespace {

namespace llm = engine::api_engines::llm;

const std::string kTinyRepoPath = "/org/tiny-gguf/resolve/main/";

// Adds the local LLM and hub GGUF commands to the download fixture. Tests script the hub with
// hub_lists or hub_.serve, run commands through ok, failure or start_and_wait, and then check
// requests, events and the files under llm_dir_.
class LocalLlmModelsTest : public ModelDownloadTest {
protected:
    void SetUp() override {
        ModelDownloadTest::SetUp();
        // The commands get the fixture's own local_llm_, so a test can load a model directly and
        // then see whether a command unloaded it.
        llm::register_local_llm_commands(handlers_, local_llm_);
        llm::register_hub_gguf_commands(handlers_);
        // Built from the inherited ggml_, so it has to follow the base set-up.
        llm_dir_ = ggml_ / "llm";
    }

    // The local model the commands list and unload, the test's own.
    engine::llm_step::LlmCancel llm_cancel_;
    // Initialised from llm_cancel_, so it must stay declared after it: members are constructed in
    // order of declaration and destroyed in reverse.
    llm::LocalLlm local_llm_{llm_cancel_};

    // Text is served unchanged, which lets a test send cut-off JSON such as "[1,"; other values
    // are dumped to JSON.
    void hub_lists(const std::string& path, const Json& body, int status = 0) {
        ServedFile file;
        file.body = body.is_string() ? body.get<std::string>() : body.dump();
        file.status = status;
        hub_.serve(path, file);
    }

    // Targets include the query string and keep arrival order, so back() is the newest request for
    // that path.
    std::vector<std::string> targets_for(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : hub_.requests_for(path)) out.push_back(r.target);
        return out;
    }

    Json ok(const std::string& command, const Json& params) {
        auto answer = run_engine_command(command, params);
        EXPECT_TRUE(answer) << command << ": " << answer.error();
        return answer.value_or(Json());
    }
    // Returns an empty string if the command unexpectedly succeeds, so a comparison with the
    // expected message fails as well.
    std::string failure(const std::string& command, const Json& params) {
        auto answer = run_engine_command(command, params);
        EXPECT_FALSE(answer) << command << " " << params << " answered " << answer.value_or(Json());
        return answer ? std::string() : answer.error();
    }

    // The found-file and catalogue rows of the listing, by id.
    Json catalogue_row(const std::string& id) {
        const Json listing = ok("list_local_llm_catalog", Json::object());
        for (const auto& row : listing["models"])
            if (row["id"] == id) return row;
        return nullptr;
    }

    fs::path llm_dir_;
};

TEST(HubGgufNames, QuantLabelsSplitPartsAndSizes) {
    // A recognised quantisation label is answered in upper case, so "q4_k_m" becomes "Q4_K_M".
    // Without one the name itself is the label, less its extension: "phi-3-mini.gguf" gives
    // "phi-3-mini", as a lone "3" is not enough.
    const std::pair<const char*, const char*> gguf[] = {
        {"Q4_K_M.gguf", "Q4_K_M"},
        {"model.F16.GGUF", "F16"},
        {"Qwen2.5-1.5B-Instruct-q4_k_m.gguf", "Q4_K_M"},
        {"x-IQ3_XXS.gguf", "IQ3_XXS"},
        {"a.bf16.gguf", "BF16"},
        {"phi-3-mini.gguf", "phi-3-mini"},
        {"Qwen-model.gguf", "Qwen-model"},  // "Qwen" has no digit
        {"Model.Gguf", "Model.Gguf"},       // mixed-case extension stays
    };
    for (const auto& [path, quant] : gguf) EXPECT_EQ(llm::gguf_quant_label(path), quant) << path;
    EXPECT_EQ(llm::bin_model_label("ggml-base.bin"), "base");
    // The extension is recognised in upper case too, but the "ggml-" prefix only in lower case, so
    // "GGML-X.BIN" keeps its prefix.
    EXPECT_EQ(llm::bin_model_label("GGML-X.BIN"), "GGML-X");
    EXPECT_EQ(llm::bin_model_label("ggml-.bin"), "");

    // A split part needs a hyphen, a number, "-of-" and another number. "m1-of-2" fails because no
    // hyphen stands before the 1. "part-of-3-1-of-2" passes although its first "-of-" does not
    // fit, so a search that gave up there would be wrong.
    const std::pair<const char*, bool> split[] = {
        {"Model-Q8_0-00001-of-00002.gguf", true}, {"m-1-of-2.gguf", true},   {"m-of-2.gguf", false},
        {"m1-of-2.gguf", false},                  {"m-1-of-x.gguf", false}, {"m-1-of-", false},
        {"-1-of-2.gguf", true},                   {"part-of-3-1-of-2.gguf", true},
    };
    for (const auto& [path, is_part] : split) EXPECT_EQ(llm::is_split_model_part(path), is_part) << path;

    // Units step by 1000, not 1024, and a zero fraction is left out: 1000 is "1 KB", while
    // 2,500,000 is "2.5 MB".
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"}, {999, "999 B"}, {1000, "1 KB"}, {1'500'000'000, "1.5 GB"}, {2'500'000, "2.5 MB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(engine::models::format_size(bytes), text) << bytes;
}

TEST_F(LocalLlmModelsTest, SearchSendsTheEncodedQueryAndBuildsResults) {
    // The hits differ mainly in their licence tags: a filled one, an empty one ahead of a filled
    // one, a misspelt one, and an entry that is not an object at all.
    hub_lists("/api/models",
              Json::array({Json{{"id", "org/tiny-gguf"}, {"downloads", 9}, {"tags", {"gguf", "license:mit"}}},
                           Json{{"modelId", "x/y"}, {"tags", {"license:", "license:apache-2.0"}}},
                           Json{{"id", "z/w"}, {"tags", {"licence:x"}}}, 5}));
    const struct {
        Json params;
        std::string target;
    } cases[] = {
        {{{"query", "\xC3\xA9"}, {"limit", 100}},
         "/api/models?search=%C3%A9&filter=gguf&sort=downloads&direction=-1&limit=50"},
        {{{"query", "  q4 k "}}, "/api/models?search=q4+k&filter=gguf&sort=downloads&direction=-1&limit=20"},
        {{{"query", "qwen"}, {"sort", "Likes"}}, "/api/models?search=qwen&filter=gguf&sort=downloads&direction=-1&limit=20"},
        {{{"query", "qwen"}, {"sort", "lastModified"}},
         "/api/models?search=qwen&filter=gguf&sort=lastModified&direction=-1&limit=20"},
        {{{"query", "qwen"}, {"limit", 7}, {"sort", "likes"}},
         "/api/models?search=qwen&filter=gguf&sort=likes&direction=-1&limit=7"},
    };
    // Holds the answer of the last case after the loop. The hub serves the same listing
    // throughout, so any of the cases would do for the row checks below.
    Json answer;
    for (const auto& c : cases) {
        answer = ok("search_hf_gguf", c.params);
        EXPECT_EQ(targets_for("/api/models").back(), c.target);
    }
    for (const Json& bad : {Json(-3), Json(2.5)}) {
        EXPECT_EQ(failure("search_hf_gguf", {{"query", "qwen"}, {"limit", bad}}),
                  "Command error: invalid argument 'limit' of command 'search_hf_gguf': expected a non-negative integer");
    }
    ASSERT_EQ(answer["models"].size(), 4u);
    // Missing counts become 0 and missing texts become empty. The licence is what follows
    // "license:" in the tag, and the tag itself stays in the list.
    EXPECT_EQ(answer["models"][0], (Json{{"model_id", "org/tiny-gguf"},
                                         {"name", "tiny-gguf"},
                                         {"author", "org"},
                                         {"downloads", 9},
                                         {"likes", 0},
                                         {"tags", {"gguf", "license:mit"}},
                                         {"size_str", ""},
                                         {"size_bytes", 0},
                                         {"languages", ""},
                                         {"format_type", "GGUF"},
                                         {"description", ""},
                                         {"license_name", "mit"},
                                         {"last_modified", ""}}));
    EXPECT_EQ(answer["models"][1]["license_name"], "");  // the first "license:" tag counts, even empty
    // A dash means that no "license:" tag was found, unlike the empty text above, where the tag
    // exists without a value. "licence:x" does not count as one.
    EXPECT_EQ(answer["models"][2]["license_name"], "\u2014");
    EXPECT_EQ(answer["models"][3]["license_name"], "\u2014");

    // Too short a query asks nothing.
    const auto sent = hub_.requests_for("/api/models").size();
    // Length is measured after trimming, so " b " is one byte and answers empty although three
    // were typed.
    for (const char* query : {"a", "   ", " b "}) EXPECT_EQ(ok("search_hf_gguf", {{"query", query}}), (Json{{"models", Json::array()}}));
    EXPECT_FALSE(run_engine_command("search_hf_gguf", {{"query", 42}})) << "a query that is not text is refused";
    EXPECT_EQ(hub_.requests_for("/api/models").size(), sent);
}

// Both commands follow the same split. An HTTP error status is a successful answer with an error
// text and an empty list, while a body that does not parse into an array fails the command.
TEST_F(LocalLlmModelsTest, FailingHubAnswersAreAnswersOrErrors) {
    hub_lists("/api/models", "gone", 404);
    EXPECT_EQ(ok("search_hf_gguf", {{"query", "qwen"}}),
              (Json{{"error", "API returned 404 Not Found"}, {"models", Json::array()}}));
    hub_lists("/api/models/org/tiny-gguf/tree/main", "busy", 503);
    EXPECT_EQ(ok("list_hf_files", {{"repo", "org/tiny-gguf"}}),
              (Json{{"error", "API returned 503 Service Unavailable"}, {"files", Json::array()}}));

    // This is valid JSON of the wrong shape; the file list below gets an array cut off in the
    // middle instead.
    hub_lists("/api/models", Json{{"models", 1}});
    EXPECT_THAT(failure("search_hf_gguf", {{"query", "qwen"}}),
                ::testing::StartsWith("Engine error: Failed to parse HF response: "));
    hub_lists("/api/models/org/tiny-gguf/tree/main", "[1,");
    EXPECT_THAT(failure("list_hf_files", {{"repo", "org/tiny-gguf"}}),
                ::testing::StartsWith("Engine error: Failed to parse HF tree: "));
}

TEST_F(LocalLlmModelsTest, FileListKeepsTopLevelWholeFilesSmallestFirst) {
    // Only two entries qualify by default: the others lie in a subfolder, are one part of a split
    // model, have another extension, lack a path or are not objects. The smaller file is listed
    // second here, so the order of the answer proves the sorting.
    hub_lists("/api/models/org/tiny-gguf/tree/main",
              Json::array({Json{{"path", "Q4_K_M.gguf"}, {"size", 1'500'000'000}},
                           Json{{"path", "sub/x.gguf"}, {"size", 1}},
                           Json{{"path", "Model-Q8_0-00001-of-00002.gguf"}, {"size", 2}},
                           Json{{"path", "README.md"}, {"size", 3}},
                           Json{{"path", "model.F16.GGUF"}, {"size", 999}},
                           Json{{"path", "ggml-base.bin"}, {"size", -5}}, Json{{"type", "directory"}}, 7}));
    // The spaces around the repo id are trimmed before the hub path is built; otherwise the path
    // served above would not be hit.
    EXPECT_EQ(ok("list_hf_files", {{"repo", " org/tiny-gguf "}}),
              (Json{{"files",
                     {Json{{"file", "model.F16.GGUF"}, {"quant", "F16"}, {"size_bytes", 999}, {"size_str", "999 B"}},
                      Json{{"file", "Q4_K_M.gguf"},
                           {"quant", "Q4_K_M"},
                           {"size_bytes", 1'500'000'000},
                           {"size_str", "1.5 GB"}}}}}));
    EXPECT_EQ(targets_for("/api/models/org/tiny-gguf/tree/main"),
              std::vector<std::string>{"/api/models/org/tiny-gguf/tree/main?recursive=true"});
    // The extension may be given with or without its dot. The size of -5 is answered as 0 rather
    // than wrapping round to a huge unsigned number.
    for (const char* ext : {"bin", ".bin"}) {
        EXPECT_EQ(ok("list_hf_files", {{"repo", "org/tiny-gguf"}, {"ext", ext}}),
                  (Json{{"files", {Json{{"file", "ggml-base.bin"}, {"quant", "base"}, {"size_bytes", 0},
                                        {"size_str", "0 B"}}}}}));
    }

    // Bad ids ask nothing; dot segments would move the hub paths.
    const auto sent = hub_.requests().size();
    // A repo id must be exactly an owner and a name with one slash between them. Listing and
    // download are both tried, because each builds a hub path from the id.
    for (const char* repo : {"a/b/c", "/b", "a/", "a b/c", "../..", "org/..", "./x", ""}) {
        EXPECT_EQ(failure("list_hf_files", {{"repo", repo}}), "Command error: Invalid repo id") << repo;
        EXPECT_EQ(failure("download_hf_gguf", {{"repo", repo}, {"file", "tiny.gguf"}}),
                  "Command error: Invalid repo id")
            << repo;
    }
    EXPECT_EQ(hub_.requests().size(), sent);
}

TEST_F(LocalLlmModelsTest, HubFileDownloadsListsAndDeletes) {
    const std::string bytes = random_bytes(300'000, 7);
    hub_.serve(kTinyRepoPath + "tiny.gguf", {bytes, "\"t1\""});
    // The spaces around the file name are trimmed, and the trimmed name serves as the model id in
    // the answer, the events and the listing. The file can be read right after this call because
    // the helper waits for the download to end.
    const Json started = start_and_wait("download_hf_gguf", {{"repo", "org/tiny-gguf"}, {"file", " tiny.gguf "}});
    const std::string path = (llm_dir_ / "tiny.gguf").string();
    EXPECT_EQ(started, (Json{{"status", "downloading"}, {"model_id", "tiny.gguf"}, {"path", path}}));
    EXPECT_EQ(read_bytes(path), bytes);
    EXPECT_FALSE(events_for("bv:llm_download_progress", "tiny.gguf").empty());
    const auto completed = events_for("bv:llm_download_completed", "tiny.gguf");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].payload, (Json{{"model_id", "tiny.gguf"}, {"path", path}, {"size", bytes.size()}}));
    // LLM downloads report under their own event names, so listeners for speech models must not
    // see this one complete.
    EXPECT_TRUE(events_.named("bv:download_completed").empty());

    // A file outside the catalogue still gets a row, with its name taken from the file and the
    // catalogue texts left empty. Its size is in whole units of 1,048,576 bytes, so 300,000 bytes
    // show as 0.
    const Json row = catalogue_row("tiny.gguf");
    EXPECT_EQ(row, (Json{{"id", "tiny.gguf"}, {"name", "tiny"}, {"repo", ""}, {"file", "tiny.gguf"},
                         {"license", ""}, {"recommended_lang", ""}, {"size_mb", 0}, {"thinking", false},
                         {"downloaded", true}, {"active", false}, {"path", path}}));

    const auto requests = hub_.requests().size();
    // A file already on disk settles the matter locally: no request is sent, as the unchanged
    // count below confirms.
    EXPECT_EQ(ok("download_hf_gguf", {{"repo", "org/tiny-gguf"}, {"file", "tiny.gguf"}}),
              (Json{{"status", "already_downloaded"}, {"model_id", "tiny.gguf"}, {"path", path}}));
    EXPECT_EQ(hub_.requests().size(), requests);

    // A file that is not in the catalogue is deleted by its file name, the same id under which it
    // is listed.
    EXPECT_EQ(ok("delete_local_llm", {{"model_id", "tiny.gguf"}}),
              (Json{{"success", true}, {"model_id", "tiny.gguf"}, {"path", path}}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(catalogue_row("tiny.gguf").is_null());

    // The name becomes a path inside llm_dir_, so separators of both kinds and leading dots are
    // refused, as are an empty name and another extension.
    for (const char* file : {"a/b.gguf", "x.bin", "..x.gguf", "a\\b.gguf", ""})
        EXPECT_EQ(failure("download_hf_gguf", {{"repo", "org/tiny-gguf"}, {"file", file}}),
                  "Command error: Invalid GGUF filename")
            << file;
}

TEST_F(LocalLlmModelsTest, CutShortHubFileNeverAppearsAsDownloaded) {
    ServedFile cut{random_bytes(200'000, 3), "\"c1\""};
    // The hub stops after 50,000 of the 200,000 bytes, so the transfer ends early although it
    // began normally.
    cut.stop_after = 50'000;
    hub_.serve(kTinyRepoPath + "cut.gguf", cut);
    start_and_wait("download_hf_gguf", {{"repo", "org/tiny-gguf"}, {"file", "cut.gguf"}});
    EXPECT_EQ(events_for("bv:llm_download_error", "cut.gguf").size(), 1u);
    EXPECT_TRUE(events_for("bv:llm_download_completed", "cut.gguf").empty());
    // Rows for found files come from what lies in the folder, so a partial file under its final
    // name would be offered as a usable model.
    EXPECT_FALSE(fs::exists(llm_dir_ / "cut.gguf"));
    EXPECT_TRUE(catalogue_row("cut.gguf").is_null());
}

TEST_F(LocalLlmModelsTest, CatalogueRowsAndFoundFiles) {
    const auto catalog = models::local_llm_catalog();
    ASSERT_EQ(catalog.size(), 5u);
    settings_cache::apply_setting_overrides({{"llm_local_model", "qwen3-4b-instruct-2507"}});
    fs::create_directories(llm_dir_);
    // One byte is enough to count as downloaded: the listing goes by the file's presence and takes
    // size_mb from the catalogue, hence 2500 below.
    write_bytes(llm_dir_ / catalog[1].file, "x");
    write_bytes(llm_dir_ / "My-Model.GGUF", std::string(1'572'864, 'm'));  // 1.5 MiB
    write_bytes(llm_dir_ / "notes.txt", "n");
    write_bytes(llm_dir_ / "bad-\xff.gguf", "b");  // not UTF-8: passed over
    // A folder must not be listed, even with a matching extension.
    fs::create_directories(llm_dir_ / "folder.gguf");

    const Json listing = ok("list_local_llm_catalog", Json::object());
    EXPECT_EQ(listing["loaded"], false);
    const Json& rows = listing["models"];
    // Five catalogue rows plus one found file. The catalogue file written above is not listed a
    // second time as a found one.
    ASSERT_EQ(rows.size(), 6u) << rows;
    // Catalogue models come first in catalogue order, whether or not they are downloaded, and
    // found files follow.
    const std::vector<std::string> ids = {"qvikhr-3-4b-instruction", "qwen3-4b-instruct-2507",
                                          "qvikhr-3-1.7b-noreasoning", "qwen2.5-1.5b-instruct", "qwen3-4b-instruct",
                                          "My-Model.GGUF"};
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(rows[i]["id"], ids[i]);
    EXPECT_EQ(rows[1], (Json{{"id", "qwen3-4b-instruct-2507"}, {"name", "Qwen3 4B Instruct 2507 (Q4_K_M)"},
                             {"repo", catalog[1].repo}, {"file", "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"},
                             {"license", "Apache-2.0"}, {"recommended_lang", "en"}, {"size_mb", 2500},
                             {"thinking", false}, {"downloaded", true}, {"active", true},
                             {"path", (llm_dir_ / std::string(catalog[1].file)).string()}}));
    EXPECT_EQ(rows[0]["downloaded"], false);
    EXPECT_EQ(rows[4]["thinking"], true);
    // Only a lower-case ".gguf" is cut from the display name, so this one stays whole while
    // "tiny.gguf" is shown as "tiny".
    EXPECT_EQ(rows[5]["name"], "My-Model.GGUF");
    EXPECT_EQ(rows[5]["file"], "My-Model.GGUF");
    // 1,572,864 / 1,048,576 is 1.5, and the fraction is dropped.
    EXPECT_EQ(rows[5]["size_mb"], 1);

    // Ids come from the catalogue, for the history scrub and the settings check.
    EXPECT_EQ(models::local_llm_catalog_ids().front(), "qvikhr-3-4b-instruction");
    // Ids are compared by exact case, and an unknown one gives a null pointer that callers have to
    // check.
    EXPECT_EQ(models::local_llm_catalog_entry("Qwen3-4b-instruct"), nullptr);
    // The model_size setting names a speech model, so an LLM id is refused there, while the speech
    // id "base" passes.
    const auto refused = engine::settings::check_speech_model_setting("model_size", "qwen3-4b-instruct");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Command error: Refusing to set 'model_size' to LLM model id 'qwen3-4b-instruct' (not a speech model)");
    EXPECT_TRUE(engine::settings::check_speech_model_setting("model_size", "base"));
}

TEST_F(LocalLlmModelsTest, CatalogueDownloadAndDeleteRules) {
    EXPECT_EQ(failure("download_local_llm", Json::object()), "Command error: Missing model_id");
    // An id of the wrong type is reported like an absent one.
    EXPECT_EQ(failure("download_local_llm", {{"model_id", 3}}), "Command error: Missing model_id");
    EXPECT_EQ(failure("delete_local_llm", Json::object()), "Command error: Missing model_id");
    EXPECT_EQ(failure("download_local_llm", {{"model_id", "nope"}}), "Engine error: Unknown local LLM model: nope");
    // Delete also accepts the names of found files, so an id outside the catalogue is judged as a
    // file name. These fail on a separator, leading dots, the extension, and a length of 196 + 5 =
    // 201 characters.
    for (const std::string& id :
         std::vector<std::string>{"a/b.gguf", "..x.gguf", "model.bin", std::string(196, 'm') + ".gguf"})
        EXPECT_EQ(failure("delete_local_llm", {{"model_id", id}}), "Engine error: Unknown local LLM model: " + id);

    const auto& row = models::local_llm_catalog()[3];
    const std::string bytes = random_bytes(100'000, 11);
    // Repo and file come from the catalogue row, so the test follows the catalogue if its entries
    // change.
    hub_.serve("/" + std::string(row.repo) + "/resolve/main/" + std::string(row.file), {bytes, "\"q\""});
    const std::string path = (llm_dir_ / std::string(row.file)).string();
    EXPECT_EQ(start_and_wait("download_local_llm", {{"model_id", row.id}}),
              (Json{{"status", "downloading"}, {"model_id", row.id}, {"path", path}}));
    EXPECT_EQ(read_bytes(path), bytes);
    EXPECT_EQ(events_for("bv:llm_download_completed", std::string(row.id)).size(), 1u);

    // Counting events around the repeated call shows that an already downloaded model is answered
    // silently, without progress or completion events.
    const auto events = events_.all().size();
    EXPECT_EQ(ok("download_local_llm", {{"model_id", row.id}}),
              (Json{{"status", "already_downloaded"}, {"path", path}}));
    EXPECT_EQ(events_.all().size(), events);

    // The active id unloads the engine first, whatever path it had loaded.
    ASSERT_TRUE(local_llm_.load_model_now(BRIMVALE_TINY_LLM_MODEL, false));
    ASSERT_TRUE(local_llm_.loaded());
    // Makes the downloaded model the active one, which is the condition for the delete to unload
    // the engine.
    settings_cache::apply_setting_overrides({{"llm_local_model", std::string(row.id)}});
    EXPECT_EQ(ok("delete_local_llm", {{"model_id", row.id}}),
              (Json{{"success", true}, {"model_id", row.id}, {"path", path}}));
    EXPECT_FALSE(local_llm_.loaded());
    EXPECT_FALSE(fs::exists(path));

    // A catalogue model never downloaded deletes fine, at its would-be path.
    const auto& other = models::local_llm_catalog()[0];
    EXPECT_EQ(ok("delete_local_llm", {{"model_id", other.id}}),
              (Json{{"success", true}, {"model_id", other.id},
                    {"path", (llm_dir_ / std::string(other.file)).string()}}));
}

TEST_F(LocalLlmModelsTest, FailedDownloadIsReportedWithItsModelId) {
    const auto& row = models::local_llm_catalog()[2];
    // The hub answers 404, and that failure reaches the user through an event.
    hub_.serve("/" + std::string(row.repo) + "/resolve/main/" + std::string(row.file), {"missing", "", true, 404});
    start_and_wait("download_local_llm", {{"model_id", row.id}});
    // The event carries the catalogue id, not the file name, so it can be matched to the row that
    // started the download.
    const auto errors = events_for("bv:llm_download_error", std::string(row.id));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].payload["error"].get<std::string>(), ::testing::StartsWith("Engine error: "));
    // A catalogue row stays in the listing after a failure and merely reads as not downloaded,
    // whereas a found file's row disappears with its file.
    EXPECT_FALSE(catalogue_row(std::string(row.id))["downloaded"].get<bool>());
}

// A cancel names the download it means: the running one stops only for its
// own id (a Whisper id, or the hub file name a GGUF download runs under) or
// when no id is given; a cancel for another id leaves it running.
TEST_F(LocalLlmModelsTest, CancelStopsOnlyTheDownloadItNames) {
    // 1,000,000 bytes in chunks of 8192 make 123 chunks; at 20 ms each that is about 2.5 seconds,
    // enough time to cancel while the download is still running.
    const ServedFile slow{.body = random_bytes(1'000'000, 11), .chunk = 8192, .chunk_delay = std::chrono::milliseconds(20)};
    hub_.serve(kRepoPath + "ggml-small.bin", slow);
    hub_.serve(kTinyRepoPath + "slow.gguf", slow);
    struct Case {
        std::string command;
        Json params;
        std::string running;  // the slot's id and its progress event
        std::string progress_event;
        std::string error_event;
    };
    // One case for each kind of download, since a speech model and a GGUF file use different ids
    // and event names but share the same cancel command.
    const std::vector<Case> cases = {
        {"download_model", {{"model_id", "small"}}, "small", "bv:download_progress", "bv:download_error"},
        {"download_hf_gguf", {{"repo", "org/tiny-gguf"}, {"file", "slow.gguf"}}, "slow.gguf", "bv:llm_download_progress",
         "bv:llm_download_error"},
    };
    for (const auto& c : cases) {
        for (const bool named : {true, false}) {
            SCOPED_TRACE(c.running + (named ? " cancelled by its id" : " cancelled without an id"));
            // Clears the events of the previous round; otherwise its progress event would end the
            // wait below too early and its error would be counted again.
            events_.clear();
            // Read before the start, so that the end of this download cannot be missed.
            const int before = finished_;
            ASSERT_TRUE(run_engine_command(c.command, c.params));
            // Waits for the first progress event, which shows that the download is running when
            // the cancels arrive.
            ASSERT_TRUE(eventually([&] { return !events_for(c.progress_event, c.running).empty(); }));

            // Picks an id of the other kind, which the running download must not answer to.
            const std::string other = c.running == "small" ? "Qwen_Qwen3-4B-Q4_K_M.gguf" : "small";
            EXPECT_EQ(failure("cancel_download", {{"task_id", other}}), "Engine error: No download in progress");
            // The refused cancel must leave the download in its slot, still under its own id.
            EXPECT_EQ(engine::models::download::active_download_id(), c.running);

            const Json cancel = named ? Json{{"task_id", c.running}} : Json::object();
            EXPECT_EQ(ok("cancel_download", cancel), (Json{{"status", "cancelled"}}));
            // The cancel is answered before the download has necessarily ended. Waiting for the
            // end makes the error event available and frees the slot for the next round.
            ASSERT_TRUE(eventually([&] { return finished_ > before; }));
            const auto errors = events_for(c.error_event, c.running);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].payload["error"], "Download cancelled");
        }
    }
}

// Hub file names go into the resolve address with every reserved byte
// encoded, so "#", "?", "%" or a space can never end the path or start a query.
TEST_F(LocalLlmModelsTest, ResolveAddressEncodesEachFileNameByte) {
    // Here a space becomes "%20", not the "+" used in search queries, because "+" stands for a
    // space only in a query. The percent sign is escaped too, so "100%" becomes "100%25" and is
    // not read as the start of an escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a#b.gguf", "/org/repo/resolve/main/a%23b.gguf"},
        {"a?x=1.gguf", "/org/repo/resolve/main/a%3Fx%3D1.gguf"},
        {"100%.gguf", "/org/repo/resolve/main/100%25.gguf"},
        {"my model.gguf", "/org/repo/resolve/main/my%20model.gguf"},
        {"plain-Q4_K_M.gguf", "/org/repo/resolve/main/plain-Q4_K_M.gguf"},
    };
    for (const auto& [file, tail] : cases) {
        const std::string url = engine::models::download::hub_file_url("org/repo", file);
        // Only the end is compared, because the front of the address depends on the configured
        // hub.
        EXPECT_TRUE(url.ends_with(tail)) << file << " -> " << url;
        // Looks through the whole address for characters that would cut the path short. A percent
        // sign cannot be searched for this way, since the escapes themselves contain it.
        EXPECT_EQ(url.find_first_of("#? "), std::string::npos) << url;
    }
}

}  // namespace
}  // namespace brimvale::testing

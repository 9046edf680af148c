// The user's own model paths in settings.json: adding, removing and listing
// them through the engine command surface, with the change announcement and
// the refusals that must leave settings.json as it was.
#include "engine/models/custom_models.hpp"
#include "engine/model_commands/model_commands.hpp"
#include "models/download_test_fixture.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "support/model_fakes.hpp"

namespace brimvale::testing {
namespace {

// Adds the model commands, a folder for model files and the settings path to the download fixture.
// Commands run through run_engine_command, and the results are checked in the answer, in the file
// on disk and in the recorded events.
class CustomModelsTest : public ModelDownloadTest {
protected:
    void SetUp() override {
        // The base must be set up first: the handlers and events used here come from it, and the
        // settings path is asked for afterwards.
        ModelDownloadTest::SetUp();
        engine::model_commands::register_model_commands(handlers_, neutral_model_backend());
        files_ = make_temp_dir("custom-models");
        settings_ = settings_cache::settings_path();
    }

    // Reads the file and not the cache, so it shows what was really written.
    Json settings_on_disk() const { return Json::parse(read_bytes(settings_)); }
    // Counts just the announcements whose whole payload is the custom_models key; changes to other
    // settings are passed over.
    std::size_t change_events() const {
        std::size_t n = 0;
        for (const auto& e : events_.named("bv:settings_changed"))
            if (e.payload == Json{{"key", "custom_models"}}) ++n;
        return n;
    }

    fs::path files_;
    fs::path settings_;
};

TEST_F(CustomModelsTest, AddsOncePersistsAnnouncesAndAnswersAlreadyAddedWithoutWriting) {
    const fs::path model = files_ / "mine.bin";
    // The content is no real model. Adding succeeds all the same, so the command does not judge
    // what the file holds.
    write_bytes(model, "weights");

    auto first = run_engine_command("add_custom_model", {{"path", model.string()}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (Json{{"path", model.string()}, {"success", true}}));
    EXPECT_EQ(settings_on_disk()["custom_models"], Json::array({model.string()}));
    // The event may arrive after the command has answered, so the test waits for it instead of
    // checking at once.
    EXPECT_TRUE(eventually([&] { return change_events() == 1; }));
    EXPECT_EQ(settings_cache::get_or_null("custom_models"), Json::array({model.string()}));

    // The bytes are compared, not the parsed JSON, so even a rewrite with the same values but
    // another layout would be noticed.
    const std::string before = read_bytes(settings_);
    auto again = run_engine_command("add_custom_model", {{"path", model.string()}});
    ASSERT_TRUE(again) << again.error();
    // A repeated add is a success with an extra message, not an error, so callers can repeat it
    // freely.
    EXPECT_EQ(*again, (Json{{"message", "Already added"}, {"path", model.string()}, {"success", true}}));
    EXPECT_EQ(read_bytes(settings_), before);
    EXPECT_EQ(change_events(), 1u);

    // Exact text comparison: another letter case is another entry.
    const fs::path upper = files_ / "MINE.bin";
    write_bytes(upper, "weights");
    ASSERT_TRUE(run_engine_command("add_custom_model", {{"path", upper.string()}}));
    EXPECT_EQ(settings_on_disk()["custom_models"], Json::array({model.string(), upper.string()}));

    auto listed = run_engine_command("get_custom_models", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (Json{{"models", Json::array({model.string(), upper.string()})}}));
}

TEST_F(CustomModelsTest, RefusalsOfAddLeaveSettingsUntouched) {
    // This file exists, so its refusal below comes from the two dots in its name and not from a
    // missing file. The check is stricter than looking for a ".." folder in the path.
    write_bytes(files_ / "my..model.bin", "x");
    fs::create_directories(files_ / "folder");
    // Make sure settings.json exists before the refusals are compared with it.
    ASSERT_TRUE(run_engine_command("get_custom_models", Json::object()));
    const std::string before = read_bytes(settings_);

    // The prefix of each message shows the kind of error: a path with two dots is a path security
    // error, the others are engine errors. A path that is not text is reported just like a missing
    // one.
    const struct {
        const char* label;
        Json params;
        std::string error;
    } cases[] = {
        {"no path", Json::object(), "Engine error: Missing 'path' parameter"},
        {"numeric path", {{"path", 3}}, "Engine error: Missing 'path' parameter"},
        {"two dots in the name", {{"path", (files_ / "my..model.bin").string()}},
         "Path security error: Path traversal (..) not allowed"},
        {"missing file", {{"path", (files_ / "absent.bin").string()}},
         "Engine error: Path not found: " + (files_ / "absent.bin").string()},
        {"a folder", {{"path", (files_ / "folder").string()}},
         "Engine error: Path is a directory, expected a file: " + (files_ / "folder").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = run_engine_command("add_custom_model", c.params);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // The command surface refuses an empty path first; the handler itself too.
    auto empty = engine::models::add_custom_model({{"path", ""}});
    ASSERT_FALSE(empty);
    // Called directly, the handler returns an error object, so the text comes from display();
    // run_engine_command above already returns text.
    EXPECT_EQ(empty.error().display(), "Engine error: Path is required");
    // One comparison after all the refusals covers the table and the direct call together.
    EXPECT_EQ(read_bytes(settings_), before);
    EXPECT_EQ(change_events(), 0u);
}

TEST_F(CustomModelsTest, RemoveTakesOutEveryCopyOnceAndReportsWhetherAnythingWent) {
    const fs::path model = files_ / "twice.bin";
    write_bytes(model, "weights");
    // Starts from the current settings, so the other keys survive when the file is written back.
    Json settings = Json::parse(*settings_cache::read_settings_json());
    // The double entry has to be written by hand, because add_custom_model refuses to store the
    // same text twice.
    settings["custom_models"] = Json::array({model.string(), "/keep/me.bin", model.string()});
    write_bytes(settings_, settings.dump());

    auto removed = run_engine_command("remove_custom_model", {{"path", model.string()}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, (Json{{"path", model.string()}, {"success", true}}));
    EXPECT_EQ(settings_on_disk()["custom_models"], Json::array({"/keep/me.bin"}));
    // Two copies are removed in one change, so there is one event and not two.
    EXPECT_TRUE(eventually([&] { return change_events() == 1; }));

    const std::string before = read_bytes(settings_);
    // The first path was removed just above; the second is empty. Removing does not refuse an
    // empty path as adding does, but looks for it and finds nothing.
    for (const std::string& path : {model.string(), std::string()}) {
        auto again = run_engine_command("remove_custom_model", {{"path", path}});
        ASSERT_TRUE(again) << again.error();
        // Not finding the entry is a normal answer with success false, not a failed command.
        // Callers must look at the success field as well.
        EXPECT_EQ(*again, (Json{{"path", path},
                                {"success", false},
                                {"error", "Custom model not found: " + path},
                                {"code", "not_found"}}));
    }
    EXPECT_EQ(read_bytes(settings_), before);
    EXPECT_EQ(change_events(), 1u);
}

TEST_F(CustomModelsTest, ListWithoutTheKeyIsEmpty) {
    auto listed = run_engine_command("get_custom_models", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    // A missing key reads as an empty array, so callers can loop over the models without testing
    // for null.
    EXPECT_EQ(*listed, (Json{{"models", Json::array()}}));
}

TEST_F(CustomModelsTest, AListThatIsNotAnArrayIsRefusedNotReportedAsAdded) {
    const fs::path model = files_ / "mine.bin";
    write_bytes(model, "weights");
    Json settings = Json::parse(*settings_cache::read_settings_json());
    // A single path as text, where a list belongs. Adding must neither replace it nor turn it into
    // a list, since that would change what the user wrote.
    settings["custom_models"] = "/one/path.bin";
    write_bytes(settings_, settings.dump());
    const std::string before = read_bytes(settings_);

    auto answer = run_engine_command("add_custom_model", {{"path", model.string()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Settings error: 'custom_models' is not a list");
    EXPECT_EQ(read_bytes(settings_), before);
    EXPECT_EQ(change_events(), 0u);

    // The stored value is returned as it is.
    auto listed = run_engine_command("get_custom_models", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (Json{{"models", "/one/path.bin"}}));
}

// A settings.json damaged while the program runs is kept aside and the
// settings in force take its place, so the commands go on working.
TEST_F(CustomModelsTest, ACorruptSettingsFileIsKeptAsideAndTheCommandsWork) {
    const fs::path model = files_ / "mine.bin";
    write_bytes(model, "weights");
    write_bytes(settings_, "{ not json");

    // Adding runs first and so meets the damaged file; the other two work on what it left. Listing
    // is also given a path, which it does not need.
    for (const char* command : {"add_custom_model", "get_custom_models", "remove_custom_model"}) {
        SCOPED_TRACE(command);
        auto answer = run_engine_command(command, {{"path", model.string()}});
        ASSERT_TRUE(answer) << answer.error();
    }
    EXPECT_TRUE(nlohmann::json::parse(read_bytes(settings_)).is_object());
    bool kept = false;
    // The name of the kept file has a part that the test cannot know, so the folder is searched by
    // prefix.
    for (const auto& entry : fs::directory_iterator(settings_.parent_path())) {
        if (entry.path().filename().string().starts_with("settings.corrupt.")) {
            // The copy must hold the damaged bytes unchanged. Several files may carry the prefix,
            // and one match is enough.
            kept = kept || read_bytes(entry.path()) == "{ not json";
        }
    }
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace brimvale::testing

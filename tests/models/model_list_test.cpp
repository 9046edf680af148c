// The model list and its commands, the load and unload requests with their
// queue, and the read-only scans for models outside the program, over real
// folders in a temporary data root and home.
#include "engine/residency/model_loader.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/models/external_models.hpp"
#include "engine/models/format_size.hpp"
#include "engine/model_commands/model_commands.hpp"
#include "engine/models/model_files.hpp"
#include "engine/model_commands/model_list.hpp"
#include "models/download_test_fixture.hpp"
#include "settings/settings_cache.hpp"
#include "support/log_capture.hpp"
#include "settings/models_folder.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <map>

namespace brimvale::testing {
namespace {

namespace models = engine::models;
namespace model_commands = engine::model_commands;

// Whisper files are found in the ggml folder by id; loads are recorded and
// can be held until the test lets them go.
class RecordingBackend : public engine::residency::ModelBackend {
public:
    // The finder looks for one exact name, so id "base" gives "ggml-base.bin", while a bare
    // "base.bin" is not found here. The id need not be in the catalogue. Without a file the answer
    // is empty, which load_model turns into its "GGML model not found" error.
    std::optional<fs::path> resolve_whisper_model_path(const std::string& id, const SettingsSnapshot&) override {
        const fs::path path = settings_cache::engine_models_dir("ggml") / ("ggml-" + id + ".bin");
        if (!fs::exists(path)) return std::nullopt;
        return path;
    }
    // The id is recorded before the wait, so a test that sees it in loaded() knows the load has
    // begun but may not have ended. A unique_lock is needed because the wait must give up the
    // lock; otherwise release() and loaded() would block for as long as a load is held.
    AppResult<void> load_whisper_model(const fs::path& path, const std::string& id, const SettingsSnapshot&) override {
        std::unique_lock hold(lock_);
        loads.push_back(id);
        ++started;
        changed_.notify_all();
        // With hold_loads false the condition already holds and the load goes straight through.
        // The predicate also covers spurious wake-ups and the notify sent just above.
        changed_.wait(hold, [&] { return !hold_loads; });
        // The slot is filled after the hold ends, so a model whose load is still held is not
        // reported as loaded.
        slot_ = engine::residency::LoadedModelInfo{id, path};
        return {};
    }
    // There is one slot and it belongs to Whisper. A question about another engine gets an empty
    // answer even while a Whisper model is loaded.
    std::optional<engine::residency::LoadedModelInfo> loaded_model(engine::inference::EngineKind kind) override {
        std::lock_guard hold(lock_);
        if (kind != engine::inference::EngineKind::Whisper) return std::nullopt;
        return slot_;
    }
    // Clearing another engine leaves the Whisper slot as it is, so a test can tell whether the
    // right engine was unloaded.
    void clear_slot(engine::inference::EngineKind kind) override {
        std::lock_guard hold(lock_);
        if (kind == engine::inference::EngineKind::Whisper) slot_.reset();
    }
    // The flag changes under the same lock the waiting load uses. Without it the load could check
    // the flag, miss the notify and then sleep for good.
    void release() {
        std::lock_guard hold(lock_);
        hold_loads = false;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, because tests poll this list while a load on another
    // thread may be adding to it.
    std::vector<std::string> loaded() {
        std::lock_guard hold(lock_);
        return loads;
    }

    // A test sets this before it starts the loading thread, so that plain write cannot race with
    // the wait. Clearing it goes through release(), which also wakes the held load.
    bool hold_loads = false;
    int started = 0;
    std::vector<std::string> loads;

private:
    // Guards the recorded loads, the start count and the slot, and makes the change of hold_loads
    // visible to the waiting load.
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<engine::residency::LoadedModelInfo> slot_;
};

class ModelListTest : public ModelDownloadTest {
protected:
    // The base set-up runs first because the handlers and the ggml folder path used below come
    // from it. The commands work on the object behind backend_, so backend_ has to stay alive
    // while commands can still run.
    void SetUp() override {
        ModelDownloadTest::SetUp();
        backend_ = std::make_shared<RecordingBackend>();
        model_commands::register_model_commands(handlers_, *backend_);
        fs::create_directories(ggml_);
    }

    // Sends an engine command and waits for its answer on this thread.
    AppResult<Json> send(const std::string& command, const Json& params = Json::object()) {
        auto answer = run_engine_command(command, params);
        if (!answer) return tl::unexpected(AppError::engine(answer.error()));
        return *answer;
    }

    std::shared_ptr<RecordingBackend> backend_;
};

TEST(FormatSize, DecimalUnitsOneDecimal) {
    // Units step by 1000, and a zero decimal is dropped: 1000 gives "1 KB", 1500 gives "1.5 KB".
    // 2'555'000'000 is 2.555 GB and rounds up to 2.6. The last case needs the ull suffix's
    // unsigned 64-bit type and reaches the EB unit.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"}, {999, "999 B"}, {1000, "1 KB"}, {1500, "1.5 KB"}, {75'000'000, "75 MB"},
        {3'100'000'000, "3.1 GB"}, {2'555'000'000, "2.6 GB"}, {1'000'000'000'000'000'000ull, "1 EB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(models::format_size(bytes), text) << bytes;
}

TEST_F(ModelListTest, EmptyFolderListsTheCatalogueAndGgmlFilesJoinIt) {
    auto answer = run_engine_command("get_models", Json::object());
    ASSERT_TRUE(answer) << answer.error();
    const auto& list = (*answer)["models"];
    // The order is part of the check: six Whisper models, four Parakeet, then four GigaAM. The
    // index lookups further down rely on it, so a new catalogue entry shifts them.
    const std::vector<std::string> ids = {"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3",
                                          "parakeet-large", "parakeet-large-int8", "parakeet-medium",
                                          "parakeet-small", "gigaam-v3-int8", "gigaam-v3-e2e-ctc",
                                          "gigaam-v3-ctc-int8", "gigaam-v3-ctc"};
    ASSERT_EQ(list.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(list[i]["id"], ids[i]);
        EXPECT_EQ(list[i]["is_installed"], false) << ids[i];
        EXPECT_TRUE(list[i]["path"].is_null()) << ids[i];
        EXPECT_EQ(list[i]["source"], "local");
    }
    // No model file exists yet, so these sizes can come from nowhere but the catalogue.
    EXPECT_EQ(list[0]["size"], "75 MB");
    EXPECT_EQ(list[5]["size"], "3.1 GB");
    EXPECT_EQ(list[0]["service"], "whisper-cpp");
    EXPECT_EQ(list[6]["service"], "parakeet");
    EXPECT_EQ(list[10]["service"], "gigaam");

    // The first two files both stand for the model "small" and must not give two rows. The third
    // has an id the catalogue lacks. All are far below the size a load accepts, which shows that
    // the listing marks a Whisper file as installed without that check.
    sparse_file(ggml_ / "ggml-small.bin", 100);
    sparse_file(ggml_ / "small.bin", 100);
    sparse_file(ggml_ / "ggml-distil-en.bin", 1234);

    // This command describes the same models under other keys: "installed" and "local_path" where
    // get_models says "is_installed" and "path".
    const auto available = run_engine_command("get_available_models", Json::object());
    ASSERT_TRUE(available);
    const auto& rows = (*available)["models"];
    // The 14 catalogue rows plus one for distil-en make 15; small.bin adds none.
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[2]["installed"], true);
    // The file the finder gives the load, whatever the listing order.
    EXPECT_EQ(rows[2]["local_path"], (ggml_ / "ggml-small.bin").string());
    // A model known from its file alone comes after the six Whisper rows, at index 6. Its id
    // doubles as its name, its description is empty and its size is the real file size, 1234
    // bytes.
    EXPECT_EQ(rows[6], (Json{{"description", ""}, {"engine", "whisper-cpp"}, {"format", "ggml"}, {"id", "distil-en"},
                             {"installed", true}, {"loaded", false},
                             {"local_path", (ggml_ / "ggml-distil-en.bin").string()}, {"name", "distil-en"},
                             {"size_bytes", 1234}}));
    // Index 6 in the empty folder, now pushed one place down by distil-en.
    EXPECT_EQ(rows[7]["id"], "parakeet-large");
    // Unknown languages are an empty array rather than null, so a reader can loop over the field
    // without a test.
    EXPECT_EQ((*run_engine_command("get_models", Json::object()))["models"][6]["languages"], Json::array());
}

TEST_F(ModelListTest, StatusDiskSpaceAndPreview) {
    // 10'000'000 bytes is enough for the load further down; a file of 5'000'000 is refused in
    // another test.
    sparse_file(ggml_ / "ggml-base.bin", 10'000'000);
    EXPECT_EQ(*run_engine_command("check_model_status", {{"model_id", "base"}, {"service", "whisper-cpp"}}),
              (Json{{"downloading", false}, {"installed", true}}));
    EXPECT_EQ(*run_engine_command("check_model_status", {{"model_id", "parakeet-large"}, {"service", "parakeet"}}),
              (Json{{"downloading", false}, {"installed", false}}));

    // The disk space answer follows the selected engine: "larkspeech" keeps its models in the
    // parakeet folder, so that folder is the one measured.
    settings_cache::apply_setting_overrides({{"engine", "larkspeech"}});
    auto space = *run_engine_command("get_models_disk_space", Json::object());
    EXPECT_EQ(space["path"], settings_cache::engine_models_dir("parakeet").string());
    EXPECT_TRUE(space["free_bytes"].is_number_unsigned()) << space;
    // An engine name the program does not know falls back to the ggml folder instead of failing
    // the command.
    settings_cache::apply_setting_overrides({{"engine", "no-such-engine"}});
    EXPECT_EQ((*run_engine_command("get_models_disk_space", Json::object()))["path"], ggml_.string());

    // The load goes by the model id and still works while the engine setting holds an unknown
    // name.
    ASSERT_TRUE(run_engine_command("load_model", {{"model_id", "base"}}));
    EXPECT_EQ((*run_engine_command("get_available_models", Json::object()))["models"][1]["loaded"], true);
    // A loaded Whisper model does not make the preview ready; the two states are separate.
    EXPECT_EQ(*run_engine_command("get_preview_status", Json::object()),
              (Json{{"ready", false}, {"service", "whisper-cpp"}}));
}

TEST_F(ModelListTest, ADamagedModelFolderIsReportedByFileNotAsMissing) {
    struct Case {
        const char* what;
        const char* model_id;
        fs::path file;  // the damaged file
        std::uint64_t size;
    };
    // The folder is named after the repository, not after the id parakeet-large, so a file placed
    // under the id would not be seen.
    const fs::path parakeet = settings_cache::engine_models_dir("parakeet") / "nemo-parakeet-tdt-0.6b-v3-onnx";
    const fs::path gigaam = settings_cache::engine_models_dir("gigaam") / "gigaam-v3-int8";
    // The encoder's companions are present and large enough, which leaves the encoder as the one
    // reason the load can fail.
    for (const char* name : {"encoder-model.onnx.data", "decoder_joint-model.onnx", "vocab.txt", "config.json"})
        sparse_file(parakeet / name, 2'000'000);
    sparse_file(gigaam / "vocab.txt", 100);
    // Both files exist but are too small, one cut short and one empty. An empty file must be told
    // apart from a missing one, hence the size 0 case.
    const std::vector<Case> cases = {
        {"truncated TDT encoder", "parakeet-large", parakeet / "encoder-model.onnx", 400'000},
        {"empty GigaAM model", "gigaam-v3-int8", gigaam / "model.onnx", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sparse_file(c.file, c.size);
        const auto answer = run_engine_command("load_model", {{"model_id", c.model_id}});
        ASSERT_FALSE(answer);
        // The message carries the exact size and the full path, so for the first case it reads
        // "400000 bytes" and ends in encoder-model.onnx.
        EXPECT_EQ(answer.error(), fmt::format("Model load error: Model file too small ({} bytes), may be corrupted "
                                              "or incomplete: {}",
                                              c.size, c.file.string()));
        // The status calls the same folder not installed, while the load explains what is wrong
        // with it. The service comes from the first letter of the id: 'p' means parakeet,
        // otherwise gigaam.
        EXPECT_EQ((*run_engine_command("check_model_status", {{"model_id", c.model_id},
                                                               {"service", c.model_id[0] == 'p' ? "parakeet" : "gigaam"}}))
                      ["installed"],
                  false);
    }
}

TEST_F(ModelListTest, LoadAndUnloadAnswersAndEvents) {
    // A model_id of the wrong type is treated like an absent one. It also leaves no loading event,
    // as the event list compared below starts with "medium".
    EXPECT_EQ(run_engine_command("load_model", {{"model_id", 5}}).error(), "Engine error: Missing model_id parameter");
    sparse_file(ggml_ / "ggml-medium.bin", 5'000'000);
    // The file is found and then refused for its size, before the backend is asked to load it.
    // This Whisper message ends without the path that the folder models get.
    EXPECT_EQ(run_engine_command("load_model", {{"model_id", "medium"}}).error(),
              "Model load error: Model file too small (5000000 bytes), may be corrupted or incomplete");
    EXPECT_EQ(run_engine_command("load_model", {{"model_id", "large-v3"}}).error(),
              "Model load error: GGML model not found: large-v3");
    // Such early failures are told by the command's answer and not by an error event. The guard
    // has to be free again, or later requests would be queued behind a load that is not running.
    EXPECT_TRUE(events_.named("bv:model_load_error").empty());
    EXPECT_FALSE(backend_->load_guard().in_progress());
    // Each failure before the loader ends its "loading" with a negative
    // percent, in event order, however late the interface hears the first.
    std::vector<Json> loading;
    for (const auto& e : events_.named("bv:model_loading")) loading.push_back(e.payload);
    EXPECT_EQ(loading, (std::vector<Json>{{{"model", "medium"}, {"percent", 0}},
                                          {{"model", "medium"}, {"percent", -1}},
                                          {{"model", "large-v3"}, {"percent", 0}},
                                          {{"model", "large-v3"}, {"percent", -1}}}));

    // The same command succeeds with a file of 10'000'000 bytes, which also shows that the two
    // failures left nothing behind.
    sparse_file(ggml_ / "ggml-tiny.bin", 10'000'000);
    EXPECT_EQ(*run_engine_command("load_model", {{"model_id", "tiny"}}),
              (Json{{"model_id", "tiny"}, {"status", "loaded"}}));
    EXPECT_EQ(events_.named("bv:model_loaded").back().payload, (Json{{"model", "tiny"}}));
    EXPECT_EQ(*run_engine_command("unload_model", Json::object()), (Json{{"status", "unloaded"}}));
    ASSERT_EQ(events_.named("bv:model_unloaded").size(), 1u);
    EXPECT_EQ(events_.named("bv:model_unloaded")[0].payload, Json::object());
    // The answer and the event alone would not prove the unload, so the backend's slot is checked
    // as well.
    EXPECT_FALSE(engine::residency::is_engine_model_loaded(*backend_, engine::inference::EngineKind::Whisper));
}

TEST_F(ModelListTest, RequestsWhileALoadRunsQueueAndOnlyTheLatestIsLoaded) {
    // All three files are loadable, so when "base" is missing from the record it was superseded
    // and did not merely fail.
    for (const char* id : {"tiny", "base", "small"}) sparse_file(ggml_ / (std::string("ggml-") + id + ".bin"), 10'000'000);
    backend_->hold_loads = true;
    LogCapture logs;
    std::optional<std::string> first;
    // The first request needs its own thread because its call does not return until the held load
    // is let go.
    std::thread caller([&] {
        auto answer = run_engine_command("load_model", {{"model_id", "tiny"}});
        first = answer ? answer->dump() : answer.error();
    });
    // Waits until "tiny" has reached the backend. Without this, "base" could arrive first and
    // become the running load instead of a queued one.
    ASSERT_TRUE(eventually([&] { return !backend_->loaded().empty(); }));
    EXPECT_EQ(*run_engine_command("load_model", {{"model_id", "base"}}),
              (Json{{"model_id", "base"}, {"status", "queued"}}));
    EXPECT_EQ(*run_engine_command("load_model", {{"model_id", "small"}}),
              (Json{{"model_id", "small"}, {"status", "queued"}}));
    backend_->release();
    caller.join();
    // The first caller ran the queue before returning, so its answer names "small", the model
    // loaded in the end, and not the "tiny" it asked for.
    EXPECT_EQ(first, Json({{"model_id", "small"}, {"status", "loaded"}}).dump());
    // The queue holds one request: "small" replaced "base", which never reached the backend.
    EXPECT_EQ(backend_->loaded(), (std::vector<std::string>{"tiny", "small"}));
    int small_loading = 0;
    for (const auto& e : events_.named("bv:model_loading"))
        if (e.payload == Json{{"model", "small"}, {"percent", 0}}) ++small_loading;
    // "small" is announced at 0 percent twice although it is loaded once, so a listener must
    // accept a repeated start.
    EXPECT_EQ(small_loading, 2);
    EXPECT_EQ(logs.count(log::Level::Info, "Model load in progress — queued latest request 'small' (supersede)"), 1u);
    EXPECT_FALSE(backend_->load_guard().in_progress());
}

// A temporary home and LOCALAPPDATA, with files where other tools keep them.
class ExternalScanTest : public ModelListTest {
protected:
    void SetUp() override {
        ModelListTest::SetUp();
        home_ = make_temp_dir("home");
        local_ = make_temp_dir("localappdata");
        env_ = {{"HOME", home_.string()}, {"LOCALAPPDATA", local_.string()}};
    }
    // The lookup owns a copy of the variables. A later change to env_ does not reach a lookup
    // already made, so tests call env() again after changing it.
    EnvLookup env() const {
        return [vars = env_](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
    // A parakeet-small revision in the hub cache, its files linked or not.
    fs::path parakeet_small_revision() {
        const fs::path rev = home_ / ".cache/huggingface/hub/models--onnx-community--parakeet-ctc-0.6b-ONNX/snapshots/r1";
        // Each file holds "x" and its own remote path, so its size is known from its name and
        // differs from file to file.
        for (const auto& remote : {"onnx/model.onnx", "onnx/model.onnx_data", "tokenizer.json", "config.json"})
            write_bytes(rev / remote, std::string("x") + remote);
        return rev;
    }

    fs::path home_;
    fs::path local_;
    std::map<std::string, std::string> env_;
};

TEST_F(ExternalScanTest, WhisperFilesInOtherToolsFoldersAreFoundOnceEach) {
    // The files cover one case each: a normal find, a second root, a name without the "ggml-"
    // prefix, a file one byte under the 10'000'000 minimum, and a second copy of "base". Three of
    // the five should be reported.
    sparse_file(home_ / ".cache/whisper/ggml-base.bin", 10'000'000);
    sparse_file(local_ / "whisper.cpp/models/ggml-medium.bin", 10'000'000);
    sparse_file(home_ / "Downloads/small.bin", 12'000'000);
    sparse_file(home_ / "Downloads/tiny.bin", 9'999'999);
    sparse_file(home_ / "Downloads/ggml-base.bin", 10'000'000);
    LogCapture logs;
    const Json found = models::scan_external_models(Json::object(), env()).value();
    // "base" is listed with the path in the Whisper cache, so the copy in Downloads is dropped.
    // "tiny" is absent because of the one missing byte.
    EXPECT_EQ(found, (Json{{"found",
                            {{{"model_id", "base"}, {"path", (home_ / ".cache/whisper/ggml-base.bin").string()},
                              {"size_bytes", 10'000'000}},
                             {{"model_id", "medium"},
                              {"path", (local_ / "whisper.cpp/models/ggml-medium.bin").string()},
                              {"size_bytes", 10'000'000}},
                             {{"model_id", "small"}, {"path", (home_ / "Downloads/small.bin").string()},
                              {"size_bytes", 12'000'000}}}}}));
    EXPECT_EQ(logs.count(log::Level::Info, "Found external model 'small' (alt name) at " +
                                               (home_ / "Downloads/small.bin").string()),
              1u);
    EXPECT_EQ(models::scan_external_models({{"model_id", "medium"}}, env())->at("found").size(), 1u);
    // An id that matches nothing gives an empty list, not an error.
    EXPECT_EQ(models::scan_external_models({{"model_id", "nope"}}, env()).value(), (Json{{"found", Json::array()}}));
    // Without a home folder only LOCALAPPDATA is searched.
    env_ = {{"USERPROFILE", ""}, {"HOME", home_.string()}, {"LOCALAPPDATA", local_.string()}};
    // The empty USERPROFILE counts as the home folder setting and hides HOME, although HOME still
    // points at folders with models. That leaves "medium" under LOCALAPPDATA.
    EXPECT_EQ(models::scan_external_models(Json::object(), env())->at("found").size(), 1u);
    EXPECT_EQ(models::external_model_roots(env()), (std::vector<fs::path>{local_ / "whisper.cpp/models"}));
}

TEST_F(ExternalScanTest, EngineModelsOutsideTheProgramAreFoundAndTheListAgreesWithTheFinder) {
    sparse_file(home_ / "Downloads/small.bin", 10'000'000);
    const fs::path rev = parakeet_small_revision();
    // An incomplete GigaAM revision is no model.
    write_bytes(home_ / ".cache/huggingface/hub/models--istupakov--gigaam-v3-onnx/snapshots/g/v3_ctc.onnx", "m");

    const Json models_found = models::find_external_engine_models(env())["models"];
    ASSERT_EQ(models_found.size(), 2u) << models_found;
    EXPECT_EQ(models_found[0]["model_id"], "small");
    // The file is offered under the name the loader looks for, whatever it is called where it was
    // found.
    EXPECT_EQ(models_found[0]["files"][0]["local_name"], "ggml-small.bin");
    EXPECT_EQ(models_found[0]["files"][0]["source_path"], (home_ / "Downloads/small.bin").string());
    // An empty subfolder means the file goes directly into the ggml folder; Parakeet below needs a
    // folder of its own.
    EXPECT_EQ(models_found[0]["target_subdir"], "");
    const Json& parakeet = models_found[1];
    EXPECT_EQ(parakeet["engine"], "larkspeech");
    EXPECT_EQ(parakeet["service"], "parakeet");
    EXPECT_EQ(parakeet["target_subdir"], "parakeet-ctc-0.6b-ONNX");
    EXPECT_EQ(parakeet["source_path"], rev.string());
    // The "onnx/" part of the repository path is dropped from the local name. The size is 16: one
    // "x" plus the 15 characters of "onnx/model.onnx".
    EXPECT_EQ(parakeet["files"][0], (Json{{"local_name", "model.onnx"},
                                          {"source_path", (rev / "onnx/model.onnx").string()},
                                          {"size_bytes", std::string("xonnx/model.onnx").size()}}));

    // The model list reads the process environment.
    const char* old_home = std::getenv("HOME");
    // The value is copied because setenv may invalidate the text getenv pointed to. After that the
    // old pointer serves just to tell whether HOME was set.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home_.c_str(), 1);
    const Json list = model_commands::build_model_list(*backend_);
    // HOME is put back before the next assertion, since a failed ASSERT leaves the test at once
    // and would pass the temporary home on to later tests. An unset HOME is unset again rather
    // than left empty.
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
    const auto it = std::find_if(list.begin(), list.end(), [](const Json& e) { return e["id"] == "parakeet-small"; });
    ASSERT_NE(it, list.end());
    // The cached revision holds the CTC model under its repository path
    // (onnx/model.onnx), which no loader reads where it lies: the list agrees
    // with the finder, the status and the load that it is not installed
    // (the import above offers it).
    EXPECT_EQ((*it)["installed"], false);
    EXPECT_EQ((*it)["local_path"], nullptr);
}

TEST_F(ExternalScanTest, LegacyModelsFoldersByTotalWithoutTheProgramsOwn) {
    const fs::path appdata = make_temp_dir("appdata");
    env_["APPDATA"] = appdata.string();
    // One byte is enough here: the legacy search counts files and has no minimum size.
    sparse_file(local_ / "Brimvale/models/ggml/a.bin", 1);
    fs::create_directories(local_ / "Brimvale/models/parakeet/some-model");  // folders do not count
    sparse_file(appdata / "Brimvale/models/ggml/a.bin", 1);
    sparse_file(appdata / "Brimvale/models/gigaam/b", 1);
    // The executable's folder is the program's own models folder's parent.
    const fs::path own = data_paths::data_dir() / "models";
    // The program's own folder holds a file too, so its absence from the result is due to the
    // exclusion and not to being empty.
    sparse_file(own / "ggml/c.bin", 1);
    // The path names an executable inside the data folder, which makes the "models" folder beside
    // it the program's own. The file itself is not created.
    const Json roots = models::find_legacy_models_roots({data_paths::data_dir() / "brimvale", std::nullopt}, env());
    // The larger total comes first: 1 ggml and 1 gigaam give 2 under APPDATA, against 1 under
    // LOCALAPPDATA, where the empty-handed parakeet folder adds 0. Both roots carry the source
    // "AppData".
    EXPECT_EQ(roots, (Json{{"roots",
                            {{{"path", (appdata / "Brimvale/models").string()}, {"source", "AppData"}, {"ggml", 1},
                              {"parakeet", 0}, {"gigaam", 1}, {"total", 2}},
                             {{"path", (local_ / "Brimvale/models").string()}, {"source", "AppData"}, {"ggml", 1},
                              {"parakeet", 0}, {"gigaam", 0}, {"total", 1}}}}}));
}

}  // namespace
}  // namespace brimvale::testing

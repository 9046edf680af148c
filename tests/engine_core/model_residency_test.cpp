/*
 * Exercises how models get into and out of an engine's slot, against a fake backend that records
 * its loads and can be told to fail, pause or report a CPU fallback. A typical test installs
 * files, writes settings, calls a residency function and then checks the slot, the emitted events
 * and what is left on disk. The load guard and the inference counters are the state that loads and
 * unloads share: a claimed guard turns other loads away, and a running inference defers an unload.
 * Both belong to a backend, so a test that replaces the backend must do so before installing
 * anything into it.
 */
#include "engine_test_support.hpp"

#include <future>
#include <thread>

namespace brimvale::testing {
namespace {

using engine::inference::EngineKind;

// The id "base" becomes models/ggml/ggml-base.bin under the data root. The folder matters as much
// as the name: unload_if_loaded refuses to remove a file outside the models folders, so the delete
// tests depend on this location. The file is really written, because those tests look on disk to
// see whether it went.
class ModelResidencyTest : public EngineTest {
protected:
    // An installed GGML file in the fake backend: resolvable and listed.
    void install_ggml(const std::string& id) {
        const auto path = data_root() / "models" / "ggml" / ("ggml-" + id + ".bin");
        write_file(path, "ggml");
        // The lookup is keyed by the bare id, without the "ggml-" prefix or the ".bin" suffix that
        // the file name carries.
        backend->whisper_files[id] = path;
        backend->ggml_listing.push_back(path);
    }
};

// Runs each row on a fresh fixture by calling SetUp and TearDown by hand. GoogleTest has already
// called SetUp before the body and calls TearDown again after it, so both must tolerate being run
// twice in a row.
TEST_F(ModelResidencyTest, WhisperStartupLoadScenarios) {
    struct Case {
        const char* name;
        std::string model_size;
        std::vector<std::string> installed;
        std::optional<std::string> loaded;  // the id that ends in the slot
        std::vector<std::string> events;    // model events, in order
        std::string model_size_after;
        // WARN lines: none where nothing is installed yet (the first start);
        // unset: not checked.
        std::optional<std::size_t> warnings;
    };
    // The rows separate two kinds of mismatch. With "large-v3" configured and only "tiny"
    // installed, "tiny" is loaded and also written back as the setting. With "parakeet-large"
    // configured and "tiny" installed, nothing loads, no event is sent and the setting stays,
    // since the id belongs to another engine.
    const std::vector<Case> cases = {
        {"configured model present", "base", {"tiny", "base"}, "base", {"bv:model_loaded"}, "base", std::nullopt},
        {"configured missing, falls back to an installed one", "large-v3", {"tiny"}, "tiny", {"bv:model_loaded"}, "tiny", std::nullopt},
        {"configured missing, nothing installed", "large-v3", {}, std::nullopt, {"bv:no_models_available"}, "large-v3", 0},
        {"empty setting scans and loads the first file", "", {"small"}, "small", {"bv:model_loaded"}, "small", std::nullopt},
        {"setting with a slash scans too", "org/repo", {"small"}, "small", {"bv:model_loaded"}, "small", std::nullopt},
        {"empty setting, nothing installed: only a log line", "", {}, std::nullopt, {}, "", 0},
        {"a Parakeet id is not a GGML model", "parakeet-large", {"tiny"}, std::nullopt, {}, "parakeet-large", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& id : c.installed) install_ggml(id);
        set_settings({{"model_size", c.model_size}});
        // Capture starts after the row's setup and the warnings are counted before the queries
        // below, so the number covers the autoload alone.
        LogCapture logs;

        engine::residency::autoload_whisper_model(*backend);

        if (c.warnings) {
            std::size_t warned = 0;
            for (const auto& r : logs.records()) warned += r.level >= log::Level::Warn ? 1 : 0;
            EXPECT_EQ(warned, *c.warnings);
        }

        const auto loaded = engine::residency::loaded_model_info(*backend, EngineKind::Whisper);
        EXPECT_EQ(loaded ? std::optional(loaded->id) : std::nullopt, c.loaded);
        std::vector<std::string> model_events;
        // Settings writes announce themselves with their own event. Leaving it out keeps the
        // comparison to model events, whether or not a fallback rewrote the setting.
        for (const auto& n : events.names())
            if (n != "bv:settings_changed") model_events.push_back(n);
        EXPECT_EQ(model_events, c.events);
        // Read back from disk, so a fallback that changed the setting only in memory would fail
        // here.
        EXPECT_EQ(settings_on_disk()["model_size"], c.model_size_after);
        EXPECT_FALSE(backend->load_guard().in_progress()) << "the guard is released";
        if (c.events == std::vector<std::string>{"bv:no_models_available"}) {
            EXPECT_EQ(events.payloads("bv:no_models_available")[0], (Json{{"service", "whisper-cpp"}}));
        }
        if (c.loaded) {
            EXPECT_EQ(events.payloads("bv:model_loaded")[0], (Json{{"model", *c.loaded}}));
        }
        TearDown();
    }
}

// The file is installed and resolves, so the failure comes from the load itself and not from the
// lookup. The slot must stay empty afterwards, and the event must carry the backend's own reason.
TEST_F(ModelResidencyTest, FailedLoadReportsTheErrorDisplayText) {
    install_ggml("base");
    backend->failing_loads.insert("base");
    set_settings({{"model_size", "base"}});

    engine::residency::autoload_whisper_model(*backend);

    ASSERT_EQ(events.payloads("bv:model_load_error").size(), 1u);
    EXPECT_EQ(events.payloads("bv:model_load_error")[0]["model"], "base");
    // A substring search, because the display text may wrap the backend's message in a prefix.
    EXPECT_NE(events.payloads("bv:model_load_error")[0]["error"].get<std::string>().find("corrupt model base"),
              std::string::npos);
    EXPECT_FALSE(engine::residency::loaded_model_info(*backend, EngineKind::Whisper));
}

// Contrasts an empty selection with a wrong one. With no setting, the engine's installed model is
// picked and loaded. With a configured id that is not on disk, the load fails with "not_found"
// even though another model of that engine is installed: unlike the Whisper rows above, there is
// no fallback.
TEST_F(ModelResidencyTest, ActiveEngineSelectsTheAutoload) {
    struct Case {
        EngineKind kind;
        Json settings;
        std::optional<std::string> loaded;
        std::string event;
        Json payload;
    };
    const fs::path giga = data_root() / "models" / "gigaam" / "gigaam-v3-int8";
    const fs::path para = data_root() / "models" / "parakeet" / "my-parakeet";
    const std::vector<Case> cases = {
        {EngineKind::GigaAM, Json::object(), "gigaam-v3-int8", "bv:model_loaded", {{"model", "gigaam-v3-int8"}}},
        {EngineKind::GigaAM, {{"gigaam_model", "gigaam-v2"}}, std::nullopt, "bv:model_load_error",
         {{"model", "gigaam-v2"}, {"error", "model file not found on disk"}, {"code", "not_found"}}},
        {EngineKind::Parakeet, Json::object(), "my-parakeet", "bv:model_loaded", {{"model", "my-parakeet"}}},
        {EngineKind::Parakeet, {{"parakeet_model", "parakeet-small"}}, std::nullopt, "bv:model_load_error",
         {{"model", "parakeet-small"}, {"error", "model file not found on disk"}, {"code", "not_found"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        SetUp();
        // Both engines have a model in each row, so which one loads can be decided only by the
        // active engine. These models are directories, where a GGML model is a single file.
        fs::create_directories(giga);
        fs::create_directories(para);
        backend->gigaam_dirs["gigaam-v3-int8"] = giga;
        backend->parakeet_dirs["my-parakeet"] = para;
        set_settings(c.settings);
        engine::inference::set_active_engine(c.kind);

        engine::residency::autoload_active_model(*backend);

        const auto loaded = engine::residency::loaded_model_info(*backend, c.kind);
        EXPECT_EQ(loaded ? std::optional(loaded->id) : std::nullopt, c.loaded);
        ASSERT_EQ(events.payloads(c.event).size(), 1u);
        EXPECT_EQ(events.payloads(c.event)[0], c.payload);
        TearDown();
    }
}

// An empty setting with nothing installed does send the event for these two engines, whereas the
// same situation for Whisper in the startup table sends none. The payload names the service, so
// one event serves several engines.
TEST_F(ModelResidencyTest, NoModelsOfAnEngineShowsTheEmptyState) {
    for (auto [kind, service] : {std::pair{EngineKind::Parakeet, "parakeet"}, std::pair{EngineKind::GigaAM, "gigaam"}}) {
        SCOPED_TRACE(service);
        SetUp();
        set_settings(Json::object());
        engine::inference::set_active_engine(kind);
        engine::residency::autoload_active_model(*backend);
        ASSERT_EQ(events.payloads("bv:no_models_available").size(), 1u);
        EXPECT_EQ(events.payloads("bv:no_models_available")[0], (Json{{"service", service}}));
        TearDown();
    }
}

TEST_F(ModelResidencyTest, OneLoadAtATime) {
    install_ggml("base");
    set_settings({{"model_size", "base"}});
    engine::residency::ModelLoadGuard& guard = backend->load_guard();
    // The test itself plays the part of a running load. Until end() is called below, both requests
    // must give up without loading and without touching the flag they did not set.
    ASSERT_TRUE(guard.begin());
    LogCapture logs;

    engine::residency::autoload_whisper_model(*backend);
    engine::residency::ensure_model_for_service(*backend, service::Service::WhisperCpp, SettingsSnapshot::current());

    EXPECT_TRUE(backend->loads.empty());
    EXPECT_TRUE(guard.in_progress()) << "a refused auto-load must not clear the holder's flag";
    // Two requests were refused but the count is 1: only one of the two paths writes this line.
    EXPECT_EQ(logs.count(log::Level::Info, "Whisper auto-load skipped: a model load is already in progress"), 1u);
    // A second begin() answers false at once. Were it to wait, this single thread would never
    // reach end().
    EXPECT_FALSE(guard.begin());
    guard.end();
    EXPECT_FALSE(guard.in_progress());
}

// Parks one load halfway with two promises: "entered" tells the test that the load has started,
// and "release" lets it finish. This makes the overlap certain instead of leaving it to timing.
TEST_F(ModelResidencyTest, ConcurrentAutoloadsLetExactlyOneThrough) {
    install_ggml("base");
    set_settings({{"model_size", "base"}});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    // Runs inside the fake's load, on the loading thread. A promise can be set only once, so a
    // second load getting this far would throw instead of passing unnoticed.
    backend->during_load = [&] {
        entered.set_value();
        released.wait();
    };
    std::thread first([this] { engine::residency::autoload_whisper_model(*backend); });
    // Without this wait the calls below could win the guard before the thread does, and the test
    // thread would then block in the hook on a release it has yet to give.
    entered.get_future().wait();
    // While the first load runs, every other request returns at once.
    for (int i = 0; i < 4; ++i) engine::residency::autoload_whisper_model(*backend);
    engine::residency::autoload_active_model(*backend);
    // Already 1 while the load is still parked, since the fake records a load before it runs the
    // hook.
    EXPECT_EQ(backend->loads.size(), 1u);
    EXPECT_TRUE(backend->load_guard().in_progress());
    // Must come before join(), because the thread cannot end until it is released.
    release.set_value();
    first.join();
    EXPECT_FALSE(backend->load_guard().in_progress());
    EXPECT_EQ(engine::residency::loaded_model_info(*backend, EngineKind::Whisper)->id, "base");
}

// The clock counts milliseconds and the answer is whole seconds, rounded down. An idle guard has
// no elapsed time at all, which is different from 0 seconds.
TEST_F(ModelResidencyTest, LoadElapsedFollowsTheInjectedClock) {
    std::atomic<std::uint64_t> now{1'000'000};
    engine::residency::ModelLoadGuard guard([&] { return now.load(); });
    EXPECT_FALSE(guard.elapsed_secs());
    ASSERT_TRUE(guard.begin());
    // 1999 ms is 1 s after rounding down. Adding 599'001 ms gives 601'000 ms, which is exactly 601
    // s.
    now += 1999;
    EXPECT_EQ(guard.elapsed_secs(), 1u);
    now += 599'001;
    EXPECT_EQ(guard.elapsed_secs(), 601u);
    guard.end();
    EXPECT_FALSE(guard.elapsed_secs());
}

TEST_F(ModelResidencyTest, DeleteModelTreatsALoadOlderThan600sAsStale) {
    std::atomic<std::uint64_t> now{5'000'000};
    // The clock is handed over at construction, so the backend has to be replaced. This comes
    // before install_ggml, which fills whichever backend is current.
    backend = std::make_shared<FakeModelBackend>([&] { return now.load(); });
    install_ggml("tiny");
    // Never matched by an end(): the test stands for a load that hangs, and the delete has to
    // clear the flag itself.
    ASSERT_TRUE(backend->load_guard().begin());

    now += 600'000;  // exactly 600 s: still a live load
    auto answer = engine::residency::unload_if_loaded(*backend, {{"model_id", "tiny"}});
    ASSERT_TRUE(answer);
    // Being busy is a normal answer with a status, not an error, and the file is left alone.
    EXPECT_EQ(*answer, (Json{{"status", "busy"}, {"reason", "model_loading"}, {"model_id", "tiny"}}));
    EXPECT_TRUE(fs::exists(backend->whisper_files["tiny"]));

    now += 1'000;  // 601 s: wedged
    LogCapture logs;
    answer = engine::residency::unload_if_loaded(*backend, {{"model_id", "tiny"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["success"], true);
    EXPECT_FALSE(fs::exists(backend->whisper_files["tiny"]));
    EXPECT_FALSE(backend->load_guard().in_progress());
    EXPECT_EQ(logs.count(log::Level::Warn,
                         "MODEL_LOADING held >600s — treating as stale (wedged load); clearing to allow delete"),
              1u);
}

// While the load state is held (a model's files being deleted), a load cannot
// begin; it gets its slot once the hold ends.
TEST_F(ModelResidencyTest, LoadWaitsWhileTheLoadStateIsHeld) {
    engine::residency::ModelLoadGuard& guard = backend->load_guard();
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task, so inside the block it would run before the hold is released and wait for a claim
    // that the hold is blocking.
    std::future<bool> claimed;
    {
        engine::residency::ModelLoadStateHold loads(guard);
        // The claimed slot is a temporary that ends with the return expression, so the guard is
        // free again by the time the future is ready.
        claimed = std::async(std::launch::async, [&guard] { return guard.claim().has_value(); });
        EXPECT_EQ(claimed.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        // Holding the load state is not itself a load: the flag stays clear while claims wait.
        EXPECT_FALSE(guard.in_progress());
    }
    EXPECT_TRUE(claimed.get());
    EXPECT_FALSE(guard.in_progress()) << "the slot ended with its claim";
}

TEST_F(ModelResidencyTest, DeleteModelUnloadsTheResidentModelFirst) {
    install_ggml("small");
    // The slot names the model with the "ggml-" prefix and the request names it without. The two
    // must count as the same model, or the file would be deleted while its model stayed resident.
    backend->put_in_slot(EngineKind::Whisper, "ggml-small");
    const auto answer = engine::residency::unload_if_loaded(*backend, {{"model_id", "small"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(engine::residency::loaded_model_info(*backend, EngineKind::Whisper));
    EXPECT_EQ(*answer, (Json{{"success", true}, {"model_id", "small"}, {"path", backend->whisper_files["small"].string()}}));
}

TEST_F(ModelResidencyTest, DeleteModelDuringInferenceDefersUnloadButDeletes) {
    install_ggml("small");
    backend->put_in_slot(EngineKind::Whisper, "small");
    // Counts as a running transcription for as long as this object lives, so it must outlast the
    // call below. Only the unload is put off; the file goes right away.
    engine::residency::InferenceScope running(backend->inference(), EngineKind::Whisper);
    LogCapture logs;
    const auto answer = engine::residency::unload_if_loaded(*backend, {{"model_id", "small"}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(engine::residency::loaded_model_info(*backend, EngineKind::Whisper)) << "the model stays while it transcribes";
    EXPECT_FALSE(fs::exists(backend->whisper_files["small"]));
    EXPECT_EQ(logs.count(log::Level::Warn, "unload_if_loaded: deferred for 'small' — inference in progress"), 1u);
}

// Three ways to fail: no id, an id that is not a string, and an id that resolves to nothing. Only
// the last one is a model error carrying a NotFound code.
TEST_F(ModelResidencyTest, DeleteModelErrors) {
    auto answer = engine::residency::unload_if_loaded(*backend, Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), AppError::engine("Missing model_id parameter").display());
    answer = engine::residency::unload_if_loaded(*backend, {{"model_id", 7}});
    ASSERT_FALSE(answer);
    answer = engine::residency::unload_if_loaded(*backend, {{"model_id", "nope"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppErrorKind::ModelLoad);
    EXPECT_EQ(answer.error().message(), "Model not found: nope");
    EXPECT_EQ(answer.error().code(), ErrorCode::NotFound);
}

TEST_F(ModelResidencyTest, DeleteModelRemovesNothingOutsideTheModelsFolders) {
    // A resolver that answers a file elsewhere (an old custom path, a planted
    // name) must not turn delete_model into "delete any file".
    const fs::path elsewhere = make_temp_dir("not-models") / "victim.bin";
    // The file exists and resolves, so the refusal can rest only on where it lies.
    write_file(elsewhere, "victim");
    backend->whisper_files["victim"] = elsewhere;
    const auto answer = engine::residency::unload_if_loaded(*backend, {{"model_id", "victim"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "Command error: Refusing to delete '" + elsewhere.string() +
                                            "': it is not inside the models folders");
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(ModelResidencyTest, UnloadEngineDefersWhileItsEngineTranscribes) {
    backend->put_in_slot(EngineKind::Parakeet, "parakeet-large");
    {
        // Scopes of one engine add up, so the counter reads 2 here. The unload goes through only
        // after both have ended at the closing brace.
        engine::residency::InferenceScope a(backend->inference(), EngineKind::Parakeet);
        engine::residency::InferenceScope b(backend->inference(), EngineKind::Parakeet);
        EXPECT_EQ(backend->inference().in_progress(EngineKind::Parakeet), 2u);
        EXPECT_EQ(engine::residency::unload_engine(*backend, EngineKind::Parakeet), (Json{{"deferred", true}, {"reason", "inference_in_progress"}}));
        EXPECT_TRUE(engine::residency::loaded_model_info(*backend, EngineKind::Parakeet));
        // Another engine's inference does not hold this one.
        EXPECT_EQ(engine::residency::unload_engine(*backend, EngineKind::Whisper), (Json{{"deferred", false}}));
    }
    EXPECT_EQ(engine::residency::unload_engine(*backend, EngineKind::Parakeet), (Json{{"deferred", false}}));
    EXPECT_FALSE(engine::residency::loaded_model_info(*backend, EngineKind::Parakeet));
}

// Each backend has its own load guard and inference counters: a load or a
// recognition running on one holds nothing of another.
TEST_F(ModelResidencyTest, TwoBackendsShareNeitherLoadsNorInferences) {
    install_ggml("base");
    set_settings({{"model_size", "base"}});
    FakeModelBackend other;
    other.put_in_slot(EngineKind::Whisper, "tiny");
    // The slot must be kept in a variable, since dropping it would end the claim and leave the
    // other backend idle.
    const auto other_load = other.load_guard().claim();
    ASSERT_TRUE(other_load);
    engine::residency::InferenceScope other_running(other.inference(), EngineKind::Whisper);

    engine::residency::autoload_whisper_model(*backend);
    EXPECT_EQ(backend->loads, std::vector<std::string>{"base"});
    EXPECT_FALSE(backend->load_guard().in_progress());
    EXPECT_TRUE(other.load_guard().in_progress());
    EXPECT_EQ(engine::residency::unload_engine(*backend, EngineKind::Whisper), (Json{{"deferred", false}}));
    EXPECT_EQ(engine::residency::unload_engine(other, EngineKind::Whisper),
              (Json{{"deferred", true}, {"reason", "inference_in_progress"}}));
}

// Remote services count as loaded with no model in any slot, while local ones depend on theirs.
// Names are matched by case: "Whisper" is unknown, falls back to the empty Whisper slot and
// answers false with one warning.
TEST_F(ModelResidencyTest, ServiceQueries) {
    backend->put_in_slot(EngineKind::GigaAM, "gigaam-v3-int8");
    LogCapture logs;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"openai", true}, {"yandex", true}, {"remote-server", true}, {"gigaam", true},
        {"parakeet", false}, {"whisper-cpp", false}, {"Whisper", false},
    };
    for (const auto& [service, loaded] : cases) EXPECT_EQ(engine::residency::is_service_model_loaded(*backend, service), loaded) << service;
    EXPECT_EQ(logs.count(log::Level::Warn, "is_service_model_loaded: unknown service 'Whisper', defaulting to whisper"), 1u);
}

// put_in_slot fills the slot without recording a load, so the list stays empty until a real
// reload. The snapshot is taken again after the second settings change, so that it carries the new
// selection.
TEST_F(ModelResidencyTest, EnsureModelReloadsOnlyWhenTheSelectionDiffers) {
    install_ggml("base");
    install_ggml("small");
    backend->put_in_slot(EngineKind::Whisper, "base");
    set_settings({{"model_size", "base"}});
    engine::residency::ensure_model_for_service(*backend, service::Service::WhisperCpp, SettingsSnapshot::current());
    EXPECT_TRUE(backend->loads.empty());

    set_settings({{"model_size", "small"}});
    engine::residency::ensure_model_for_service(*backend, service::Service::WhisperCpp, SettingsSnapshot::current());
    EXPECT_EQ(backend->loads, std::vector<std::string>{"small"});
    ASSERT_FALSE(events.payloads("bv:transcription_progress").empty());
    EXPECT_EQ(events.payloads("bv:transcription_progress")[0], (Json{{"stage", "Loading model"}, {"percent", 0}}));
}

TEST_F(ModelResidencyTest, CpuFallbackOffersALighterModel) {
    install_ggml("small");
    install_ggml("large-v3-turbo");
    // The sizes make "small" the lighter choice, at 465 million bytes against 1.6 billion, and
    // whisper_cpu_model names it as the target. Since it is installed, the offer says so. The
    // loaded model is not swapped, only the event is sent.
    backend->catalog_sizes = {{"small", 465'000'000}, {"large-v3-turbo", 1'600'000'000}};
    backend->gpu_fallback = "No Vulkan device available — whisper is running on CPU";
    set_settings({{"model_size", "large-v3-turbo"}, {"whisper_cpu_model", "small"}});

    engine::residency::autoload_whisper_model(*backend);

    ASSERT_EQ(events.payloads("bv:gpu_fallback").size(), 1u);
    EXPECT_EQ(events.payloads("bv:gpu_fallback")[0]["model"], "large-v3-turbo");
    ASSERT_EQ(events.payloads("bv:cpu_downgrade").size(), 1u);
    EXPECT_EQ(events.payloads("bv:cpu_downgrade")[0],
              (Json{{"current", "large-v3-turbo"}, {"target", "small"}, {"target_installed", true}}));

    // On the GPU: neither event.
    TearDown();
    // A fresh fixture drops the events of the first half, which would otherwise fail the two
    // emptiness checks below.
    SetUp();
    install_ggml("large-v3-turbo");
    backend->on_gpu = true;
    set_settings({{"model_size", "large-v3-turbo"}});
    engine::residency::autoload_whisper_model(*backend);
    EXPECT_TRUE(events.payloads("bv:gpu_fallback").empty());
    EXPECT_TRUE(events.payloads("bv:cpu_downgrade").empty());
}

}  // namespace
}  // namespace brimvale::testing

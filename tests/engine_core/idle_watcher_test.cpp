/*
 * Checks when an idle model is unloaded, mostly by making single watcher ticks against a world
 * whose clock and flags the test sets, so no real time has to pass. FakeWorld turns its atomics
 * into the callbacks of IdleWatcherDeps, and a tick is judged by its result, the unload count, the
 * activity time and the events EngineTest recorded. Two tests use the default deps over the fake
 * backend instead. The last two run real watchers in the background, so they poll for results, and
 * their worlds are declared first to outlive the watchers.
 */
#include "engine/residency/idle_watcher.hpp"
#include "engine_test_support.hpp"
#include "support/eventually.hpp"
#include "support/recorder_fakes.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace brimvale::testing {
namespace {

using engine::residency::IdleTick;

// A watcher world the test owns: its clock, activity, busy state and what got
// unloaded. A recording that is starting is the real lifecycle hold.
struct FakeWorld {
    // Both times start equal, so a fresh world has been idle for 0 seconds until a test moves the
    // clock. The fields are atomic because a started watcher uses them while the test reads and
    // sets them.
    std::atomic<std::uint64_t> now{1'700'000'000};
    std::atomic<std::uint64_t> last_activity{1'700'000'000};
    std::atomic<bool> busy{false};
    std::atomic<bool> loading{false};
    std::atomic<bool> model_loaded{true};
    std::atomic<bool> llm_unloads{false};
    std::atomic<int> unloads{0};

    // Nearly all callbacks capture this, so the world has to outlive the returned deps and a
    // watcher started with them.
    engine::residency::IdleWatcherDeps deps() {
        engine::residency::IdleWatcherDeps d;
        d.now_secs = [this] { return now.load(); };
        d.last_activity = [this] { return last_activity.load(); };
        // A skipped tick restarts the idle period through this, by setting the activity time to
        // the world's own clock.
        d.record_activity = [this] { last_activity = now.load(); };
        d.is_busy = [this] { return busy.load(); };
        d.load_in_progress = [this] { return loading.load(); };
        d.active_model_loaded = [this] { return model_loaded.load(); };
        // Asks the process-wide recorder, so worlds share the answer. A test makes the attempt
        // fail by taking hold_lifecycle itself.
        d.try_hold_recording = [] { return engine::audio::recorder().try_hold_lifecycle(); };
        // The limit handed in is ignored; the flag alone decides whether a local LLM counts as
        // unloaded.
        d.unload_local_llm_if_idle = [this](std::uint64_t) { return llm_unloads.load(); };
        // Clearing the flag along with the count keeps a repeating watcher at one unload until a
        // test sets model_loaded again.
        d.unload_active_model = [this] {
            ++unloads;
            model_loaded = false;
        };
        return d;
    }
};

class IdleWatcherTest : public EngineTest {};

TEST_F(IdleWatcherTest, IdleModelUnloadsAfterItsLimit) {
    set_settings({{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 15}});
    FakeWorld world;
    const auto deps = world.deps();

    // 15 minutes are 900 s, so the model has now been idle for 899 s, one second short.
    world.now += 15 * 60 - 1;
    EXPECT_EQ(engine::residency::idle_watcher_tick(deps), IdleTick::BelowLimit);
    EXPECT_EQ(world.unloads, 0);

    // Exactly 900 s already counts as reached.
    world.now += 1;
    EXPECT_EQ(engine::residency::idle_watcher_tick(deps), IdleTick::Unloaded);
    EXPECT_EQ(world.unloads, 1);
    ASSERT_EQ(events.payloads("bv:model_unloaded").size(), 1u);
    // The whole payload is compared: the speech model's event has no engine field, which tells it
    // from the local LLM's.
    EXPECT_EQ(events.payloads("bv:model_unloaded")[0], (Json{{"reason", "idle_timeout"}}));

    // Afterwards nothing is loaded: later ticks do nothing and leave the
    // activity time alone.
    world.now += 3600;
    EXPECT_EQ(engine::residency::idle_watcher_tick(deps), IdleTick::NothingLoaded);
    EXPECT_EQ(world.last_activity, 1'700'000'000u);
    EXPECT_EQ(events.payloads("bv:model_unloaded").size(), 1u);
}

TEST_F(IdleWatcherTest, TickScenarios) {
    // restarts_idle_period says whether the tick has to move last_activity. Busy and loading ticks
    // do, so the full limit counts again from there.
    struct Case {
        const char* name;
        Json settings;
        std::uint64_t idle_secs;
        std::function<void(FakeWorld&)> arrange;
        IdleTick expected;
        bool restarts_idle_period;
    };
    // One minute, so the rows with 120 idle seconds are past the limit and only the state they
    // arrange explains why the model is not unloaded.
    const Json on = {{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 1}};
    // In the last row the activity lies 500 s after the clock. A plain unsigned subtraction would
    // wrap to a huge idle time and unload the model, so BelowLimit shows that the difference stops
    // at 0.
    const std::vector<Case> cases = {
        {"switched off: nothing at all", {{"model_idle_unload_minutes", 0}}, 9999, [](FakeWorld& w) { w.llm_unloads = true; },
         IdleTick::Disabled, false},
        {"limit 0 unloads at the first idle tick", {{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 0}}, 0,
         [](FakeWorld&) {}, IdleTick::Unloaded, false},
        {"recording or processing", on, 120, [](FakeWorld& w) { w.busy = true; }, IdleTick::SkippedBusy, true},
        {"a model is loading", on, 120, [](FakeWorld& w) { w.loading = true; }, IdleTick::SkippedLoading, true},
        {"nothing loaded", on, 120, [](FakeWorld& w) { w.model_loaded = false; }, IdleTick::NothingLoaded, false},
        {"clock before the last activity counts as 0 s", on, 0,
         [](FakeWorld& w) { w.last_activity = w.now.load() + 500; }, IdleTick::BelowLimit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        set_settings(c.settings);
        FakeWorld world;
        world.now += c.idle_secs;
        c.arrange(world);
        // Read after arrange, which may itself move the activity time; read earlier, the last row
        // would look like a restarted period.
        const auto before = world.last_activity.load();
        EXPECT_EQ(engine::residency::idle_watcher_tick(world.deps()), c.expected);
        // A restart is visible only because the clock is ahead: the restarting rows go from
        // 1'700'000'000 to 1'700'000'120.
        EXPECT_EQ(world.last_activity != before, c.restarts_idle_period);
        EXPECT_EQ(world.unloads, c.expected == IdleTick::Unloaded ? 1 : 0);
        // The disabled row has a local LLM ready to unload, so an empty log shows that it was not
        // reported either.
        if (c.expected == IdleTick::Disabled) {
            EXPECT_TRUE(events.names().empty());
        }
    }
}

TEST_F(IdleWatcherTest, RecordingThatIsStartingKeepsTheModel) {
    set_settings({{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 1}});
    FakeWorld world;
    world.now += 61;
    // Held to the end of the test, so the tick's own attempt fails. At 61 s the one-minute limit
    // is past, and the hold alone keeps the model.
    const auto starting = engine::audio::recorder().hold_lifecycle();
    EXPECT_EQ(engine::residency::idle_watcher_tick(world.deps()), IdleTick::SkippedRecordingStarting);
    EXPECT_EQ(world.unloads, 0);
    EXPECT_EQ(world.last_activity, world.now.load());
}

TEST_F(IdleWatcherTest, LocalLlmUnloadIsReportedOnEveryEnabledTick) {
    set_settings({{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 10}});
    FakeWorld world;
    world.llm_unloads = true;
    // The speech model has been idle for 0 of 600 s, yet the LLM's event is sent: its unloading
    // does not wait for the speech model's limit and does not change the tick's result.
    EXPECT_EQ(engine::residency::idle_watcher_tick(world.deps()), IdleTick::BelowLimit);
    ASSERT_EQ(events.payloads("bv:model_unloaded").size(), 1u);
    EXPECT_EQ(events.payloads("bv:model_unloaded")[0], (Json{{"reason", "idle_timeout"}, {"engine", "llm-local"}}));
}

TEST_F(IdleWatcherTest, DefaultWorldUnloadsTheActiveModelAndSkipsWhileRecording) {
    // A limit of 0 takes time out of the picture, leaving the recorder's state and hold to decide
    // each tick.
    set_settings({{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 0}});
    backend->put_in_slot(engine::inference::EngineKind::Whisper, "base");
    // No local LLM handed: nothing to unload there.
    auto deps = engine::residency::default_idle_watcher_deps(*backend, engine::audio::recorder(), {});

    engine::audio::place_state(engine::audio::recorder(), engine::audio::AudioState::processing());
    EXPECT_EQ(engine::residency::idle_watcher_tick(deps), IdleTick::SkippedBusy);
    EXPECT_TRUE(engine::residency::loaded_model_info(*backend, engine::inference::EngineKind::Whisper));

    engine::audio::place_state(engine::audio::recorder(), engine::audio::AudioState::idle());
    {
        // The inner scope releases the hold before the next tick, which then has nothing left to
        // stop it.
        const auto starting = engine::audio::recorder().hold_lifecycle();
        EXPECT_EQ(engine::residency::idle_watcher_tick(deps), IdleTick::SkippedRecordingStarting);
    }
    EXPECT_EQ(engine::residency::idle_watcher_tick(deps), IdleTick::Unloaded);
    EXPECT_FALSE(engine::residency::loaded_model_info(*backend, engine::inference::EngineKind::Whisper));
}

TEST_F(IdleWatcherTest, DefaultWorldCountsOnItsRecorderAndUnloadsTheLocalLlmItIsHanded) {
    set_settings({{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 10}});
    backend->put_in_slot(engine::inference::EngineKind::Whisper, "base");
    // A recorder apart from the process-wide one, to show that the deps read the activity time
    // from the one they are given.
    engine::audio::Recorder recorder;
    std::vector<std::uint64_t> llm_limits;
    const auto deps = engine::residency::default_idle_watcher_deps(*backend, recorder, [&llm_limits](std::uint64_t limit_secs) {
        llm_limits.push_back(limit_secs);
        return true;
    });

    // Just used: the speech model stays, the local LLM is asked with the limit.
    recorder.record_engine_activity();
    EXPECT_EQ(engine::residency::idle_watcher_tick(deps), IdleTick::BelowLimit);
    EXPECT_TRUE(engine::residency::loaded_model_info(*backend, engine::inference::EngineKind::Whisper));
    // 10 minutes arrive as 600 s, and the single entry shows one call for the tick.
    EXPECT_EQ(llm_limits, std::vector<std::uint64_t>{600});
    ASSERT_EQ(events.payloads("bv:model_unloaded").size(), 1u);
    EXPECT_EQ(events.payloads("bv:model_unloaded")[0], (Json{{"reason", "idle_timeout"}, {"engine", "llm-local"}}));
}

TEST_F(IdleWatcherTest, WatcherTicksAtOnceAndStopsOnRequest) {
    set_settings({{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 0}});
    FakeWorld world;
    LogCapture logs;
    engine::residency::IdleWatcher watcher;
    // An hour's period rules out a second tick during the test, so the unload counted below comes
    // from the first.
    watcher.start(world.deps(), std::chrono::hours(1));
    // The first tick comes at once, not after the period.
    for (int i = 0; i < 500 && world.unloads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(world.unloads, 1);

    watcher.stop();
    for (int i = 0; i < 500 && logs.count(log::Level::Info, "Model idle watcher stopped") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(logs.count(log::Level::Info, "Model idle watcher stopped"), 1u);
    watcher.stop();  // nothing left to stop
}

// Each watcher value stops only the watcher it started: stopping one leaves
// the other ticking, and stopping a value that runs nothing stops nothing.
TEST_F(IdleWatcherTest, AWatcherStoppedThroughItsOwnValueLeavesAnotherRunning) {
    set_settings({{"model_idle_unload_enabled", true}, {"model_idle_unload_minutes", 0}});
    FakeWorld first_world;
    FakeWorld second_world;
    LogCapture logs;
    const auto stopped = [&logs] { return logs.count(log::Level::Info, "Model idle watcher stopped"); };
    engine::residency::IdleWatcher first;
    engine::residency::IdleWatcher second;
    engine::residency::IdleWatcher idle;
    first.start(first_world.deps(), std::chrono::milliseconds(5));
    second.start(second_world.deps(), std::chrono::milliseconds(5));
    ASSERT_TRUE(test::eventually([&] { return first_world.unloads == 1 && second_world.unloads == 1; }));

    idle.stop();
    first.stop();
    // The first watcher must be seen to have stopped before its world is loaded again, or a tick
    // still under way could unload it once more.
    ASSERT_TRUE(test::eventually([&] { return stopped() == 1u; }));
    // Loaded again in both worlds: only the watcher still running unloads.
    first_world.model_loaded = true;
    second_world.model_loaded = true;
    EXPECT_TRUE(test::eventually([&] { return second_world.unloads == 2; }));
    // Four periods of 5 ms, time enough for a first watcher still running to unload again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first_world.unloads, 1);
    EXPECT_EQ(stopped(), 1u);

    second.stop();
    EXPECT_TRUE(test::eventually([&] { return stopped() == 2u; }));
}

}  // namespace
}  // namespace brimvale::testing

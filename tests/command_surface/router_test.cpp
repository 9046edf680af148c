/*
 * Sends commands by name, with JSON parameters, through the engine router and compares the value
 * or error text that comes back. Some commands are answered by handlers that a test adds to a
 * table, others by the router itself from the calls in its services, which a test can replace one
 * at a time. The tests also cover how parameters are read, what happens when a handler throws or
 * answers from another thread, and which table is consulted. The automated-run flag, start-up
 * notes and store-reset notices outlive a single command, so the tests that use them set or clear
 * them around their checks.
 */
#include "command_test_support.hpp"
#include "data/data_folder_status.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "data/startup_notes.hpp"
#include "data/store_reset_notices.hpp"
#include "engine/history/history_command_handlers.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/recorder_fakes.hpp"

#include "engine/router/blocking_handler.hpp"
#include "engine/router/params.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace brimvale::testing {
namespace {

using engine::router::AwaitedHandler;
using engine::router::Completion;
using engine::router::DirectHandler;
using engine::router::EngineCommand;
using engine::router::EngineResult;

using RouterTest = EngineCommandTest;

// The router's services cannot be made with a call left out or empty: a
// build that does not wire one fails to compile instead of answering "not
// available" at run time.
static_assert(!std::is_default_constructible_v<engine::router::RouterServices>);
// A null pointer is refused as a call at compile time.
static_assert(!std::is_constructible_v<RequiredCall<void()>, std::nullptr_t>);
// A plain function pointer is refused as well, since it may be null at run time and its type
// cannot show that.
static_assert(!std::is_constructible_v<RequiredCall<void()>, void (*)()>);

TEST_F(RouterTest, AutomatedRunFlagIsSwitchedByTheRouter) {
    settings_cache::set_e2e_mode(true);
    for (const Json& params : {Json(nullptr), Json("yes"), Json::object()}) {
        SCOPED_TRACE(params.dump());
        // The flag is raised again for each shape of parameters because the expected result is
        // that it drops. Null, a bare string and an object without "active" all count as the flag
        // being absent, which means off.
        settings_cache::set_e2e_mode(true);
        EXPECT_EQ(run_engine_command("set_e2e_mode", params).value(), (Json{{"success", true}}));
        EXPECT_FALSE(settings_cache::e2e_mode());
    }
    // A flag of the wrong type is refused and changes nothing.
    settings_cache::set_e2e_mode(true);
    EXPECT_EQ(run_engine_command("set_e2e_mode", {{"active", "true"}}).error(),
              "Command error: invalid argument 'active' of command 'set_e2e_mode': expected a boolean");
    EXPECT_TRUE(settings_cache::e2e_mode());
    EXPECT_EQ(run_engine_command("set_e2e_mode", {{"active", true}}).value(), (Json{{"success", true}}));
    EXPECT_EQ(run_engine_command("get_e2e_mode", Json::object()).value(), (Json{{"active", true}}));
    // The flag is left off so that later tests in the process do not start in automated mode.
    settings_cache::set_e2e_mode(false);
}

TEST_F(RouterTest, AFolderThatRefusesTheStartProbeIsNotedAndAnsweredWhenAsked) {
    using platform::sim::FsOp;
    const auto config = make_temp_dir("config");
    const auto data = make_temp_dir("data");
    const auto error = [](std::errc e) { return std::make_error_code(e); };
    // Each row makes one file-system operation fail in one folder. Together they cover the steps
    // of the start probe: making the folder, opening the probe file, writing it and flushing it.
    const struct {
        const char* what;
        FsOp op;
        std::filesystem::path folder;  // empty: no failure
        std::errc error;
    } cases[] = {
        {"both take a file", FsOp::OpenWrite, {}, {}},
        {"read-only data folder", FsOp::OpenWrite, data, std::errc::read_only_file_system},
        {"full settings folder", FsOp::Write, config, std::errc::no_space_on_device},
        {"flush refused", FsOp::Sync, data, std::errc::io_error},
        {"folder cannot be made", FsOp::CreateDirectories, data, std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Notes pile up for the whole process, so without this reset a row would also find the
        // note of the row before it.
        startup_notes::reset_startup_notes_for_testing();
        platform::sim::SimFileSystem disk;
        if (!c.folder.empty()) {
            // Making a folder fails on the folder's own path, while the other operations fail on
            // the probe file inside it. A failure set on the wrong path would never be hit.
            const auto target = c.op == FsOp::CreateDirectories ? c.folder : c.folder / data_paths::kWriteProbe;
            disk.fail(c.op, target, error(c.error));
        }
        // The data folder is listed twice, yet the checks below want one note and one reported
        // failure for it.
        const auto found = data_folder_status::check_at_start(disk, {config, data, data});
        const auto router = neutral_router_services(handlers_, llm_cancel_, found);
        const Json answer = run_engine_command("get_data_folder_status", Json::object(), router).value();
        if (c.folder.empty()) {
            EXPECT_EQ(answer, (Json{{"writable", true}}));
            EXPECT_TRUE(startup_notes::queued_startup_notes().empty());
            EXPECT_FALSE(std::filesystem::exists(data / data_paths::kWriteProbe)) << "the probe is removed";
            continue;
        }
        // The expected text comes from the error code itself, because the wording of system
        // messages differs between libraries. The answer and the queued note must both carry it.
        const Json told = {{"writable", false}, {"path", c.folder.string()}, {"error", error(c.error).message()}};
        EXPECT_EQ(answer, told);
        EXPECT_EQ(startup_notes::queued_startup_notes(),
                  (std::vector<std::string>{c.folder.string() + " cannot be written (" + error(c.error).message() +
                                            "): nothing can be saved this run (settings, history, recordings)"}));
        EXPECT_EQ(disk.failures_reported(), 1) << "the first refusal ends the probe";
    }
    startup_notes::reset_startup_notes_for_testing();

    // An earlier data folder left as it was rides along with either answer,
    // for a page that missed its start-up notice.
    const Json earlier = {{"path", "/home/u/.config/Brimvale/data"}, {"in_use", "/home/u/.local/share/Brimvale"}};
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable);
        data_folder_status::DataFolderStatus status;
        // Leaving this member unset is what makes the status count as writable; there is no
        // separate flag to keep in step.
        if (!writable) status.unwritable = data_folder_status::Unwritable{data, "Read-only file system"};
        status.earlier_left =
            data_folder_status::EarlierFolderLeft{"/home/u/.config/Brimvale/data", "/home/u/.local/share/Brimvale"};
        const auto router = neutral_router_services(handlers_, llm_cancel_, status);
        const Json answer = run_engine_command("get_data_folder_status", Json::object(), router).value();
        // Single members are compared here because an answer for an unwritable folder also holds
        // its path and error.
        EXPECT_EQ(answer["writable"], writable);
        EXPECT_EQ(answer["earlier_folder"], earlier);
    }
}

// The damaged stores started over this run ride along with the answer, held
// or already sent, so that a page that loaded after their notices went out
// still shows them; a run without one answers no such member.
TEST_F(RouterTest, TheDataFolderAnswerNamesTheStoreResetsOfTheRun) {
    // The notices are cleared on entry and again on leaving, and the destructor does the second
    // even when a fatal assertion returns early or value() throws.
    struct Forget {
        Forget() { store_reset_notices::reset_store_reset_notices_for_testing(); }
        ~Forget() { store_reset_notices::reset_store_reset_notices_for_testing(); }
    } forget;
    // A new router is built for each question from the status passed in. The answers to the same
    // status still change as notices are announced, so the resets are read when the command runs
    // and are not stored in the status.
    const auto ask = [&](const data_folder_status::DataFolderStatus& status) {
        return run_engine_command("get_data_folder_status", Json::object(),
                                  neutral_router_services(handlers_, llm_cancel_, status))
            .value();
    };
    const data_folder_status::DataFolderStatus writable;
    // The other start-up notice of the kind has its own member.
    store_reset_notices::announce_store_reset(store_reset_notices::kDataFolderLeftEvent,
                                              {{"path", "/old"}, {"in_use", "/new"}});
    EXPECT_EQ(ask(writable), (Json{{"writable", true}})) << "nothing started over";

    store_reset_notices::announce_store_reset(store_reset_notices::kSettingsResetEvent,
                                              {{"backup", "/d/settings.corrupt.1767000000.bak"}, {"reason", "x"}});
    // This call falls between two announcements on purpose: the settings reset comes before it and
    // the history reset after it, and the answer must list both.
    store_reset_notices::announce_pending_store_resets();
    store_reset_notices::announce_store_reset(store_reset_notices::kHistoryResetEvent,
                                              {{"backup", "/d/history.corrupt.1767000001.db"}});
    // Values outside the schema reset in place: no file was kept aside.
    store_reset_notices::announce_store_reset(store_reset_notices::kSettingsResetEvent,
                                              {{"keys", {"theme"}}, {"reason", "stored values outside their schema"}});
    // The list follows the order of the announcements and does not merge two resets of the same
    // kind. Only the event and the backup path are passed on; "reason" and "keys" are left out, so
    // the last entry has nothing but its event.
    const Json resets = Json::array({
        {{"event", "bv:settings_reset"}, {"backup", "/d/settings.corrupt.1767000000.bak"}},
        {{"event", "bv:history_reset"}, {"backup", "/d/history.corrupt.1767000001.db"}},
        {{"event", "bv:settings_reset"}},
    });
    EXPECT_EQ(ask(writable), (Json{{"writable", true}, {"store_resets", resets}}));
    EXPECT_EQ(ask(writable)["store_resets"], resets) << "asked again, the same resets: the page keeps them from repeating";

    data_folder_status::DataFolderStatus unwritable;
    unwritable.unwritable = data_folder_status::Unwritable{"/ro", "Read-only file system"};
    // An unwritable data folder does not hide the resets; both facts travel in one answer.
    const Json answer = ask(unwritable);
    EXPECT_EQ(answer["writable"], false);
    EXPECT_EQ(answer["store_resets"], resets);
}

TEST_F(RouterTest, PreviewSoundTakesOnlyNonNegativeIntegerVolumesAndPassesItsAnswerOn) {
    std::vector<std::pair<std::string, std::uint64_t>> played;
    auto router = neutral_router_services();
    // The fake records the call before it decides on an answer, so the list shows what reached the
    // player even when playing fails.
    router.preview_sound = [&](const std::string& type, std::uint64_t volume) -> engine::router::EngineResult {
        played.emplace_back(type, volume);
        if (type == "error") return tl::unexpected(AppError::audio_device("Sound could not be played: gone"));
        return Json{{"success", true}};
    };
    // A missing or null volume becomes 100, but an explicit 0 stays 0: silence is a valid choice
    // and must not be taken for "not given". The sound falls back to "start" in the same way.
    const struct {
        Json params;
        std::string sound;
        std::uint64_t volume;
    } cases[] = {
        {{{"volume", nullptr}}, "start", 100},
        {{{"volume", 0}}, "start", 0},
        {{{"volume", 80}, {"sound_type", "stop"}}, "stop", 80},
        {Json(nullptr), "start", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        played.clear();
        EXPECT_EQ(run_engine_command("preview_sound", c.params, router).value(), (Json{{"success", true}}));
        ASSERT_EQ(played.size(), 1u);
        EXPECT_EQ(played[0].first, c.sound);
        EXPECT_EQ(played[0].second, c.volume);
    }
    EXPECT_EQ(run_engine_command("preview_sound", {{"sound_type", "error"}}, router).error(),
              "Audio device error: Sound could not be played: gone");
    // A volume that is no percentage is refused before anything plays.
    played.clear();
    // One value for each way to be wrong: negative, fractional, just past 100, and 2 to the power
    // of 40. The last would turn into 0 if it were cut to 32 bits before the range check, and
    // would then pass as silence.
    for (const Json& volume : {Json(-5), Json(50.5), Json(101), Json(1ULL << 40)}) {
        SCOPED_TRACE(volume.dump());
        // Only the start of the message is fixed, so the rest of the wording may differ from value
        // to value.
        EXPECT_THAT(run_engine_command("preview_sound", {{"volume", volume}}, router).error(),
                    ::testing::StartsWith("Command error: invalid argument 'volume' of command 'preview_sound': "
                                          "expected a "));
    }
    EXPECT_TRUE(played.empty());
}

TEST_F(RouterTest, ParameterReadersTellAbsentFromMistypedAndNameTheCommandOnEveryPath) {
    using engine::router::optional_count;
    using engine::router::optional_str;
    // Read where the router calls the body, on the blocking pool, and on a
    // thread of the handler's own through on_blocking_pool.
    const auto read_limit = [](const Json& p) -> EngineResult {
        // The result has two layers: the outer one fails when the value is mistyped, and the inner
        // one is empty when it is absent or null. Only the empty case gets the default of 50, so a
        // wrong value is never quietly replaced by it.
        const auto limit = optional_count(p, "limit");
        if (!limit) return tl::unexpected(limit.error());
        return Json(limit->value_or(50));
    };
    handlers_.add(EngineCommand::GetHistory, DirectHandler(read_limit));
    handlers_.add(EngineCommand::SearchHistory, DirectHandler(read_limit));
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer.
    handlers_.add(EngineCommand::SearchHfGguf, engine::router::on_blocking_pool(+read_limit));
    for (const char* command : {"get_history", "search_history", "search_hf_gguf"}) {
        SCOPED_TRACE(command);
        // Values that are not numbers, "5" and true included, expect "a number", the default of
        // the last member. Numbers that cannot be a count expect "a non-negative integer". A float
        // without a fraction is accepted, so 7.0 reads as 7, while 1e300 must be refused before
        // any conversion, since turning so large a double into an integer is undefined in C++.
        const struct {
            Json params;
            Json answer;  // null: the invalid-argument error, expecting `expected`
            const char* expected = "a number";
        } cases[] = {
            {Json::object(), 50},
            {Json(nullptr), 50},
            {{{"limit", nullptr}}, 50},
            {{{"limit", 7}}, 7},
            {{{"limit", 7.0}}, 7},
            {{{"limit", -3}}, nullptr, "a non-negative integer"},
            {{{"limit", 2.5}}, nullptr, "a non-negative integer"},
            {{{"limit", -0.5}}, nullptr, "a non-negative integer"},
            {{{"limit", 1e300}}, nullptr, "a non-negative integer"},
            {{{"limit", "5"}}, nullptr},
            {{{"limit", true}}, nullptr},
            {{{"limit", Json::array()}}, nullptr},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.params.dump());
            const auto answer = run_engine_command(command, c.params);
            if (c.answer.is_null()) {
                // The command name in the text has to be right on all three routes, including
                // those where the body runs on another thread than the caller.
                EXPECT_EQ(answer.error(), fmt::format("Command error: invalid argument 'limit' of command '{}': "
                                                      "expected {}",
                                                      command, c.expected));
            } else {
                EXPECT_EQ(answer.value(), c.answer);
            }
        }
    }
    EXPECT_EQ(optional_str(Json{{"x", 1}}, "x").error().message(), "invalid argument 'x' of command '': expected a string")
        << "outside a command the text names none";
}

TEST_F(RouterTest, RouterBuiltAnswersOfCalibrationPreviewAndLastTranscript) {
    auto router = neutral_router_services();
    router.get_device_calibration = [](const std::string& device) -> std::optional<engine::router::DeviceCalibration> {
        if (device != "Mic") return std::nullopt;
        // JSON has no infinity, so the infinite ceiling must come out as null in the answer below.
        // The value -60.5 is exact in a float, which lets it compare equal to the double in the
        // expected object.
        return engine::router::DeviceCalibration{-60.5f, std::numeric_limits<float>::infinity(), 12};
    };
    // Only this one name is ready, so a true answer shows that the router passed on the same
    // service name that it reports.
    router.preview_model_ready = [](const std::string& service) { return service == "whisper-cpp"; };
    router.get_last_transcript = [] { return std::optional<std::string>(); };
    EXPECT_EQ(run_engine_command("get_device_calibration", {{"device_name", "Other"}}, router).value(),
              (Json{{"calibrated", false}}));
    EXPECT_EQ(run_engine_command("get_device_calibration", {{"device_name", "Mic"}}, router).value(),
              (Json{{"calibrated", true}, {"noise_floor_db", -60.5}, {"speech_ceiling_db", nullptr}, {"sample_count", 12}}));
    EXPECT_EQ(run_engine_command("get_preview_status", Json::object(), router).value(),
              (Json{{"ready", true}, {"service", "whisper-cpp"}}));
    // With no transcript yet, the member is present and null, not left out.
    EXPECT_EQ(run_engine_command("get_last_transcript", Json::object(), router).value(), (Json{{"text", nullptr}}));
}

TEST_F(RouterTest, CancelLlmPostprocessAnswersCancelled) {
    // The test starts no post-processing first, so cancelling with nothing under way still answers
    // true.
    EXPECT_EQ(run_engine_command("cancel_llm_postprocess", Json::object()).value(), (Json{{"cancelled", true}}));
}

TEST_F(RouterTest, HandlerValuesAndErrorsPassThroughUnchanged) {
    handlers_.add(EngineCommand::GetModels, DirectHandler([](const Json& p) -> EngineResult {
                               return Json{{"models", Json::array({p.value("x", 0)})}};
                           }));
    // An awaited handler may return before it answers. The id and the completion are copied into
    // the detached thread because the parameters are only a reference, which need not outlive the
    // call.
    handlers_.add(EngineCommand::LoadModel, AwaitedHandler([](const Json& p, Completion done) {
                               const auto id = p.value("model_id", std::string());
                               std::thread([id, done] { done(tl::unexpected(AppError(AppErrorKind::ModelLoad, id))); })
                                   .detach();
                           }));
    EXPECT_EQ(run_engine_command("get_models", {{"x", 3}}).value(), (Json{{"models", {3}}}));
    // The handler gives only the id as its message; the prefix comes from the error kind.
    EXPECT_EQ(run_engine_command("load_model", {{"model_id", "tiny"}}).error(), "Model load error: tiny");
}

TEST_F(RouterTest, BlockingPoolBodyThatPanicsAnswersTheRowText) {
    // An exception must not escape from the pool thread. It becomes an engine error whose text
    // joins the task name belonging to the command with the exception's own message.
    handlers_.add(EngineCommand::GetHistoryStats, DirectHandler([](const Json&) -> EngineResult {
                               throw std::runtime_error("index out of bounds");
                           }));
    EXPECT_EQ(run_engine_command("get_history_stats", Json::object()).error(),
              "Engine error: history stats task panicked: index out of bounds");
    // Such a failure is also filed as a report, once, under the code of its error kind.
    const auto filed = reports();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].code, "engine");
}

TEST_F(RouterTest, BlockingPoolBodyGetsItsOwnCopyOfTheParameters) {
    // A promise can be set only once, so a handler that ran a second time would throw here instead
    // of going unnoticed.
    std::promise<std::thread::id> ran_on;
    handlers_.add(EngineCommand::SearchHistory, DirectHandler([&](const Json& p) -> EngineResult {
                               ran_on.set_value(std::this_thread::get_id());
                               return p;
                           }));
    EXPECT_EQ(run_engine_command("search_history", {{"query", "q"}}).value(), (Json{{"query", "q"}}));
    // A different thread id shows that the body did not run on the thread that sent the command.
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

// The statistics run through the router on the history commands' own
// database; a database that holds nothing is an engine error, not a crash.
TEST_F(RouterTest, HistoryStatsWithoutAnOpenDatabaseIsAnEngineError) {
    // The database object is constructed but not opened here, so the statistics handler finds it
    // without any data behind it.
    engine::history::HistoryDb closed;
    PipelineValues values;
    auto services = neutral_pipeline_services(values, engine::audio::recorder(), neutral_model_backend(), closed);
    engine::history::register_history_commands(handlers_, engine::dictation::history_reprocessing(services));
    EXPECT_EQ(run_engine_command("get_history_stats", Json::object()).error(), "Engine error: History DB not initialized");
}

TEST_F(RouterTest, GpuStatusWithoutALoadedModel) {
    // With no model loaded, the reason and the model are still present as null, so a reader finds
    // the same members in this case.
    EXPECT_EQ(run_engine_command("get_gpu_status", Json::object()).value(),
              (Json{{"on_gpu", false}, {"fallback_reason", nullptr}, {"model", nullptr}}));
}

// The router's own commands always have their call (a build without one does
// not compile); a command whose handler nobody added names itself.
TEST_F(RouterTest, CommandsWithoutAnInstalledHandlerNameTheCommand) {
    // These commands are known to the router by name, so the answer is that no handler is
    // available and not that the command is unknown.
    for (const char* name : {"get_models", "load_model", "get_history", "set_active_profile"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run_engine_command(name, Json::object()).error(),
                  std::string("Command error: Engine command '") + name + "' is not available in this build yet");
    }
}

// Each table answers only with its own handlers: a handler added to one is
// not built through a router over another, a later handler of the same
// command replaces the earlier one, and the commands not built are counted
// per table.
TEST_F(RouterTest, EachTableAnswersWithItsOwnHandlersAndTheLatestReplacesAnEarlierOne) {
    // The lambda keeps only the pointer to the text. That holds because the callers pass string
    // literals, which live as long as the program.
    const auto answer = [](const char* text) {
        return DirectHandler([text](const Json&) -> EngineResult { return Json(text); });
    };
    handlers_.add(EngineCommand::GetModels, answer("first"));
    handlers_.add(EngineCommand::GetModels, answer("second"));
    engine::router::EngineHandlers other;
    other.add(EngineCommand::GetHistory, answer("other"));
    // Calls that are given this router consult the second table; calls without a router fall back
    // to the fixture's own table.
    const auto other_router = neutral_router_services(other);

    EXPECT_EQ(run_engine_command("get_models", Json::object()).value(), Json("second"));
    EXPECT_EQ(run_engine_command("get_models", Json::object(), other_router).error(),
              "Command error: Engine command 'get_models' is not available in this build yet");
    EXPECT_EQ(run_engine_command("get_history", Json::object(), other_router).value(), Json("other"));
    EXPECT_EQ(run_engine_command("get_history", Json::object()).error(),
              "Command error: Engine command 'get_history' is not available in this build yet");

    // Each table lacks what the other has, so the two lists must be opposite for these two
    // commands. A list shared between tables would fail at least one of the four checks below.
    const auto not_built = engine::router::engine_commands_not_built(handlers_);
    const auto not_built_other = engine::router::engine_commands_not_built(other);
    const auto lists = [](const std::vector<EngineCommand>& commands, EngineCommand command) {
        return std::find(commands.begin(), commands.end(), command) != commands.end();
    };
    EXPECT_FALSE(lists(not_built, EngineCommand::GetModels));
    EXPECT_TRUE(lists(not_built, EngineCommand::GetHistory));
    EXPECT_TRUE(lists(not_built_other, EngineCommand::GetModels));
    EXPECT_FALSE(lists(not_built_other, EngineCommand::GetHistory));
}

// The callers without router services (the tray's profile switch, the
// settings reactions' model load) reach the handler of the table they hand
// in, and only the handlers: a command the router answers itself is not built
// there.
TEST_F(RouterTest, HandlerCommandsAnswerFromTheTableTheyAreHanded) {
    // Turns the callback into a plain return value by waiting on the future. The promise can be
    // captured by reference because this function does not return before the answer is there; a
    // handler that never completed would block the test here.
    const auto route = [](const engine::router::EngineHandlers& handlers, EngineCommand command) {
        std::promise<EngineResult> answer;
        auto future = answer.get_future();
        engine::router::route_handler_command(handlers, command, Json{{"id", "p1"}},
                                              [&answer](EngineResult result) { answer.set_value(std::move(result)); });
        return future.get();
    };
    // This handler completes at once, on the calling thread. Returning the id shows that the
    // parameters arrive unchanged without a router in between.
    handlers_.add(EngineCommand::SetActiveProfile, AwaitedHandler([](const Json& p, Completion done) {
                      done(Json{{"active", p.at("id")}});
                  }));
    const engine::router::EngineHandlers empty;

    EXPECT_EQ(route(handlers_, EngineCommand::SetActiveProfile).value(), (Json{{"active", "p1"}}));
    EXPECT_EQ(route(empty, EngineCommand::SetActiveProfile).error().display(),
              "Command error: Engine command 'set_active_profile' is not available in this build yet");
    // The same command gets a real answer when it goes through a router with services, so the
    // refusal here comes from the route taken and not from the command.
    EXPECT_EQ(route(handlers_, EngineCommand::GetE2eMode).error().display(),
              "Command error: Engine command 'get_e2e_mode' is not available in this build yet");
}

}  // namespace
}  // namespace brimvale::testing

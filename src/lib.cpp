#include "lib.hpp"

#include "page_context/application_context.hpp"
#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "commands/invoke_handler.hpp"
#include "runtime/crypto_provider.hpp"
#include "data/data_folder_status.hpp"
#include "data/data_paths.hpp"
#include "desktop/display_monitor.hpp"
#include "desktop/fullscreen_monitor.hpp"
#include "desktop/tray/tray_wiring.hpp"
#include "desktop/ui_block.hpp"
#include "engine/dictation/services.hpp"
#include "reporting/panic_hook.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "headless/bench_child.hpp"
#include "headless/stream_probe.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "data/legacy_migration.hpp"
#include "log/log.hpp"
#include "startup/logging_setup.hpp"
#include "platform/file_system.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_control.hpp"
#include "platform/sim/sim_platform.hpp"
#include "runtime/process_args.hpp"
#include "runtime/relaunch.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_flags.hpp"
#include "engine/settings/settings_prepare.hpp"
#include "settings/settings_temp_cleanup.hpp"
#include "engine/router/router.hpp"
#include "engine/settings/settings_commands.hpp"
#include "commands/shell_services.hpp"
#include "shell/display_backend.hpp"
#include "shell/single_instance.hpp"
#include "startup/event_listeners.hpp"
#include "startup/setup_hook.hpp"
#include "runtime/shutdown.hpp"
#include "startup/startup_task.hpp"
#include "startup/program.hpp"
#include "startup/startup_services.hpp"
#include "engine/history_save/history_save.hpp"
#include "text_insertion/insertion_tracker.hpp"
#include "shell/assets.hpp"
#include "shell/ipc_bridge.hpp"
#include "shell/plugin_commands.hpp"
#include "shell/shell.hpp"
#include "data/startup_notes.hpp"
#include "runtime/test_knobs.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogTarget = "brimvale_lib";
constexpr auto kBenchChildFlag = "--perf-bench-device";
constexpr auto kStreamProbeFlag = "--perf-stream-probe";
// The context builder gets a generous stack of its own: its tables are built
// as deep nested values.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// The web engine's own data and cache, inside the program's data and cache
// folders (beside the program in the portable layout).
constexpr auto kWebviewFolder = "webview";

// Setting a variable of our own environment cannot fail in a sane process;
// if it does, nothing after it can be trusted.
void set_env_or_die(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) reporting::panic(fmt::format("cannot set {}", name));
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// Builds the application context from a copy of `assets` on a thread with an
// 8 MiB stack. Nothing when the builder failed (an exception escaped it).
std::optional<page_context::ApplicationContext> build_context_on_own_thread(const page_context::AssetBundle& assets) {
    struct Job {
        page_context::AssetBundle assets;
        std::optional<page_context::ApplicationContext> built;
    } job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            pthread_setname_np(pthread_self(), "app-context");
            auto* j = static_cast<Job*>(arg);
            try {
                j->built = page_context::build_application_context(j->assets);
            } catch (...) {
                j->built.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) reporting::panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return std::move(job.built);
}

// The knobs' refusal is for a person at a terminal: no logger exists yet.
void print_refused_knobs(const TestKnobs& knobs) {
    if (knobs.refused_sim_platform) {
        std::fputs("BRIMVALE_PLATFORM=sim ignored: only honoured with BRIMVALE_E2E=1\n", stderr);
    }
    if (knobs.refused_ipc_bridge) {
        std::fputs("BRIMVALE_IPC_BRIDGE=1 ignored: only honoured with BRIMVALE_E2E=1\n", stderr);
    }
    if (knobs.refused_gtk_shell) {
        std::fputs("BRIMVALE_SHELL=gtk ignored: only honoured with BRIMVALE_E2E=1\n", stderr);
    }
    if (knobs.refused_ui_dir) {
        std::fputs("BRIMVALE_TEST_UI_DIR ignored: only honoured with BRIMVALE_E2E=1\n", stderr);
    }
}

void prepare_settings_file() {
    if (auto migrated = settings_cache::migrate_schema_if_needed(); !migrated) {
        std::fprintf(stderr, "settings_cache: migrate_schema_if_needed failed: %s\n",
                     migrated.error().display().c_str());
    }
    settings_cache::merge_missing_defaults();
    settings_cache::reset_values_outside_schema();
    settings_cache::reload_settings_cache();
}

void print_startup_notes() {
    for (const auto& note : startup_notes::queued_startup_notes()) {
        std::fprintf(stderr, "data_paths: %s\n", note.c_str());
    }
}

// Test knob of the automated-run mode: a shutdown clean-up step that never
// ends, so a test can watch the shutdown watchdog end the process.
constexpr auto kShutdownHangVariable = "BRIMVALE_TEST_SHUTDOWN_HANG";

// SIGTERM and SIGINT end the event loop, which takes the orderly shutdown
// road. The handler only writes to a pipe; a thread of its own reads it and
// asks the shell to exit (nothing else is safe inside a signal handler).
int g_signal_pipe[2] = {-1, -1};

void on_termination_signal(int) {
    const char byte = 1;
    const int saved = errno;
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

void install_termination_signals() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
        char byte;
        while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (auto* shell = app::current_shell()) shell->exit(0);
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The single-instance guard: a later launch hands its arguments to the first
// instance and ends. Nothing (the process goes on) when this is the first
// instance; the guard is kept in `guard`.
bool forwarded_to_first_instance(const std::vector<std::string>& args,
                                 std::unique_ptr<shell::SingleInstanceGuard>& guard) {
    const auto socket = shell::instance_socket_path(settings_cache::e2e_mode(), data_paths::data_dir());
    if (!socket) {
        log::warn(kLogTarget, "single instance guard unavailable: {}", socket.error());
        return false;
    }
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    const std::vector<std::string> forwarded(args.begin() + (args.empty() ? 0 : 1), args.end());
    auto claim = shell::claim_single_instance(
        *socket, forwarded, cwd, [](const std::vector<std::string>& a, const fs::path& dir) {
            app::run_on_ui_thread([a, dir] { startup::on_second_instance(a, dir); });
        });
    if (!claim) {
        log::warn(kLogTarget, "single instance guard unavailable: {}", claim.error());
        return false;
    }
    if (std::holds_alternative<shell::ForwardedToFirstInstance>(*claim)) {
        log::info(kLogTarget, "Another instance is running; the launch was handed to it");
        return true;
    }
    guard = std::move(std::get<std::unique_ptr<shell::SingleInstanceGuard>>(*claim));
    return false;
}

// Test knob of the automated-run mode: the start-up task waits for the first
// "splash:ready" (at most kHeldStartupTimeout), so a test can subscribe to the
// event stream before the splash steps are sent.
constexpr auto kHoldStartupVariable = "BRIMVALE_TEST_HOLD_STARTUP";
constexpr auto kHeldStartupTimeout = std::chrono::seconds(30);
// Test knob of the automated-run mode: the folder of the bridge's
// ipc-bridge.json instead of the data folder.
constexpr auto kBridgeInfoDirVariable = "BRIMVALE_TEST_BRIDGE_INFO_DIR";

// Where the tray's pictures are written for the indicator to read: the
// user's runtime folder, else the cache folder.
fs::path tray_icon_dir() {
    if (const auto runtime = platform::current_platform().known_folders->folders().runtime_dir) {
        return *runtime / "brimvale" / "tray";
    }
    return data_paths::data_paths().cache_dir / "tray";
}

startup::SetupOptions setup_options(const startup::StartupServices& startup_services,
                                    engine::dictation::Services& services) {
    startup::SetupOptions options;
    options.services = &services;
    if (!settings_cache::e2e_mode() || !std::getenv(kHoldStartupVariable)) return options;
    options.spawn_startup_task = [&startup_services] {
        auto started = std::make_shared<std::atomic<bool>>(false);
        const auto start_once = [started, &startup_services] {
            if (!started->exchange(true)) startup::spawn_startup_task(startup_services);
        };
        if (auto* shell = app::current_shell()) shell->listen("splash:ready", [start_once](const nlohmann::json&) { start_once(); });
        std::thread([start_once] {
            std::this_thread::sleep_for(kHeldStartupTimeout);
            start_once();
        }).detach();
    };
    return options;
}

// The real platform, or the simulated one the knobs ask for (kept in `sim`
// for the IPC bridge's simulation controls).
void install_platform_for(const TestKnobs& knobs, std::shared_ptr<platform::sim::SimPlatform>& sim) {
    if (knobs.sim_platform) {
        auto simulated = platform::sim::make_sim_platform(&sim);
        // The program runs on Linux: like the real platform, the simulation
        // has no elevation until a test asks for it (/sim/elevation).
        auto extras = sim->extras->state();
        extras.supported = false;
        sim->extras->set_state(std::move(extras));
        if (knobs.real_gpu) simulated->gpu = platform::make_linux_gpu_query();
        if (knobs.no_keyring) sim->credentials->set_available(false);
        platform::install_platform(std::move(simulated));
    } else {
        // An automated run can hide the compositor's virtual keyboard, as on a
        // desktop without it.
        platform::LinuxPlatformOptions options;
        options.hide_virtual_keyboard = honoured_test_knob("BRIMVALE_TEST_NO_VIRTUAL_KEYBOARD") == "1";
        platform::install_platform(platform::make_linux_platform(options));
    }
}

// TLS, the data folders, an older installation's files, settings.json and
// the process-wide flags, before the logger exists. Answers what the write
// probe of the settings and data folders found.
data_folder_status::DataFolderStatus prepare_data_and_settings() {
    // TLS, then the data folders (the first data-path access, where an
    // automated run without its own folder stops).
    ensure_crypto_provider();
    if (auto made = data_paths::create_data_dirs(); !made) {
        std::fprintf(stderr, "Warning: failed to create data directories: %s\n", made.error().message().c_str());
    }
    // Whether anything can be saved this run: the log and the interface say so once.
    auto data_folder = data_folder_status::check_at_start(
        platform::file_system(), {data_paths::data_paths().config_dir, data_paths::data_dir()});
    // An earlier data folder left as it was: a page that loads late learns it by asking.
    if (const auto& left = data_paths::data_paths().earlier_left) {
        data_folder.earlier_left = data_folder_status::EarlierFolderLeft{*left, data_paths::data_dir()};
    }
    // An older installation's files, before anything reads settings.json.
    if (const auto summary = legacy::legacy_migration_summary(legacy::migrate_legacy_layout())) {
        std::fputs((*summary + "\n").c_str(), stderr);
    }

    // settings.json into shape, then the cache.
    prepare_settings_file();

    // Process-wide flags.
    settings_cache::set_wizard_active(!settings_cache::get_bool("onboarding_completed", true));
    if (std::getenv("BRIMVALE_E2E")) settings_cache::set_e2e_mode(true);

    // ggml reads its device choice once per process: note it before anything
    // can load ggml (needs the settings cache). The GPUs are enumerated and
    // ggml loaded at their first use, not here.
    engine::inference::prepare_gpu_environment();

    // What a person must see before the logger exists.
    print_startup_notes();
    return data_folder;
}

// The desktop shell the knobs ask for; nothing (the reason printed) when the
// GTK shell cannot be built.
std::unique_ptr<shell::Shell> make_app_shell(const TestKnobs& knobs) {
    if (knobs.sim_platform && !knobs.gtk_shell) return shell::make_sim_shell();
    const auto& paths = data_paths::data_paths();
    auto gtk = shell::make_gtk_shell(shell::WebViewFolders{.data = (paths.data_dir / kWebviewFolder).string(),
                                                           .cache = (paths.cache_dir / kWebviewFolder).string()});
    if (!gtk) {
        std::fprintf(stderr, "Error building Brimvale: %s\n", gtk.error().c_str());
        return nullptr;
    }
    return std::move(*gtk);
}

// The commands' and window events' handlers over `program`, the interface's
// files and grants, and the configuration's windows. False (the reason
// printed) when a window cannot be created.
bool open_interface(shell::Shell& app_shell, const startup::Program& program,
                    const page_context::ApplicationContext& app_context) {
    app_shell.set_invoke_handler([&program](shell::Invocation& inv) {
        return commands::handle_invoke(program.router_services, program.shell_services, inv);
    });
    app_shell.set_window_event_handler([&program](const std::string& label, shell::WindowEvent event) {
        startup::e2e_window_event_hook(program.shell_services, label, event);
    });
    // Every page is served from the context's files under its policy.
    shell::install_interface(std::make_shared<const page_context::AssetBundle>(app_context.assets),
                             app_context.config.security.content_security_policy);
    // Test pages of the automated runs, served in place of the embedded files.
    if (const auto ui_dir = test_ui_dir(read_process_env)) {
        shell::set_asset_dir_override(*ui_dir);
        log::info(kLogTarget, "Serving the interface from {} (test knob)", ui_dir->string());
    }
    app_shell.set_default_window_icon(app_context.default_window_icon);
    shell::install_command_grants(app_context.command_grants);
    for (const auto& window : app_context.config.windows) {
        if (auto created = app_shell.create_window(window); !created) {
            std::fprintf(stderr, "Error building Brimvale: cannot create window %s: %s\n", window.label.c_str(),
                         created.error().c_str());
            return false;
        }
    }
    return true;
}

// The desktop session, known from the start, and what the shell changed
// in this process's environment to open its display; logged once.
void log_desktop_session() {
    log::info(kLogTarget, "{}", platform::describe_session(platform::current_platform().session->facts()));
    if (const auto note = shell::backend_override_note()) log::info(kLogTarget, "{}", *note);
    if (const auto& keys = platform::current_platform().keyboard_note; !keys.empty()) log::info(kLogTarget, "{}", keys);
}

// The IPC bridge of the automated runs, with the simulation's controls when
// the platform is simulated. False (logged) when it cannot start.
bool start_bridge(shell::Shell& app_shell, const std::shared_ptr<platform::sim::SimPlatform>& sim,
                  std::unique_ptr<shell::IpcBridge>& bridge) {
    shell::SimControl sim_control;
    if (sim) {
        sim_control.action = [sim, shell = &app_shell](std::string_view action, const nlohmann::json& body) {
            // A wedged UI loop belongs to the shell, not to the simulated platform.
            if (action == "ui_block") return desktop::block_ui_loop(*shell, body);
            if (action == "tray") return desktop::tray::handle_tray_sim_action(body);
            return platform::sim::handle_sim_action(*sim, action, body);
        };
        sim_control.state = [sim] {
            auto state = platform::sim::sim_state(*sim);
            state["tray"] = desktop::tray::tray_sim_state();
            return state;
        };
    }
    // Automated runs of a data folder that takes no files name another
    // folder for the bridge's ipc-bridge.json.
    const auto info_dir = honoured_test_knob(kBridgeInfoDirVariable);
    const fs::path info_folder = info_dir && !info_dir->empty() ? fs::path(*info_dir) : data_paths::data_dir();
    auto started = shell::start_ipc_bridge(app_shell, info_folder, sim ? &sim_control : nullptr);
    if (!started) {
        log::error(kLogTarget, "cannot start the IPC bridge: {}", started.error());
        return false;
    }
    bridge = std::move(*started);
    return true;
}

}  // namespace

int run(int argc, char** argv) {
    // Arguments are taken as bytes; one that is not UTF-8 simply matches no flag.
    const std::vector<std::string> args(argv, argv + argc);
    keep_command_line(args);

    // Fatal-error reporting with backtraces.
    if (!std::getenv(reporting::kBacktraceVariable)) {
        set_env_or_die(reporting::kBacktraceVariable, "1");
    }
    reporting::install_panic_hook();

    // Headless child modes: nothing below runs in them.
    // Both print one JSON line and end the process.
    if (has_arg(args, kBenchChildFlag)) headless::run_bench_child(args);
    if (has_arg(args, kStreamProbeFlag)) headless::run_stream_probe(args);

    const TestKnobs knobs = read_test_knobs();
    print_refused_knobs(knobs);
    std::shared_ptr<platform::sim::SimPlatform> sim;
    install_platform_for(knobs, sim);

    // An elevated relaunch waits for the instance that started it.
    if (const auto pid = wait_pid_argument(args)) {
        wait_for_prior_instance(*pid, *platform::current_platform().processes,
                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
        set_just_relaunched();
    }

    auto data_folder = prepare_data_and_settings();

    // The logger's configuration; installed once the shell exists.
    const logging::LogPluginConfig log_config = logging::configure_logging();

    // The application context, on a thread with a large stack, from the
    // interface files embedded at build time.
    auto app_context = build_context_on_own_thread(page_context::AssetBundle::embedded());
    if (!app_context) {
        std::fputs("the generated application context panicked during creation\n", stderr);
        std::exit(101);
    }

    // The desktop shell; its log plug-in installs the logger.
    std::unique_ptr<shell::Shell> app_shell = make_app_shell(knobs);
    if (!app_shell) return 1;
    logging::install_logger(log_config);
    log_desktop_session();

    // A second launch ends here, once the first instance has its arguments.
    std::unique_ptr<shell::SingleInstanceGuard> instance_guard;
    if (forwarded_to_first_instance(args, instance_guard)) return 0;
    // The keyboard the text is typed with, ready before the first text.
    platform::current_platform().input->prepare();
    settings_cache::remove_stale_settings_temps(settings_cache::settings_path());

    app::install_shell(app_shell.get());
    desktop::tray::install_tray_host_for(*app_shell, knobs.sim_platform && !knobs.gtk_shell, tray_icon_dir().string());
    // The dictation pipeline's collaborators and everything wired over them,
    // built once on the platform installed above; never destroyed (detached
    // tasks and threads hold them by reference and may still run at exit).
    startup::Program& program = startup::make_program(
        platform::current_platform(), std::move(data_folder),
        {.hang_in_hotkey_cleanup = settings_cache::e2e_mode() && std::getenv(kShutdownHangVariable) != nullptr});
    if (!open_interface(*app_shell, program, *app_context)) return 1;
    app_shell->run_on_ui_thread([&program] {
        startup::setup_app(program.startup_services, program.shell_services,
                           setup_options(program.startup_services, program.services));
    });
    install_termination_signals();

    std::unique_ptr<shell::IpcBridge> bridge;
    if (knobs.ipc_bridge && !start_bridge(*app_shell, sim, bridge)) return 1;

    // The event loop. Its end is the shell's Exit event: the orderly shutdown
    // runs on this (the UI) thread and ends the process with code 0.
    (void)app_shell->run();
    // The orderly shutdown ends the process without unwinding this frame:
    // take down the bridge (its ipc-bridge.json) and the instance socket first.
    bridge.reset();
    instance_guard.reset();
    runtime::handle_run_event(runtime::RunEvent::Exit, program.shutdown);
    return 0;
}

}  // namespace brimvale

/*
 * Builds the simulated desktop and presents it as a Platform. make_sim creates the parts, links
 * those that depend on each other, and then adds the first process, window and audio devices.
 * platform_of points each Platform member at the matching part, so a change made through the
 * SimPlatform shows up in the Platform as well. make_sim_platform runs both steps and can hand the
 * simulation back to the caller.
 */
#include "platform/sim/sim_platform.hpp"

namespace brimvale::platform::sim {

std::shared_ptr<SimPlatform> make_sim(const SimOptions& options) {
    auto sim = std::make_shared<SimPlatform>();
    sim->keyboard = std::make_shared<SimKeyboard>();
    sim->windows = std::make_shared<SimWindows>();
    sim->clipboard = std::make_shared<SimClipboard>();
    // Both injectors need the keyboard, windows and clipboard to exist already. They share these
    // three, so a key held through one counts as held for the other, but each keeps its own event
    // log, hook and failure countdown.
    sim->input = std::make_shared<SimInputInjector>(sim->keyboard, sim->windows, sim->clipboard);
    sim->paste_keys = std::make_shared<SimInputInjector>(sim->keyboard, sim->windows, sim->clipboard);
    sim->processes = std::make_shared<SimProcesses>();
    sim->audio = std::make_shared<SimAudio>(SimAudioOptions{options.realtime_audio, std::chrono::milliseconds(10)});
    sim->audio_output = std::make_shared<SimAudioOutput>();
    sim->system_audio = std::make_shared<SimSystemAudio>();
    sim->credentials = std::make_shared<SimCredentialStore>();
    sim->autostart = std::make_shared<SimAutostart>();
    sim->gpu = std::make_shared<SimGpu>();
    sim->notifier = std::make_shared<SimNotifier>();
    sim->file_watcher = std::make_shared<SimFileWatcher>(options.watch_real_files);
    sim->known_folders = std::make_shared<SimKnownFolders>();
    sim->extras = std::make_shared<SimExtras>();
    sim->system_facts = std::make_shared<SimSystemFacts>();
    sim->opener = std::make_shared<SimDesktopOpener>();
    sim->icons = std::make_shared<SimAppIcons>();
    sim->programs = std::make_shared<SimProgramLauncher>();
    sim->network = std::make_shared<SimLocalNetwork>();
    sim->display_events = std::make_shared<SimDisplayEvents>();
    sim->screen = std::make_shared<SimScreenWatch>();
    sim->dumps = std::make_shared<SimDumpWriter>();
    sim->session = std::make_shared<SimDesktopSession>();

    // The process comes first because the window is created with its pid, and the window must
    // exist before it can take the focus.
    const std::uint32_t editor_pid = sim->processes->start_process(std::string(kEditorClass), "/usr/bin/editor");
    sim->editor_window = sim->windows->add_window(std::string(kEditorTitle), std::string(kEditorClass), editor_pid);
    (void)sim->windows->set_foreground(sim->editor_window);

    SimInputDeviceSpec mic;
    mic.id = "sim-microphone";
    mic.name = std::string(kMicrophoneName);
    mic.native = StreamFormat{kMicrophoneRate, 1, SampleFormat::F32};
    // The returned ids are kept so that a caller can reach the initial devices later without
    // searching for them by name.
    sim->microphone_id = sim->audio->add_device(std::move(mic), /*make_default=*/true);
    sim->speakers_id = sim->audio_output->add_device(std::string(kSpeakersName), /*make_default=*/true, "sim-speakers");
    return sim;
}

// The sim pointer must not be null. Each alias stores the address of the part as it is now and
// shares ownership of the SimPlatform, not of the part itself. Replacing a member of the
// SimPlatform afterwards would leave the Platform pointing at the old part, so change the parts in
// place instead.
std::shared_ptr<Platform> platform_of(const std::shared_ptr<SimPlatform>& sim) {
    // Each member shares ownership of the whole simulation, so the platform
    // keeps every part (and their links to each other) alive.
    auto alias = [&sim](auto member) { return std::shared_ptr<std::remove_reference_t<decltype(*member)>>(sim, member.get()); };
    auto p = std::make_shared<Platform>();
    p->keyboard = alias(sim->keyboard);
    p->input = alias(sim->input);
    p->paste_keys = alias(sim->paste_keys);
    p->clipboard = alias(sim->clipboard);
    p->windows = alias(sim->windows);
    p->processes = alias(sim->processes);
    p->audio = alias(sim->audio);
    p->audio_output = alias(sim->audio_output);
    p->system_audio = alias(sim->system_audio);
    p->credentials = alias(sim->credentials);
    p->autostart = alias(sim->autostart);
    p->gpu = alias(sim->gpu);
    p->notifier = alias(sim->notifier);
    p->file_watcher = alias(sim->file_watcher);
    p->known_folders = alias(sim->known_folders);
    p->extras = alias(sim->extras);
    p->system_facts = alias(sim->system_facts);
    p->opener = alias(sim->opener);
    p->icons = alias(sim->icons);
    p->programs = alias(sim->programs);
    p->network = alias(sim->network);
    p->display_events = alias(sim->display_events);
    p->screen = alias(sim->screen);
    p->dumps = alias(sim->dumps);
    p->session = alias(sim->session);
    p->simulated = true;
    return p;
}

std::shared_ptr<Platform> make_sim_platform(std::shared_ptr<SimPlatform>* out, const SimOptions& options) {
    auto sim = make_sim(options);
    // The caller's pointer and the Platform share one simulation, which lives until the last of
    // them is gone.
    if (out) *out = sim;
    return platform_of(sim);
}

}  // namespace brimvale::platform::sim

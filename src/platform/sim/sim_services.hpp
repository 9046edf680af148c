#pragma once
// The small simulated services: autostart, GPU adapters, notifications, known
// folders and the system extras. Each is a settable value with a failure switch.

#include "platform/autostart.hpp"
#include "platform/desktop_session.hpp"
#include "platform/gpu_query.hpp"
#include "platform/known_folders.hpp"
#include "platform/notifier.hpp"
#include "platform/system_extras.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::sim {

class SimAutostart : public Autostart {
public:
    Result<std::optional<AutostartEntry>> query() override;
    Result<void> enable(const std::filesystem::path& exe) override;
    Result<void> disable() override;

    std::optional<AutostartEntry> entry() const;
    void set_entry(std::optional<AutostartEntry> entry);
    void fail_calls(std::optional<std::string> error);

private:
    mutable std::mutex lock_;
    std::optional<AutostartEntry> entry_;
    std::optional<std::string> error_;
};

class SimGpu : public GpuQuery {
public:
    Result<std::vector<GpuAdapter>> adapters() override;
    void set_adapters(std::vector<GpuAdapter> adapters);
    void fail_calls(std::optional<std::string> error);

private:
    mutable std::mutex lock_;
    std::vector<GpuAdapter> adapters_;
    std::optional<std::string> error_;
};

struct SimNotification {
    NotificationId id = 0;
    Notification content;
};

class SimNotifier : public Notifier {
public:
    Result<NotificationId> show(const Notification& notification) override;
    void on_activated(std::function<void(NotificationId)> handler) override;

    std::vector<SimNotification> shown() const;
    // The user clicks a notification: the handler runs on the calling thread.
    // False when no notification has this id.
    bool activate(NotificationId id);
    void fail_calls(std::optional<std::string> error);

private:
    mutable std::mutex lock_;
    std::vector<SimNotification> shown_;
    std::function<void(NotificationId)> handler_;
    std::optional<std::string> error_;
    NotificationId next_id_ = 1;
};

class SimKnownFolders : public KnownFolderProvider {
public:
    // Starts with the folders of the real environment.
    SimKnownFolders();
    KnownFolders folders() override;
    void set(KnownFolders folders);

private:
    mutable std::mutex lock_;
    KnownFolders folders_;
};

// An X11 session on display ":0" until a test sets another.
class SimDesktopSession : public DesktopSession {
public:
    SessionFacts facts() const override;
    void set_facts(SessionFacts facts);

private:
    mutable std::mutex lock_;
    SessionFacts facts_{.type = SessionType::X11, .x11_display = ":0"};
};

// Behaves like a system that has these services, so the logic around them
// can be tested; `supported = false` makes every call answer kUnsupported.
class SimExtras : public SystemExtras {
public:
    Result<bool> is_elevated() override;
    Result<void> relaunch_elevated(const std::vector<std::string>& args) override;
    Result<bool> elevated_autostart_exists() override;
    Result<void> set_elevated_autostart(const std::optional<std::filesystem::path>& exe) override;
    Result<void> promote_audio_thread(std::uint32_t sample_rate) override;
    Result<std::uint32_t> process_priority_class() override;
    Result<void> set_process_priority_class(std::uint32_t priority_class) override;
    Result<bool> microphone_access_denied() override;

    struct State {
        bool supported = true;
        bool elevated = false;
        std::optional<std::filesystem::path> elevated_task;  // the registered task's executable
        std::vector<std::vector<std::string>> relaunches;   // arguments of each relaunch request
        std::optional<std::string> relaunch_error;           // the relaunch fails with this text
        // The user's answer to the elevation prompt (a relaunch, or a task
        // change while not elevated): false refuses it (kCancelled).
        bool prompt_accepts = false;
        std::optional<std::string> task_error;
        bool microphone_denied = false;
        int promotions = 0;
        std::uint32_t priority_class = 0x20;             // normal
        std::vector<std::uint32_t> priority_changes;     // every class set, in order
        std::optional<std::string> priority_error;       // setting the class fails
    };
    State state() const;
    void set_state(State state);

private:
    mutable std::mutex lock_;
    State state_;
};

}  // namespace brimvale::platform::sim

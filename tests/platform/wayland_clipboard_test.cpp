// The Wayland clipboard against compositors that fail: one that accepts the
// connection and never answers, and one that closes it at once. Calls end in
// an error that says so, never in a success or a hang, and the start-up probe
// says the protocol is not offered. The clipboard path chosen at start.

#include "platform/linux/wayland_clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::platform::linux {
namespace {

using namespace std::chrono_literals;

TEST(WaylandClipboardPath, TheCompositorsClipboardIsChosenOnlyOnAWaylandSessionThatOffersIt) {
    struct Case {
        SessionType type;
        bool offered;
        ClipboardPath path;
    };
    for (const auto& c : std::vector<Case>{{SessionType::X11, false, ClipboardPath::X11},
                                           {SessionType::X11, true, ClipboardPath::X11},
                                           {SessionType::Wayland, false, ClipboardPath::X11},
                                           {SessionType::Wayland, true, ClipboardPath::WaylandDataControl}}) {
        SessionFacts facts;
        facts.type = c.type;
        EXPECT_EQ(choose_clipboard_path(facts, c.offered), c.path) << session_type_name(c.type) << " " << c.offered;
    }
}

// A listening socket named by WAYLAND_DISPLAY (an absolute path) for the
// test's life; `hang_up` closes every connection as soon as it comes.
class FakeCompositor {
public:
    explicit FakeCompositor(bool hang_up) {
        dir_ = std::filesystem::temp_directory_path() / ("brimvale-wl-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "wayland-fake").string();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        if (const char* old = std::getenv("WAYLAND_DISPLAY")) old_ = old;
        setenv("WAYLAND_DISPLAY", path_.c_str(), 1);
        if (hang_up) {
            thread_ = std::thread([this] {
                while (!stop_.load()) {
                    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) close(c);
                }
            });
        }
    }
    ~FakeCompositor() {
        stop_.store(true);
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
        if (old_) setenv("WAYLAND_DISPLAY", old_->c_str(), 1);
        else unsetenv("WAYLAND_DISPLAY");
        std::filesystem::remove_all(dir_);
    }

private:
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
    std::optional<std::string> old_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WaylandClipboard, ACompositorThatFailsGivesErrorsNeverASuccess) {
    struct Case {
        const char* name;
        bool hang_up;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{{"never answers", false, "the Wayland compositor did not answer in time"},
                                           {"hangs up", true, "the Wayland compositor closed the connection"}}) {
        SCOPED_TRACE(c.name);
        FakeCompositor compositor(c.hang_up);
        EXPECT_FALSE(compositor_offers_data_control(300ms));
        WaylandClipboard clipboard;
        auto written = clipboard.set_text("never pasted", true);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
        // The next calls fail too (at once, for a while), whatever they ask.
        auto snapshot = clipboard.snapshot();
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error(), c.error);
        EXPECT_FALSE(clipboard.handed_out_count(0));
        EXPECT_FALSE(clipboard.text());
    }
}

}  // namespace
}  // namespace brimvale::platform::linux

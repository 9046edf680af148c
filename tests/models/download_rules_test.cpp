// The pure rules of model downloads: sources, redirects, disk space, progress
// arithmetic and the partial-file names.
#include "engine/models/download/disk_space.hpp"
#include "engine/models/download/download_client.hpp"
#include "engine/models/download/download_sources.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/download/progress_tracker.hpp"
#include "engine/models/download/single_file_download.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brimvale::engine::models::download {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Replaces the process-wide download endpoints with test hosts, so the expected addresses do not
// depend on the real ones. The tests below that use TEST instead of this fixture do not need
// endpoints.
class DownloadRules : public ::testing::Test {
protected:
    void SetUp() override {
        set_download_endpoints_for_testing(
            make_download_endpoints("https://hub.test", "short.test", "https://mirror.test/models"));
    }
    // Without this the test hosts would stay in force for later tests in the same process.
    void TearDown() override { set_download_endpoints_for_testing(std::nullopt); }
};

// The part after the hub's host is appended to the mirror's base, whose own path "/models" is
// kept. An address qualifies when it has a non-empty owner and name followed by "resolve": "blob"
// and empty parts give no mirror. The host must match to its end, or "hub.test.evil" would pass as
// the hub.
TEST_F(DownloadRules, MirrorAddressOnlyForHubResolveAddresses) {
    EXPECT_EQ(mirror_url_for("https://hub.test/o/n/resolve/main/ggml-tiny.bin"),
              "https://mirror.test/models/o/n/resolve/main/ggml-tiny.bin");
    EXPECT_EQ(mirror_url_for("https://hub.test/o/n/resolve/main/onnx/model.onnx"),
              "https://mirror.test/models/o/n/resolve/main/onnx/model.onnx");
    EXPECT_FALSE(mirror_url_for("https://hub.test/o/n/blob/main/f.bin"));
    EXPECT_FALSE(mirror_url_for("https://hub.test//n/resolve/main/f.bin"));
    EXPECT_FALSE(mirror_url_for("https://hub.test/o//resolve/main/f.bin"));
    EXPECT_FALSE(mirror_url_for("https://hub.test.evil/o/n/resolve/main/f.bin"));
    EXPECT_FALSE(mirror_url_for("https://other.test/o/n/resolve/main/f.bin"));
}

// The setting decides order and number: "mirror" puts the mirror first and keeps the hub as a
// fallback, "huggingface" uses the hub alone, and an unknown word behaves like "auto".
TEST_F(DownloadRules, CandidatesFollowTheSourceSetting) {
    const std::string hub = "https://hub.test/o/n/resolve/main/f.bin";
    const std::string mirror = "https://mirror.test/models/o/n/resolve/main/f.bin";
    EXPECT_EQ(download_candidates(hub, "mirror"), (std::vector<std::string>{mirror, hub}));
    EXPECT_EQ(download_candidates(hub, "huggingface"), (std::vector<std::string>{hub}));
    EXPECT_EQ(download_candidates(hub, "auto"), (std::vector<std::string>{hub, mirror}));
    EXPECT_EQ(download_candidates(hub, "anything"), (std::vector<std::string>{hub, mirror}));
    const std::string elsewhere = "https://other.test/f.bin";
    // An address outside the hub has no mirror, so the original is returned even when the mirror
    // is preferred, and the list is not empty.
    EXPECT_EQ(download_candidates(elsewhere, "mirror"), (std::vector<std::string>{elsewhere}));
}

// Another source cannot help when the user has stopped the download or the disk is full.
TEST_F(DownloadRules, CancellationAndFullDiskAreNotRetriedElsewhere) {
    EXPECT_FALSE(should_try_next_source(AppError::download_cancelled()));
    EXPECT_FALSE(should_try_next_source(AppError::insufficient_disk_space("x")));
    // An engine error with the Cancelled code counts as a cancellation too, so checking the kind
    // alone would miss it.
    EXPECT_FALSE(should_try_next_source(AppError::engine("stopped").with_code(ErrorCode::Cancelled)));
    // Decided by kind and code, never by words in the text.
    EXPECT_TRUE(should_try_next_source(AppError::engine("request cancelled by peer")));
    EXPECT_TRUE(should_try_next_source(AppError::engine("Insufficient disk space somewhere")));
    EXPECT_TRUE(should_try_next_source(AppError::engine("Download failed with HTTP status: 503 Service Unavailable")));
    EXPECT_TRUE(should_try_next_source(AppError::engine("Failed to create temp file: Permission denied")));
}

TEST_F(DownloadRules, RedirectPolicyTable) {
    const auto& e = download_endpoints();
    struct Case {
        std::string url;
        std::size_t visited;
        RedirectDecision decision;
    };
    // The number counts the addresses already visited: five still allow one more step, six are too
    // many even for a host that is allowed.
    const std::vector<Case> cases = {
        {"https://hub.test/x", 1, RedirectDecision::Follow},
        {"https://cdn.hub.test/x", 1, RedirectDecision::Follow},
        {"https://cdn-lfs.short.test/x", 5, RedirectDecision::Follow},
        {"https://mirror.test/models/x", 1, RedirectDecision::Follow},
        {"https://cdn-lfs.short.test/x", 6, RedirectDecision::TooMany},
        {"http://hub.test/x", 1, RedirectDecision::Stop},
        {"https://10.0.0.5/x", 1, RedirectDecision::Stop},
        {"https://127.0.0.1/x", 1, RedirectDecision::Stop},
        {"https://172.16.3.4/x", 1, RedirectDecision::Stop},
        {"https://192.168.1.1/x", 1, RedirectDecision::Stop},
        {"https://169.254.169.254/x", 1, RedirectDecision::Stop},
        {"https://0.0.0.0/x", 1, RedirectDecision::Stop},
        {"https://[::1]/x", 1, RedirectDecision::Stop},
        {"https://[fd00::1]/x", 1, RedirectDecision::Stop},
        {"https://[fe80::1]/x", 1, RedirectDecision::Stop},
        {"https://8.8.8.8/x", 1, RedirectDecision::Stop},
        {"https://localhost/x", 1, RedirectDecision::Stop},
        {"https://metadata/x", 1, RedirectDecision::Stop},
        {"https://metadata.google.internal/x", 1, RedirectDecision::Stop},
        {"https://short.test.evil/x", 1, RedirectDecision::Stop},
        {"https://evilhub.test/x", 1, RedirectDecision::Stop},
        {"https://other.test/x", 1, RedirectDecision::Stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(download_redirect_policy(c.url, c.visited, e), c.decision);
    }
}

// The space needed is the total less what is already on disk, plus the margin.
TEST(DiskSpace, NeedsTheRestPlusSixtyFourMebibytes) {
    // Nothing to download passes with no free space at all, so the margin is not demanded here.
    EXPECT_TRUE(check_disk_space(0, 0, std::optional<std::uint64_t>(0)));
    // Unknown free space does not block the download.
    EXPECT_TRUE(check_disk_space(1000, 0, std::nullopt));
    EXPECT_TRUE(check_disk_space(1000, 900, std::optional<std::uint64_t>(kDiskSpaceMargin + 100)));
    // The rest is 1000 - 900 = 100 bytes, so margin + 100 is just enough and margin + 99 is one
    // byte short.
    const auto refused = check_disk_space(1000, 900, std::optional<std::uint64_t>(kDiskSpaceMargin + 99));
    ASSERT_FALSE(refused);
    // Both figures are about 67 million bytes and round to 0.1, so the message can show equal
    // numbers although space is short.
    EXPECT_EQ(refused.error().display(),
              "Insufficient disk space: ~0.1 GB needed but only 0.1 GB free on the target drive");
    const auto big = check_disk_space(3'100'000'000, 0, std::optional<std::uint64_t>(1'000'000'000));
    // The figures are decimal gigabytes: 3,100,000,000 plus 67,108,864 bytes of margin gives 3.17,
    // shown as 3.2.
    EXPECT_EQ(big.error().message(), "~3.2 GB needed but only 1.0 GB free on the target drive");
    // More on disk than the total must count as nothing left. Plain unsigned subtraction of 100 -
    // 500 would wrap to a huge need and refuse.
    EXPECT_TRUE(check_disk_space(100, 500, std::optional<std::uint64_t>(kDiskSpaceMargin)));
}

TEST(DiskSpace, LongestMountPointWinsAndTheLaterOnATie) {
    // The numbers serve to tell the disks apart. "/home" appears twice and the later one, 4, wins.
    const std::vector<MountedDisk> disks = {
        {"/", 1}, {"/home", 2}, {"/home/user/data", 3}, {"/home", 4}, {"/ho", 5},
    };
    EXPECT_EQ(free_space_among(disks, "/home/user/models/ggml"), 4u);
    EXPECT_EQ(free_space_among(disks, "/home/user/data/x"), 3u);
    // Mount points match by whole path parts: "/home" and "/ho" are mere text prefixes of
    // "/homework", so the root disk answers.
    EXPECT_EQ(free_space_among(disks, "/homework"), 1u);
    EXPECT_FALSE(free_space_among({{"/mnt", 9}}, "/home"));
    EXPECT_TRUE(free_space_for_path(fs::temp_directory_path()).has_value());
}

// Gives a tracker a clock that the test moves by hand and a list that collects its events. Both
// callbacks hold a pointer to the rig, so the rig must outlive the tracker and stay where it is.
struct ProgressRig {
    std::chrono::steady_clock::time_point now{};
    std::vector<Json> events;
    ProgressTracker make(std::uint64_t total, std::uint64_t on_disk) {
        return ProgressTracker("bv:download_progress", "tiny", total, on_disk, [this] { return now; },
                               [this](const std::string&, const Json& payload) { events.push_back(payload); });
    }
};

TEST(ProgressTrackerTest, ResumedAtFortyPercentStartsThereAndMovesOnePercentAtATime) {
    ProgressRig rig;
    auto tracker = rig.make(1000, 400);
    tracker.emit_connected(400);
    // 405 of 1000 is still 40 whole percent, so no event is sent; 410 makes it 41 and sends the
    // second one.
    tracker.update(405);
    tracker.update(410);
    ASSERT_EQ(rig.events.size(), 2u);
    EXPECT_EQ(rig.events[0], (Json{{"model_id", "tiny"}, {"percent", 40}, {"downloaded_bytes", 400},
                                   {"total_bytes", 1000}, {"speed_mbps", 0}, {"eta_seconds", 0},
                                   {"connected", true}, {"resumed", true}}));
    EXPECT_EQ(rig.events[1]["percent"], 41);
    // The clock has not moved, so there is no speed yet. The remaining time is then given as 0
    // instead of being divided by zero.
    EXPECT_EQ(rig.events[1]["speed_mbps"], 0.0);
    EXPECT_EQ(rig.events[1]["eta_seconds"], 0.0);
    // Five times the announced size: the percentage stops at 100 and the remaining bytes must not
    // wrap below zero.
    tracker.update(5000);
    EXPECT_EQ(rig.events.back()["percent"], 100);
    EXPECT_EQ(rig.events.back()["eta_seconds"], 0.0);
}

TEST(ProgressTrackerTest, SpeedIsSampledEveryThreeSecondsAndSmoothed) {
    ProgressRig rig;
    const std::uint64_t mib = kBytesPerMib;
    auto tracker = rig.make(100 * mib, 0);
    // One millisecond short of the sampling interval, so the update below leaves the speed at 0.
    // It does not start a new interval either: the next sample still counts from the start.
    rig.now += std::chrono::milliseconds(2999);
    tracker.update(10 * mib);
    EXPECT_EQ(tracker.speed_mbps(), 0.0);
    rig.now += std::chrono::milliseconds(1001);  // 4 s after the start: 32 MiB in 4 s
    tracker.update(32 * mib);
    // The first sample is taken as it is, without being mixed with the initial 0.
    EXPECT_DOUBLE_EQ(tracker.speed_mbps(), 8.0);
    rig.now += std::chrono::seconds(3);  // 6 MiB in 3 s: 2 MiB/s
    tracker.update(38 * mib);
    // The new sample weighs 0.7 and the old speed 0.3: 0.7 * 2 + 0.3 * 8 = 3.8.
    EXPECT_NEAR(tracker.speed_mbps(), 3.8, 1e-9);
    // The estimate uses the smoothed speed, not the latest sample: 62 MiB left at 3.8 MiB/s is
    // about 16.3 seconds.
    EXPECT_NEAR(rig.events.back()["eta_seconds"].get<double>(), (100.0 - 38.0) / 3.8, 1e-6);
}

// A total of 0 means the size is unknown, so no percentage can trigger events and whole mebibytes
// do it instead. Of the four updates two send an event, on reaching 1 MiB and on passing 2 MiB;
// with the connected event that makes three.
TEST(ProgressTrackerTest, UnknownSizeSendsOneEventPerMebibyte) {
    ProgressRig rig;
    auto tracker = rig.make(0, 0);
    tracker.emit_connected(0);
    tracker.update(kBytesPerMib - 1);
    tracker.update(kBytesPerMib);
    tracker.update(kBytesPerMib + 10);
    tracker.update(2 * kBytesPerMib + 10);
    ASSERT_EQ(rig.events.size(), 3u);
    EXPECT_EQ(rig.events[0]["resumed"], false);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rig.events[i]["percent"], 0);
        EXPECT_EQ(rig.events[i]["total_bytes"], 0);
    }
    // The closing event uses the bytes received as the total as well, so it ends at 100 percent
    // even if the size was never known.
    EXPECT_EQ(closing_progress("tiny", 7), (Json{{"model_id", "tiny"}, {"percent", 100}, {"downloaded_bytes", 7},
                                                 {"total_bytes", 7}, {"speed_mbps", 0}, {"eta_seconds", 0},
                                                 {"completed", true}}));
}

// The last extension is replaced, not extended: model.gguf gives model.bin.tmp. Targets that
// differ just in their extension, such as model.gguf and model, therefore share the same partial
// files and must not be downloaded into one folder at the same time. A leading dot starts a name,
// not an extension, so .cache is kept whole.
TEST(PartialPaths, LastExtensionBecomesBinTmpAndMeta) {
    struct Case {
        const char* target;
        const char* partial;
        const char* metadata;
    };
    const Case cases[] = {
        {"/m/ggml-small.bin", "/m/ggml-small.bin.tmp", "/m/ggml-small.bin.meta"},
        {"/m/model.gguf", "/m/model.bin.tmp", "/m/model.bin.meta"},
        {"/m/model", "/m/model.bin.tmp", "/m/model.bin.meta"},
        {"/m/.cache", "/m/.cache.bin.tmp", "/m/.cache.bin.meta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto paths = partial_paths_for(c.target);
        EXPECT_EQ(paths.partial, fs::path(c.partial));
        EXPECT_EQ(paths.metadata, fs::path(c.metadata));
    }
}

// A code without a standard phrase, such as 599, still gives the number and a fixed text, so the
// message is not left empty.
TEST(HttpStatusText, StandardPhraseOrUnknown) {
    EXPECT_EQ(http_status_text(302), "302 Found");
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace brimvale::engine::models::download

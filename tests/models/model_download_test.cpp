// Catalogue Whisper downloads end to end against a stand-in hub over HTTPS:
// the engine commands, the events, the files on disk and the requests the
// hub saw.
#include "engine/models/download/download_client.hpp"
#include "models/download_test_fixture.hpp"
#include "support/log_capture.hpp"

#include <sys/stat.h>

namespace brimvale::testing {
namespace {

// Follows one fresh download from the command's answer through the event order to the file on
// disk, then to the single request the hub saw. The last step downloads again to show that the
// size floor, not the mere presence of the file, decides whether a model counts as there.
TEST_F(ModelDownloadTest, TinyDownloadsVerifiesAndLeavesNothingBehind) {
    LogCapture logs;
    // The usual umask would leave the new model 0644.
    const mode_t umask_before = ::umask(022);
    // The umask belongs to the whole process, so the old value is put back by a destructor. A
    // failing ASSERT returns from the test early, and a plain call at the end would then be
    // skipped and leak 022 into later tests.
    struct RestoreUmask {
        mode_t m;
        ~RestoreUmask() { ::umask(m); }
    } restore{umask_before};
    const std::string body = random_bytes(300'000, 1);
    const std::string digest = sha256_of(body);
    hub_.serve(kRepoPath + "ggml-tiny.bin", {.body = body, .etag = "\"tiny-v1\"", .chunk = 8192});
    // Random bytes cannot match the digest the catalogue holds for tiny, so the digest of this
    // body replaces it. It has to be in place before the command starts the task that checks it.
    engine::models::set_model_digest_overrides_for_testing(Json{{"tiny", digest}});

    const auto answer = run_engine_command("download_model", {{"model_id", "tiny"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"status", "downloading"}, {"model_id", "tiny"}}));
    // The command answers while the transfer is still to come, so events and files may be looked
    // at only once the task has been counted as finished.
    ASSERT_TRUE(eventually([&] { return finished_ == 1; }));

    const auto all = events_.all();
    std::vector<Json> progress;
    // -1 means not seen. The loop overwrites both indexes, so they end on the last matching event.
    // If the closing progress never came, closing_at stays -1 and the order check below fails as
    // well.
    int completed_at = -1, closing_at = -1;
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        if (all[i].name == "bv:download_completed") completed_at = i;
        if (all[i].name == "bv:download_progress") {
            progress.push_back(all[i].payload);
            if (all[i].payload.value("completed", false)) closing_at = i;
        }
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()["connected"], true);
    EXPECT_EQ(progress.front()["resumed"], false);
    ASSERT_GE(completed_at, 0);
    // The completed event has to come before the progress event that carries completed = true; a
    // listener that stops at the closing one has then already received the path and size.
    EXPECT_LT(completed_at, closing_at);
    const fs::path target = ggml_ / "ggml-tiny.bin";
    EXPECT_EQ(all[static_cast<std::size_t>(completed_at)].payload,
              (Json{{"model_id", "tiny"}, {"path", target.string()}, {"size", body.size()}}));
    // Whole payloads are compared, so an added or dropped field fails here too. The closing event
    // reports speed and remaining time as 0 rather than the last measured values.
    EXPECT_EQ(progress.back(), (Json{{"model_id", "tiny"}, {"percent", 100}, {"downloaded_bytes", body.size()},
                                     {"total_bytes", body.size()}, {"speed_mbps", 0}, {"eta_seconds", 0},
                                     {"completed", true}}));
    EXPECT_TRUE(events_.named("bv:download_error").empty());
    EXPECT_EQ(logs.count(log::Level::Info, "SHA256 verified: tiny (" + digest.substr(0, 12) + ")"), 1u);
    EXPECT_EQ(read_bytes(target), body);
    // Masking with perms::all keeps the nine read, write and execute bits. Under umask 022 a file
    // created with the default mode would show 0644, so 0600 can only come from the download code
    // setting it.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-tiny.bin.tmp"));
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-tiny.bin.meta"));
    const auto seen = hub_.requests_for(kRepoPath + "ggml-tiny.bin");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user_agent, "Brimvale/1.0");
    // With no partial file on disk there is nothing to resume, so the request must carry no range.
    EXPECT_EQ(seen[0].range, "");

    // A file this small fails the Whisper size floor, so it does not count as
    // downloaded and a second request fetches it again.
    EXPECT_EQ(download("tiny"), (Json{{"status", "downloading"}, {"model_id", "tiny"}}));
}

// No digest override is set here, so the catalogue's own digest for base applies and the random
// body is bound to fail it. The transfer itself succeeds, which is why the completed and closing
// events come first and the error only after them.
TEST_F(ModelDownloadTest, OtherBytesForBaseCompleteThenFailTheirCheckAndAreRemoved) {
    hub_.serve(kRepoPath + "ggml-base.bin", {.body = random_bytes(50'000, 2), .etag = "\"b\""});
    download("base");

    EXPECT_EQ(closing_events(), (std::vector<std::string>{"completed", "closing", "error"}));
    const auto errors = events_for("bv:download_error", "base");
    ASSERT_EQ(errors.size(), 1u);
    const std::string text = errors[0].payload["error"];
    const std::string prefix =
        "Integrity check failed: SHA256 mismatch for 'base': expected "
        "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe, actual ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // The actual digest is checked by length alone: a SHA-256 written in hexadecimal is 64
    // characters.
    EXPECT_EQ(text.size(), prefix.size() + 64);
    EXPECT_EQ(errors[0].payload["kind"], "integrity_mismatch");
    // A file that failed its check must not stay under the model's final name, where it could be
    // taken for a usable model.
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-base.bin"));
}

TEST_F(ModelDownloadTest, CancelKeepsThePartialAndTheNextStartResumesIt) {
    LogCapture logs;
    const std::string body = random_bytes(1'000'000, 3);
    const std::string path = kRepoPath + "ggml-small.bin";
    // The body is slowed down to leave time for the cancel: 1,000,000 bytes in pieces of 16,384
    // make 62 pieces, and at 40 ms each that is about 2.5 seconds.
    hub_.serve(path, {.body = body, .etag = "\"small-v1\"", .chunk = 16'384,
                      .chunk_delay = std::chrono::milliseconds(40)});
    engine::models::set_model_digest_overrides_for_testing(Json{{"small", sha256_of(body)}});

    ASSERT_TRUE(run_engine_command("download_model", {{"model_id", "small"}}));
    // Waits for a progress event with bytes in it, not just for the first one, which may only
    // report the connection. Cancelling before any byte arrived would leave no partial file to
    // resume.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : events_for("bv:download_progress", "small"))
            if (e.payload.value("downloaded_bytes", 0u) > 0) return true;
        return false;
    }));
    EXPECT_EQ(run_engine_command("cancel_download", Json::object()), Json({{"status", "cancelled"}}));
    // The cancel command answers before the task has wound down. Reading the partial file earlier
    // could catch it while it is still being written.
    ASSERT_TRUE(eventually([&] { return finished_ == 1; }));
    const auto errors = events_for("bv:download_error", "small");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, (Json{{"model_id", "small"}, {"error", "Download cancelled"}, {"code", "cancelled"}}));
    const fs::path partial = ggml_ / "ggml-small.bin.tmp";
    ASSERT_TRUE(fs::exists(partial));
    // The validator is stored exactly as the hub sent it, quotes included, because it goes back
    // unchanged in If-Range.
    EXPECT_EQ(read_bytes(ggml_ / "ggml-small.bin.meta"), "\"small-v1\"");
    const auto kept = fs::file_size(partial);
    ASSERT_GT(kept, 0u);
    // Both bounds matter: 0 bytes would mean nothing to resume, and the full size would mean the
    // cancel came too late to test anything.
    ASSERT_LT(kept, body.size());
    EXPECT_EQ(read_bytes(partial), body.substr(0, kept));
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-small.bin"));

    // Served again with the same validator but without the delay, so the partial is still valid
    // and the rest arrives quickly.
    hub_.serve(path, {.body = body, .etag = "\"small-v1\""});
    download("small");
    const auto seen = hub_.requests_for(path);
    ASSERT_EQ(seen.size(), 2u);
    // The range starts at the first byte not yet on disk. With 32,768 bytes kept, offsets 0 to
    // 32,767 are there and the request asks for bytes=32768-.
    EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(seen[1].if_range, "\"small-v1\"");
    EXPECT_EQ(logs.count(log::Level::Info, "Resuming download for small: " + std::to_string(kept) +
                                               " bytes already downloaded, requesting Range: bytes=" +
                                               std::to_string(kept) + "-"),
              1u);
    EXPECT_EQ(read_bytes(ggml_ / "ggml-small.bin"), body);
    EXPECT_EQ(events_for("bv:download_error", "small").size(), 1u);  // only the cancellation
}

// Covers two ways a partial cannot be used. Medium has an outdated validator, so the hub answers
// with the whole file; large-v3-turbo has no validator at all, so no range is asked for.
TEST_F(ModelDownloadTest, StaleValidatorRestartsAndAPartialWithoutMetadataStartsFromZero) {
    LogCapture logs;
    const std::string body = random_bytes(40'000, 4);
    hub_.serve(kRepoPath + "ggml-medium.bin", {.body = body, .etag = "\"new\""});
    // The partial is 1000 good bytes plus the 5 of "stale", hence bytes=1005- below. Had the full
    // answer been appended to it, the file would be 41,005 bytes long and fail its digest.
    write_bytes(ggml_ / "ggml-medium.bin.tmp", body.substr(0, 1000) + "stale");
    // The trailing newline is deliberate: the If-Range value expected below has none, so the
    // stored validator must be trimmed when read.
    write_bytes(ggml_ / "ggml-medium.bin.meta", "\"old\"\n");
    hub_.serve(kRepoPath + "ggml-large-v3-turbo.bin", {.body = body, .etag = "\"t\""});
    write_bytes(ggml_ / "ggml-large-v3-turbo.bin.tmp", body.substr(0, 1000));
    engine::models::set_model_digest_overrides_for_testing(
        Json{{"medium", sha256_of(body)}, {"large-v3-turbo", sha256_of(body)}});

    download("medium");
    download("large-v3-turbo");

    const auto medium = hub_.requests_for(kRepoPath + "ggml-medium.bin");
    // One request is enough, because the 200 answer already carries the full body and is written
    // from the start of the file.
    ASSERT_EQ(medium.size(), 1u);
    EXPECT_EQ(medium[0].range, "bytes=1005-");
    EXPECT_EQ(medium[0].if_range, "\"old\"");
    EXPECT_EQ(logs.count(log::Level::Info,
                         "Server returned 200 (not 206) — Range not supported or file changed, restarting download"),
              1u);
    EXPECT_EQ(read_bytes(ggml_ / "ggml-medium.bin"), body);
    const auto turbo = hub_.requests_for(kRepoPath + "ggml-large-v3-turbo.bin");
    ASSERT_EQ(turbo.size(), 1u);
    EXPECT_EQ(turbo[0].range, "");
    EXPECT_EQ(read_bytes(ggml_ / "ggml-large-v3-turbo.bin"), body);
    EXPECT_TRUE(events_.named("bv:download_error").empty());
}

TEST_F(ModelDownloadTest, FailingHubFallsBackToTheMirrorKeepingTheResumablePartial) {
    LogCapture logs;
    const std::string body = random_bytes(30'000, 5);
    hub_.serve(kRepoPath + "ggml-large-v3.bin", {.status = 503});
    // The mirror is the same hub under the /models prefix. Its validator equals the one stored
    // beside the partial, so the 500 bytes on disk may be continued from there: 29,500 of 30,000
    // are left to fetch.
    hub_.serve("/models" + kRepoPath + "ggml-large-v3.bin", {.body = body, .etag = "\"m\""});
    write_bytes(ggml_ / "ggml-large-v3.bin.tmp", body.substr(0, 500));
    write_bytes(ggml_ / "ggml-large-v3.bin.meta", "\"m\"");
    engine::models::set_model_digest_overrides_for_testing(Json{{"large-v3", sha256_of(body)}});

    download("large-v3");

    EXPECT_EQ(logs.count(log::Level::Warn, "Model download for large-v3: host 1 failed, falling back to next mirror"),
              1u);
    // The partial file with its validator survives the fallback and the
    // mirror is asked only for the rest.
    const auto mirror = hub_.requests_for("/models" + kRepoPath + "ggml-large-v3.bin");
    ASSERT_EQ(mirror.size(), 1u);
    EXPECT_EQ(mirror[0].range, "bytes=500-");
    EXPECT_EQ(mirror[0].if_range, "\"m\"");
    EXPECT_EQ(read_bytes(ggml_ / "ggml-large-v3.bin"), body);
    EXPECT_TRUE(events_.named("bv:download_error").empty());
}

TEST_F(ModelDownloadTest, AStalledAnswerEndsAtTheLowSpeedLimitNotAfterAWholeRequestTime) {
    engine::models::download::set_download_low_speed_window_for_testing(std::chrono::seconds(1));
    settings_cache::apply_setting_overrides({{"model_download_source", "huggingface"}});
    // The headers are held back for 8 seconds against a low-speed window of 1 second, so the limit
    // strikes before any part of the answer arrives.
    hub_.serve(kRepoPath + "ggml-tiny.bin",
               {.body = random_bytes(20'000, 9), .etag = "\"s\"", .head_delay = std::chrono::seconds(8)});
    download("tiny");
    // The window is a global override. It is cleared before the first ASSERT, which could
    // otherwise leave the test early and keep one second in force for later tests.
    engine::models::download::set_download_low_speed_window_for_testing(std::nullopt);
    const auto errors = events_.named("bv:download_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(events_.named("bv:download_completed").empty());
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-tiny.bin"));
}

TEST_F(ModelDownloadTest, RedirectsOnlyToTheHubsOwnHostsAndAtMostFive) {
    settings_cache::apply_setting_overrides({{"model_download_source", "huggingface"}});
    const std::string body = random_bytes(20'000, 6);
    engine::models::set_model_digest_overrides_for_testing(Json{{"tiny", sha256_of(body)}});
    const std::string port = std::to_string(hub_.port());
    hub_.serve("/cdn/ggml-tiny.bin", {.body = body});
    struct Case {
        std::string location;
        std::string error;  // empty: completes
    };
    // The first four targets are an IP address, localhost, the hub's name over plain http, and a
    // foreign name. None is followed, so the 302 itself is reported as the final status. The last
    // one, a subdomain, is accepted.
    const std::vector<Case> cases = {
        {"https://10.0.0.5:" + port + "/cdn/ggml-tiny.bin", "Engine error: Download failed with HTTP status: 302 Found"},
        {"https://localhost:" + port + "/cdn/ggml-tiny.bin", "Engine error: Download failed with HTTP status: 302 Found"},
        {"http://hub.test:" + port + "/cdn/ggml-tiny.bin", "Engine error: Download failed with HTTP status: 302 Found"},
        {"https://other.test:" + port + "/cdn/ggml-tiny.bin", "Engine error: Download failed with HTTP status: 302 Found"},
        {"https://hub.test:" + port + "/hop/1", "Engine error: Download request failed: too many redirects"},
        {"https://cdn.short.test:" + port + "/cdn/ggml-tiny.bin", ""},
    };
    // /hop/1 .. /hop/5 lead on to /hop/6, which would be the sixth redirect.
    for (int i = 1; i <= 6; ++i)
        hub_.serve("/hop/" + std::to_string(i),
                   {.status = 302, .location = "https://hub.test:" + port + "/hop/" + std::to_string(i + 1)});
    // A good body waits at the end of the chain, so a lost redirect limit would show as a
    // completed download instead of some other error.
    hub_.serve("/hop/7", {.body = body});
    // The completing case must stay last: it leaves ggml-tiny.bin in the models folder, and the
    // failing cases check that this file does not exist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Errors are counted per case, so those of the case before have to go first.
        events_.clear();
        hub_.serve(kRepoPath + "ggml-tiny.bin", {.status = 302, .location = c.location});
        download("tiny");
        const auto errors = events_.named("bv:download_error");
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(read_bytes(ggml_ / "ggml-tiny.bin"), body);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].payload["error"], c.error);
            EXPECT_FALSE(fs::exists(ggml_ / "ggml-tiny.bin"));
        }
    }
    // The catalogue address leads to /hop/1 as the first redirect, so /hop/5 is reached by the
    // fifth. It is asked once, and its own redirect is the one that is refused.
    EXPECT_EQ(hub_.requests_for("/hop/5").size(), 1u);
    EXPECT_TRUE(hub_.requests_for("/hop/6").empty());
}

// These refusals come back as the command's own error, not as a later event. A model_id of the
// wrong type is treated like a missing one, and the last check proves that nothing went out to the
// hub.
TEST_F(ModelDownloadTest, CommandRefusals) {
    EXPECT_EQ(run_engine_command("cancel_download", Json::object()).error(), "Engine error: No download in progress");
    EXPECT_EQ(run_engine_command("download_model", {{"model_id", 5}}).error(),
              "Engine error: Missing model_id parameter");
    EXPECT_EQ(run_engine_command("download_model", Json::object()).error(), "Engine error: Missing model_id parameter");
    EXPECT_EQ(run_engine_command("download_model", {{"model_id", "foo"}}).error(),
              "Model load error: Unknown GGML model: foo");
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(ModelDownloadTest, ABodyCutShortIsNeverMovedIntoPlaceAndTheFailureNamesTheModelsFolder) {
    settings_cache::apply_setting_overrides({{"model_download_source", "huggingface"}});
    const std::string body = random_bytes(200'000, 7);
    // The connection ends after 50,000 of the 200,000 bytes, that is after five pieces of 10,000.
    hub_.serve(kRepoPath + "ggml-tiny.bin", {.body = body, .etag = "\"c\"", .stop_after = 50'000, .chunk = 10'000});
    download("tiny");
    const auto errors = events_.named("bv:download_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].payload["error"].get<std::string>().starts_with("Engine error: Download stream error: "))
        << errors[0].payload;
    // Where a file fetched by hand would go.
    EXPECT_EQ(errors[0].payload["folder"], ggml_.string());
    EXPECT_TRUE(events_.named("bv:download_completed").empty());
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-tiny.bin"));
    // What did arrive is kept under the temporary name, byte for byte.
    EXPECT_EQ(read_bytes(ggml_ / "ggml-tiny.bin.tmp"), body.substr(0, 50'000));
}

TEST_F(ModelDownloadTest, APartialHoldingTheWholeFileIsCompletedNotRefetched) {
    const std::string body = random_bytes(25'000, 8);
    hub_.serve(kRepoPath + "ggml-tiny.bin", {.body = body, .etag = "\"w\""});
    write_bytes(ggml_ / "ggml-tiny.bin.tmp", body);
    write_bytes(ggml_ / "ggml-tiny.bin.meta", "\"w\"");
    engine::models::set_model_digest_overrides_for_testing(Json{{"tiny", sha256_of(body)}});
    LogCapture logs;
    download("tiny");
    const auto seen = hub_.requests_for(kRepoPath + "ggml-tiny.bin");
    ASSERT_EQ(seen.size(), 1u);
    // The file's offsets run from 0 to 24,999, so a range from 25,000 asks for bytes past its end.
    // The client has to take that answer as complete, still verify the digest, and move the
    // partial into place without a second request.
    EXPECT_EQ(seen[0].range, "bytes=25000-");
    EXPECT_EQ(read_bytes(ggml_ / "ggml-tiny.bin"), body);
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-tiny.bin.tmp"));
    EXPECT_TRUE(events_.named("bv:download_error").empty());
    EXPECT_EQ(events_.named("bv:download_completed").size(), 1u);
    EXPECT_EQ(logs.containing("SHA256 verified: tiny").size(), 1u);
}

TEST_F(ModelDownloadTest, ACancelWhileWaitingForTheAnswerEndsTheDownload) {
    const std::string path = kRepoPath + "ggml-base.bin";
    // The late answer is a 503, which would normally lead on to the mirror. The mirror has a body
    // ready, so a cancel that went unnoticed would show up as a request there.
    hub_.serve(path, {.status = 503, .head_delay = std::chrono::milliseconds(2500)});
    hub_.serve("/models" + path, {.body = random_bytes(1000, 9)});
    ASSERT_TRUE(run_engine_command("download_model", {{"model_id", "base"}}));
    // The hub has the request but holds its answer for 2.5 seconds, so the cancel falls into the
    // wait for the headers.
    ASSERT_TRUE(eventually([&] { return hub_.requests_for(path).size() == 1; }));
    EXPECT_EQ(run_engine_command("cancel_download", Json::object()), Json({{"status", "cancelled"}}));
    ASSERT_TRUE(eventually([&] { return finished_ == 1; }));
    const auto errors = events_.named("bv:download_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["error"], "Download cancelled");
    EXPECT_TRUE(hub_.requests_for("/models" + path).empty());
}

TEST_F(ModelDownloadTest, ASecondDownloadWhileOneRunsIsRefusedByItsTask) {
    hub_.serve(kRepoPath + "ggml-small.bin",
               {.body = random_bytes(200'000, 10), .chunk = 8192, .chunk_delay = std::chrono::milliseconds(20)});
    ASSERT_TRUE(run_engine_command("download_model", {{"model_id", "small"}}));
    ASSERT_TRUE(eventually([&] { return !events_for("bv:download_progress", "small").empty(); }));
    // The command gives its normal answer even though another download runs; the refusal comes
    // from the task as an error event for tiny, and the hub never hears of it.
    EXPECT_EQ(download("tiny"), (Json{{"status", "downloading"}, {"model_id", "tiny"}}));
    const auto refused = events_for("bv:download_error", "tiny");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].payload["error"], "Engine error: Already downloading model: small");
    EXPECT_TRUE(hub_.requests_for(kRepoPath + "ggml-tiny.bin").empty());
    // Also shows that small was still running and undisturbed: with nothing in progress,
    // cancel_download answers with an error.
    EXPECT_EQ(run_engine_command("cancel_download", Json::object()), Json({{"status", "cancelled"}}));
}

}  // namespace
}  // namespace brimvale::testing

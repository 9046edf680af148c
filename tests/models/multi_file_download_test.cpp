// Parakeet and GigaAM downloads end to end against the stand-in hub: the
// HEAD sizing, one progress stream for the whole model, per-file resume with
// validators, the fall-back to the mirror, the swap into the model folder
// and the digest check afterwards.
#include "engine/models/download/multi_file_download.hpp"
#include "models/download_test_fixture.hpp"
#include "settings/settings_cache.hpp"
#include "support/log_capture.hpp"
#include "settings/models_folder.hpp"

#include <sys/stat.h>

namespace brimvale::testing {
namespace {

const std::string kGigaamPath = "/istupakov/gigaam-v3-onnx/resolve/main/";
const std::string kParakeetV3Path = "/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main/";

// Directory order is unspecified, so the names are sorted before comparison. Subfolders are listed
// but not entered, and hidden names count too, so a leftover such as ".validators" would show up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class MultiFileDownloadTest : public ModelDownloadTest {
protected:
    // The folders are asked for after the base set-up, because they depend on the data root it
    // prepares.
    void SetUp() override {
        ModelDownloadTest::SetUp();
        gigaam_ = settings_cache::engine_models_dir("gigaam");
        parakeet_ = settings_cache::engine_models_dir("parakeet");
    }

    // The hub records HEAD and GET requests under the same path. Tests count them apart, since one
    // sizing request and one transfer per file are separate promises.
    std::vector<SeenRequest> requests_with(const std::string& method, const std::string& path) const {
        std::vector<SeenRequest> out;
        for (auto& r : hub_.requests_for(path))
            if (r.method == method) out.push_back(std::move(r));
        return out;
    }

    fs::path gigaam_;
    fs::path parakeet_;
};

TEST_F(MultiFileDownloadTest, GigaamDownloadsIntoItsFolderAndIsThenAlreadyThere) {
    LogCapture logs;
    // The usual umask would leave new files 0644 and folders 0755.
    const mode_t umask_before = ::umask(022);
    // The umask belongs to the whole process. Restoring it in a destructor also covers an ASSERT
    // that leaves the test early.
    struct RestoreUmask {
        mode_t m;
        ~RestoreUmask() { ::umask(m); }
    } restore{umask_before};
    const std::string model = random_bytes(1'200'000, 21);
    const std::string vocab = "a 0\nb 1\n";
    hub_.serve(kGigaamPath + "v3_e2e_ctc.int8.onnx", {.body = model, .etag = "\"m1\""});
    hub_.serve(kGigaamPath + "v3_e2e_ctc_vocab.txt", {.body = vocab, .etag = "\"v1\""});
    // Random bytes cannot match the digest the program expects, so the test supplies its own. The
    // key is the model id and the local file name, not the remote one.
    engine::models::set_model_digest_overrides_for_testing(Json{{"gigaam-v3-int8/model.int8.onnx", sha256_of(model)}});

    EXPECT_EQ(download("gigaam-v3-int8"), (Json{{"status", "downloading"}, {"model_id", "gigaam-v3-int8"}}));

    // 1'200'000 bytes of model and 8 of vocabulary make 1'200'008, the total that the log, the
    // progress events and the completion must agree on.
    const std::uint64_t sum = model.size() + vocab.size();
    const fs::path folder = gigaam_ / "gigaam-v3-int8";
    for (const auto& remote : {"v3_e2e_ctc.int8.onnx", "v3_e2e_ctc_vocab.txt"}) {
        SCOPED_TRACE(remote);
        // One HEAD and one GET per file, the GET without a range: a first download asks for whole
        // files and does not fetch anything twice.
        EXPECT_EQ(requests_with("HEAD", kGigaamPath + remote).size(), 1u);
        const auto gets = requests_with("GET", kGigaamPath + remote);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].range, "");
        EXPECT_EQ(gets[0].host, "hub.test:" + std::to_string(hub_.port()));
    }
    // The total from the HEAD answers replaces the catalogue's figure, which is far from the size
    // served here. Without that, the progress would be measured against the wrong total.
    EXPECT_EQ(logs.count(log::Level::Info, "Resolved actual total size via HEAD: " + std::to_string(sum) +
                                               " bytes (catalog hint: 225002010)"),
              1u);
    const auto completed = events_.named("bv:download_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].payload,
              (Json{{"model_id", "gigaam-v3-int8"}, {"path", folder.string()}, {"size", sum}}));
    const auto progress = events_for("bv:download_progress", "gigaam-v3-int8");
    ASSERT_FALSE(progress.empty());
    // Both files report against the sum of the model, so the total does not jump when the second
    // file starts.
    for (const auto& e : progress) EXPECT_EQ(e.payload.value("total_bytes", 0u), sum) << e.payload;
    EXPECT_EQ(progress.back().payload.value("completed", false), true);
    EXPECT_TRUE(events_.named("bv:download_error").empty());
    // The remote names are replaced by the local ones the loader expects.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"model.int8.onnx", "vocab.txt"}));
    EXPECT_EQ(read_bytes(folder / "model.int8.onnx"), model);
    // The temporary folder was a sibling of the model folder; finding one name here proves it was
    // moved and not copied.
    EXPECT_EQ(names_in(gigaam_), (std::vector<std::string>{"gigaam-v3-int8"}));
    // The model is the user's alone, as every other file of the program.
    const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    // Under the umask set above, default creation would give 0755 and 0644, so these modes must
    // have been set on purpose.
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "model.int8.onnx"), 0600u);
    EXPECT_EQ(mode(folder / "vocab.txt"), 0600u);

    // The finished folder is recognised from disk, and the answer gives its path instead of
    // starting another transfer.
    EXPECT_EQ(download("gigaam-v3-int8"), (Json{{"status", "already_downloaded"}, {"path", folder.string()}}));
}

TEST_F(MultiFileDownloadTest, CancelledInsideTheSecondFileResumesOnlyThatFileAndKeepsTheSiblingModel) {
    const fs::path folder = parakeet_ / "nemo-parakeet-tdt-0.6b-v3-onnx";
    // parakeet-large is installed in the folder the int8 model shares; its
    // encoder passes the folder check, yet int8's own files are missing.
    sparse_file(folder / "encoder-model.onnx", 2'000'000);
    write_bytes(folder / "decoder_joint-model.onnx", "large decoder");
    write_bytes(folder / "vocab.txt", "old vocab");
    const std::string encoder = random_bytes(300'000, 22);
    const std::string decoder = random_bytes(600'000, 23);
    const std::string vocab = "x 0\n", config = "{}";
    hub_.serve(kParakeetV3Path + "encoder-model.int8.onnx", {.body = encoder, .etag = "\"e\""});
    // Sent as 16'384-byte pieces with a pause of 30 ms, the 600'000 bytes take 37 pieces and about
    // a second, which leaves time to cancel in the middle.
    hub_.serve(kParakeetV3Path + "decoder_joint-model.int8.onnx",
               {.body = decoder, .etag = "\"d\"", .chunk = 16'384, .chunk_delay = std::chrono::milliseconds(30)});
    hub_.serve(kParakeetV3Path + "vocab.txt", {.body = vocab, .etag = "\"v\""});
    hub_.serve(kParakeetV3Path + "config.json", {.body = config, .etag = "\"c\""});
    // The keys use the model id, not the folder name, because two models share this folder.
    engine::models::set_model_digest_overrides_for_testing(
        Json{{"parakeet-large-int8/encoder-model.int8.onnx", sha256_of(encoder)},
             {"parakeet-large-int8/decoder_joint-model.int8.onnx", sha256_of(decoder)}});

    // The command is sent directly because the test has to act while the transfer is still
    // running.
    ASSERT_EQ(*run_engine_command("download_model", {{"model_id", "parakeet-large-int8"}}),
              (Json{{"status", "downloading"}, {"model_id", "parakeet-large-int8"}}));
    // The count covers the whole model, so more than 300'000 bytes means the encoder is complete
    // and the decoder has begun. Cancelling earlier would test a different file.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : events_for("bv:download_progress", "parakeet-large-int8"))
            if (e.payload.value("downloaded_bytes", 0u) > encoder.size()) return true;
        return false;
    }));
    EXPECT_EQ(run_engine_command("cancel_download", Json::object()), Json({{"status", "cancelled"}}));
    ASSERT_TRUE(eventually([&] { return finished_ == 1; }));
    // A cancellation is reported through the error event, which is why the count is still one
    // after the resumed run below.
    ASSERT_EQ(events_for("bv:download_error", "parakeet-large-int8").size(), 1u);
    const fs::path temp = parakeet_ / "nemo-parakeet-tdt-0.6b-v3-onnx.tmp";
    // Both partial files stay in the temporary folder. Their joint size is what the next run
    // should find and announce.
    const auto kept = fs::file_size(temp / "encoder-model.int8.onnx") + fs::file_size(temp / "decoder_joint-model.int8.onnx");
    // If the decoder had finished before the cancel took effect, nothing would be left to resume
    // and the checks below would mean little.
    ASSERT_LT(kept, encoder.size() + decoder.size());

    LogCapture logs;
    // Served again without the delay but with the same validator, so the hub may continue the file
    // rather than start it over.
    hub_.serve(kParakeetV3Path + "decoder_joint-model.int8.onnx", {.body = decoder, .etag = "\"d\""});
    download("parakeet-large-int8");

    EXPECT_EQ(logs.count(log::Level::Info,
                         "Resuming multi-file download: " + std::to_string(kept) + " bytes already in tmp_dir"),
              1u);
    // One GET over both runs: the finished encoder was not requested again.
    EXPECT_EQ(requests_with("GET", kParakeetV3Path + "encoder-model.int8.onnx").size(), 1u);
    const auto decoder_gets = requests_with("GET", kParakeetV3Path + "decoder_joint-model.int8.onnx");
    ASSERT_EQ(decoder_gets.size(), 2u);
    // The offset counts within the decoder alone. With 400'000 bytes kept, 300'000 belong to the
    // encoder and the range starts at 100000.
    EXPECT_EQ(decoder_gets[1].range, "bytes=" + std::to_string(kept - encoder.size()) + "-");
    // The stored validator goes along as If-Range, so a file changed on the server would be sent
    // whole instead of being joined to old bytes.
    EXPECT_EQ(decoder_gets[1].if_range, "\"d\"");
    EXPECT_EQ(decoder_gets[1].host, decoder_gets[0].host);
    EXPECT_EQ(events_for("bv:download_error", "parakeet-large-int8").size(), 1u);  // only the cancellation
    EXPECT_EQ(events_for("bv:download_completed", "parakeet-large-int8").size(), 1u);
    // The shared folder now holds both models. The new files and the shared vocabulary are
    // replaced, while the files that belong to parakeet-large keep their old content.
    EXPECT_EQ(read_bytes(folder / "decoder_joint-model.int8.onnx"), decoder);
    EXPECT_EQ(read_bytes(folder / "vocab.txt"), vocab);
    EXPECT_EQ(fs::file_size(folder / "encoder-model.onnx"), 2'000'000u);
    EXPECT_EQ(read_bytes(folder / "decoder_joint-model.onnx"), "large decoder");
    EXPECT_FALSE(fs::exists(temp));
    // The validators serve resuming alone and must not end up in the installed model folder.
    EXPECT_FALSE(fs::exists(folder / ".validators"));
}

TEST_F(MultiFileDownloadTest, ResumeNeedsTheSameValidatorAndACompletePartialIsNotRefetched) {
    LogCapture logs;
    const fs::path temp = parakeet_ / "nemo-parakeet-tdt-0.6b-v3-onnx.tmp";
    const std::string encoder = random_bytes(50'000, 24), decoder = random_bytes(40'000, 25);
    const std::string vocab = "v 0\n", config = "{\"a\":1}";
    // The HEAD requests fail, so only the answers to ranged GETs decide.
    hub_.serve(kParakeetV3Path + "encoder-model.int8.onnx", {.body = encoder, .etag = "\"new\"", .head_status = 404});
    hub_.serve(kParakeetV3Path + "decoder_joint-model.int8.onnx", {.body = decoder, .etag = "\"d\""});
    hub_.serve(kParakeetV3Path + "vocab.txt", {.body = vocab, .etag = "\"v\""});
    hub_.serve(kParakeetV3Path + "config.json", {.body = config, .etag = "\"c\""});
    // The partial file starts with 1000 right bytes and goes on with foreign ones. Appending to it
    // would give a file that fails its digest, so a wrong resume cannot go unnoticed.
    write_bytes(temp / "encoder-model.int8.onnx", encoder.substr(0, 1000) + "from another version");
    // Validators are kept beside the partial files, in a subfolder, one file for each under the
    // same local name.
    write_bytes(temp / ".validators" / "encoder-model.int8.onnx", "\"old\"");
    // This partial is already whole and its validator matches, so there is nothing left to fetch.
    write_bytes(temp / "decoder_joint-model.int8.onnx", decoder);
    write_bytes(temp / ".validators" / "decoder_joint-model.int8.onnx", "\"d\"");
    write_bytes(temp / "vocab.txt", "v");  // no validator kept
    engine::models::set_model_digest_overrides_for_testing(
        Json{{"parakeet-large-int8/encoder-model.int8.onnx", sha256_of(encoder)},
             {"parakeet-large-int8/decoder_joint-model.int8.onnx", sha256_of(decoder)}});

    download("parakeet-large-int8");

    // A failed HEAD costs the exact size but not the download; the catalogue's figure stands in
    // for it.
    EXPECT_EQ(logs.count(log::Level::Info,
                         "HEAD encoder-model.int8.onnx returned HTTP 404 Not Found, falling back to catalog hint"),
              1u);
    const auto enc = requests_with("GET", kParakeetV3Path + "encoder-model.int8.onnx");
    ASSERT_EQ(enc.size(), 1u);
    // The old validator is offered, the hub now has "new", and so it answers 200 with the whole
    // file. The client must then overwrite from the start instead of appending.
    EXPECT_EQ(enc[0].if_range, "\"old\"");
    EXPECT_EQ(logs.count(log::Level::Info,
                         "Server returned 200 for encoder-model.int8.onnx — restarting this file from scratch"),
              1u);
    const auto dec = requests_with("GET", kParakeetV3Path + "decoder_joint-model.int8.onnx");
    ASSERT_EQ(dec.size(), 1u);
    // The last byte of a 40'000-byte file has index 39999, so this range lies just past the end.
    // The single GET shows that the answer was taken as proof of a complete file.
    EXPECT_EQ(dec[0].range, "bytes=40000-");
    const auto voc = requests_with("GET", kParakeetV3Path + "vocab.txt");
    ASSERT_EQ(voc.size(), 1u);
    // Without a stored validator nothing ties the partial to the served version, so it is dropped
    // and the file is requested whole.
    EXPECT_EQ(voc[0].range, "");
    const fs::path folder = parakeet_ / "nemo-parakeet-tdt-0.6b-v3-onnx";
    EXPECT_EQ(read_bytes(folder / "encoder-model.int8.onnx"), encoder);
    EXPECT_EQ(read_bytes(folder / "decoder_joint-model.int8.onnx"), decoder);
    EXPECT_EQ(read_bytes(folder / "vocab.txt"), vocab);
    EXPECT_TRUE(events_.named("bv:download_error").empty());
    const auto completed = events_.named("bv:download_completed");
    ASSERT_EQ(completed.size(), 1u);
    // The completion gives the size of the whole model, 50'000 + 40'000 + 4 + 7 = 90'011 bytes,
    // including what was on disk beforehand.
    EXPECT_EQ(completed[0].payload["size"], encoder.size() + decoder.size() + vocab.size() + config.size());
}

TEST_F(MultiFileDownloadTest, OtherBytesCompleteThenFailTheirCheckAndOnlyTheDownloadedModelGoes) {
    // No digest override is set for this model, so the random bytes are measured against the
    // program's own digest and must fail.
    hub_.serve(kGigaamPath + "v3_e2e_ctc.onnx", {.body = random_bytes(20'000, 26)});
    hub_.serve(kGigaamPath + "v3_e2e_ctc_vocab.txt", {.body = "a 0\n"});
    download("gigaam-v3-e2e-ctc");

    // Completion is announced before the digest check, so a listener can see "completed" and then
    // an error for the same model.
    EXPECT_EQ(closing_events(), (std::vector<std::string>{"completed", "closing", "error"}));
    const auto errors = events_.named("bv:download_error");
    ASSERT_EQ(errors.size(), 1u);
    // The kind field lets the interface tell a failed check from a transfer error without reading
    // the text.
    EXPECT_EQ(errors[0].payload, (Json{{"error", "Integrity check failed for model.onnx"},
                                       {"kind", "integrity_mismatch"},
                                       {"code", "service"},
                                       {"model_id", "gigaam-v3-e2e-ctc"}}));
    // No other model lives in this folder, so the whole folder goes.
    EXPECT_FALSE(fs::exists(gigaam_ / "gigaam-v3-e2e-ctc"));

    // parakeet-large-int8 is installed where parakeet-large goes: a tampered
    // parakeet-large takes only its own files with it.
    const fs::path folder = parakeet_ / "nemo-parakeet-tdt-0.6b-v3-onnx";
    sparse_file(folder / "encoder-model.int8.onnx", 1'500'000);
    write_bytes(folder / "decoder_joint-model.int8.onnx", "int8 decoder");
    for (const auto& name : {"encoder-model.onnx", "encoder-model.onnx.data", "decoder_joint-model.onnx",
                             "vocab.txt", "config.json"})
        hub_.serve(kParakeetV3Path + name, {.body = random_bytes(3000, 27)});
    // The events of the first download are cleared, so the count below belongs to parakeet-large.
    events_.clear();
    download("parakeet-large");
    ASSERT_EQ(events_for("bv:download_error", "parakeet-large").size(), 1u);
    // Three files that parakeet-large alone uses are gone. The vocabulary and the config stay
    // because the int8 model needs them too, along with its own two files.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"config.json", "decoder_joint-model.int8.onnx",
                                                          "encoder-model.int8.onnx", "vocab.txt"}));
    EXPECT_EQ(read_bytes(folder / "decoder_joint-model.int8.onnx"), "int8 decoder");
}

TEST_F(MultiFileDownloadTest, FailingHubFallsBackToTheMirrorUnlessOnlyTheHubIsAllowed) {
    const std::string model = random_bytes(30'000, 28);
    // Two-byte characters show whether the error text is cut by characters or by bytes; a cut at
    // an odd byte would leave a broken character.
    std::string busy;
    for (int i = 0; i < 300; ++i) busy += "é";  // 600 bytes of two-byte characters
    hub_.serve(kGigaamPath + "v3_ctc.int8.onnx", {.body = busy, .status = 503});
    hub_.serve(kGigaamPath + "v3_vocab.txt", {.body = "a 0\n"});
    // The mirror has a different vocabulary, so the installed content tells which host it came
    // from.
    hub_.serve("/models" + kGigaamPath + "v3_ctc.int8.onnx", {.body = model});
    hub_.serve("/models" + kGigaamPath + "v3_vocab.txt", {.body = "b 0\n"});
    engine::models::set_model_digest_overrides_for_testing(
        Json{{"gigaam-v3-ctc-int8/model.int8.onnx", sha256_of(model)}});
    {
        LogCapture logs;
        download("gigaam-v3-ctc-int8");
        EXPECT_EQ(logs.count(log::Level::Warn,
                             "Multi-file download for gigaam-v3-ctc-int8: host 1 failed, falling back to next mirror"),
                  1u);
        EXPECT_EQ(requests_with("GET", "/models" + kGigaamPath + "v3_ctc.int8.onnx").size(), 1u);
        EXPECT_EQ(requests_with("GET", "/models" + kGigaamPath + "v3_vocab.txt").size(), 1u);
        // The hub failed on the first file and the whole pass moved on, so the hub was not asked
        // for the vocabulary. This keeps one model from being mixed from two hosts.
        EXPECT_TRUE(requests_with("GET", kGigaamPath + "v3_vocab.txt").empty());
        EXPECT_EQ(read_bytes(gigaam_ / "gigaam-v3-ctc-int8" / "vocab.txt"), "b 0\n");
        EXPECT_TRUE(events_.named("bv:download_error").empty());
    }
    // With the folder still there the next call would answer "already_downloaded" and send
    // nothing.
    fs::remove_all(gigaam_ / "gigaam-v3-ctc-int8");
    settings_cache::apply_setting_overrides({{"model_download_source", "huggingface"}});
    events_.clear();
    download("gigaam-v3-ctc-int8");
    const auto errors = events_.named("bv:download_error");
    ASSERT_EQ(errors.size(), 1u);
    std::string cut;
    for (int i = 0; i < 250; ++i) cut += "é";
    // The message keeps 250 characters of the answer, here 500 of the 600 bytes, and names the
    // file by its local name.
    EXPECT_EQ(errors[0].payload["error"],
              "Engine error: Download HTTP 503 Service Unavailable for model.int8.onnx: " + cut);
    // Still the one request from the first run: with the hub as the sole allowed source the mirror
    // is left out even after a failure.
    EXPECT_EQ(requests_with("GET", "/models" + kGigaamPath + "v3_ctc.int8.onnx").size(), 1u);
}

TEST_F(MultiFileDownloadTest, ACancelWhileAFileWaitsForItsAnswerEndsEveryPass) {
    const std::string path = kGigaamPath + "v3_ctc.onnx";
    hub_.serve(path, {.status = 503, .head_status = 404, .head_delay = std::chrono::milliseconds(1500)});
    // The mirror could deliver this file, so a pass that went on after the cancel would show up as
    // a request there.
    hub_.serve("/models" + path, {.body = random_bytes(1000, 29)});
    ASSERT_TRUE(run_engine_command("download_model", {{"model_id", "gigaam-v3-ctc"}}));
    // The GET must have reached the hub first. A cancel sent earlier would end the run at another
    // step.
    ASSERT_TRUE(eventually([&] { return requests_with("GET", path).size() == 1; }));
    EXPECT_EQ(run_engine_command("cancel_download", Json::object()), Json({{"status", "cancelled"}}));
    ASSERT_TRUE(eventually([&] { return finished_ == 1; }));
    const auto errors = events_.named("bv:download_error");
    ASSERT_EQ(errors.size(), 1u);
    // The cancel decides the reported error, not the 503 the hub was set to give.
    EXPECT_EQ(errors[0].payload["error"], "Download cancelled");
    EXPECT_TRUE(hub_.requests_for("/models" + path).empty());
    // The temporary folder is kept after a cancel, so that a later download can resume from it.
    EXPECT_TRUE(fs::exists(gigaam_ / "gigaam-v3-ctc.tmp"));
}

TEST_F(MultiFileDownloadTest, SecondDownloadIsRefusedByItsTaskAndUnknownIdsByTheCommand) {
    // 200'000 bytes in pieces of 8192 with 20 ms between them last about half a second, long
    // enough for the second request to meet a running download.
    hub_.serve(kGigaamPath + "v3_ctc.onnx",
               {.body = random_bytes(200'000, 30), .chunk = 8192, .chunk_delay = std::chrono::milliseconds(20)});
    ASSERT_EQ(*run_engine_command("download_model", {{"model_id", "gigaam-v3-ctc"}}),
              (Json{{"status", "downloading"}, {"model_id", "gigaam-v3-ctc"}}));
    ASSERT_TRUE(eventually([&] { return !events_for("bv:download_progress", "gigaam-v3-ctc").empty(); }));
    // The command still answers "downloading", because the running download is noticed later, by
    // the task. Callers learn of the refusal from the error event, which carries the refused id
    // and names the busy one.
    EXPECT_EQ(download("parakeet-small"), (Json{{"status", "downloading"}, {"model_id", "parakeet-small"}}));
    const auto refused = events_for("bv:download_error", "parakeet-small");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].payload["error"], "Engine error: Already downloading model: gigaam-v3-ctc");
    // Ends the slow first download instead of letting it run on behind the remaining checks.
    EXPECT_EQ(run_engine_command("cancel_download", Json::object()), Json({{"status", "cancelled"}}));

    // An unknown id fails in the command's own answer, before a task is started. The prefix of the
    // id decides which engine the message names.
    EXPECT_EQ(run_engine_command("download_model", {{"model_id", "parakeet-x"}}).error(),
              "Model load error: Unknown Parakeet model: parakeet-x");
    EXPECT_EQ(run_engine_command("download_model", {{"model_id", "gigaam-x"}}).error(),
              "Model load error: Unknown GigaAM model: gigaam-x");
}

TEST(ModelFolderSwap, AFailedRenamePutsTheOldFolderBack) {
    const fs::path root = make_temp_dir("swap");
    const fs::path target = root / "model";
    write_bytes(target / "old.onnx", "old");
    // The temporary folder does not exist yet, so the rename into place has to fail while an old
    // model is present.
    const auto missing = dl::replace_model_folder(root / "model.tmp", target);
    ASSERT_FALSE(missing);
    // The rest of the message is left out of the comparison because its wording comes from the
    // system.
    EXPECT_TRUE(missing.error().display().starts_with("Engine error: Failed to rename model directory: "));
    EXPECT_EQ(read_bytes(target / "old.onnx"), "old");

    write_bytes(root / "model.tmp" / "new.onnx", "new");
    // The swap replaces the folder as a whole: old.onnx is gone, and neither the temporary folder
    // nor a set-aside copy of the old one remains in the root.
    ASSERT_TRUE(dl::replace_model_folder(root / "model.tmp", target));
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"model"}));
    EXPECT_EQ(names_in(target), (std::vector<std::string>{"new.onnx"}));
}

TEST(DownloadPasses, TheFirstFilesSourcesDecideTheOrderForAllFiles) {
    // Fixed endpoints make the expected addresses independent of the environment. They are global,
    // so the test takes them back at its end.
    dl::set_download_endpoints_for_testing(
        dl::make_download_endpoints("https://hub.test", "short.test", "https://mirror.test/models"));
    const std::vector<dl::ModelFileSource> files = {{"https://hub.test/o/r/resolve/main/a.onnx", "a.onnx"},
                                                    {"https://hub.test/o/r/resolve/main/b.txt", "b.txt"}};
    // The mirror's base, including its "/models" part, replaces the hub's host, and the repository
    // path after it stays the same.
    const std::vector<dl::ModelFileSource> mirrored = {{"https://mirror.test/models/o/r/resolve/main/a.onnx", "a.onnx"},
                                                       {"https://mirror.test/models/o/r/resolve/main/b.txt", "b.txt"}};
    // The second file is not on the hub and has no mirror address, so a complete mirror pass
    // cannot be formed.
    const std::vector<dl::ModelFileSource> no_mirror = {files[0], {"https://other.test/b.txt", "b.txt"}};
    struct Case {
        std::string source;
        std::vector<dl::ModelFileSource> files;
        std::vector<std::vector<dl::ModelFileSource>> passes;
    };
    // A pass is one full list of files from one source. "auto" tries the hub first and "mirror"
    // reverses that, while "huggingface" has no second pass. An empty file list still gives one
    // pass, which is empty.
    const std::vector<Case> cases = {
        {"auto", files, {files, mirrored}},
        {"mirror", files, {mirrored, files}},
        {"huggingface", files, {files}},
        {"auto", no_mirror, {no_mirror}},
        {"auto", {}, {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        settings_cache::apply_setting_overrides({{"model_download_source", c.source}});
        EXPECT_EQ(dl::download_passes(c.files), c.passes);
    }
    // This test has no fixture to reset the settings, so it removes its override itself; otherwise
    // the last source would stay in force for later tests.
    settings_cache::apply_setting_overrides({{"model_download_source", nullptr}});
    dl::set_download_endpoints_for_testing(std::nullopt);
    EXPECT_EQ(dl::multi_file_temp_dir("/m/parakeet/x"), fs::path("/m/parakeet/x.tmp"));
    // With a trailing slash the path has no last name to add ".tmp" to. The result is an empty
    // path, so a caller has to check for it before creating or removing anything there.
    EXPECT_EQ(dl::multi_file_temp_dir("/m/parakeet/x/"), fs::path());
}

}  // namespace
}  // namespace brimvale::testing

// Bringing models found outside the program into its models folder: the
// checked import of one Whisper file and the linking of a model's files,
// over temporary folders with sparse files, a model-hub cache whose revision
// files are relative links into its blobs, and a tmpfs for a second device.
#include "engine/models/catalog.hpp"
#include "engine/models/external_import.hpp"
#include "engine/model_commands/model_commands.hpp"
#include "models/download_test_fixture.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "support/model_fakes.hpp"
#include "settings/models_folder.hpp"

#include <sys/stat.h>

namespace brimvale::testing {
namespace {

namespace models = engine::models;
namespace model_commands = engine::model_commands;
using platform::sim::FsOp;
using platform::sim::SimFileSystem;

// stat follows symbolic links, so a link gives the inode of its target. Tests that compare inodes
// to prove a hard link must also check is_symlink. A path that cannot be read fails the test and
// gives 0.
std::uint64_t inode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Gives 0 for a path that cannot be read, without failing the test, so a machine without the
// folder can still be told apart.
std::uint64_t device_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

class ExternalImportTest : public ModelDownloadTest {
protected:
    void SetUp() override {
        ModelDownloadTest::SetUp();
        model_commands::register_model_commands(handlers_, neutral_model_backend());
        outside_ = make_temp_dir("outside-models");
    }
    void TearDown() override {
        // Taken out here and not in the tests, because a test that stops at an ASSERT would
        // otherwise leave its failing disk installed for the next one.
        platform::install_file_system(nullptr);
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the teardown. The
        // path is empty unless the test asked for a folder on the other device.
        if (!other_device_.empty()) fs::remove_all(other_device_, ec);
        ModelDownloadTest::TearDown();
    }

    // A folder on another file system than the models folder (a tmpfs), or
    // nothing where the machine has none.
    std::optional<fs::path> other_device_folder() {
        const fs::path shm = "/dev/shm";
        // The models folder must exist before its device is read: device_of gives 0 for a missing
        // path, which would differ from the tmpfs and pass for a second device.
        fs::create_directories(settings_cache::engine_models_dir("ggml"));
        if (!fs::is_directory(shm) || device_of(shm) == device_of(settings_cache::engine_models_dir("ggml")))
            return std::nullopt;
        // The process id keeps test processes that run at the same time out of each other's
        // folder. The path is stored before the folder is made, so teardown knows it from then on.
        other_device_ = shm / ("brimvale-link-" + std::to_string(::getpid()));
        fs::create_directories(other_device_);
        return other_device_;
    }

    // A missing folder gives an empty list, the same as an empty one. Directory order is
    // unspecified, so compare the result directly only where at most one name is expected.
    std::vector<std::string> ggml_entries() const {
        std::vector<std::string> names;
        if (!fs::exists(ggml_)) return names;
        for (const auto& e : fs::directory_iterator(ggml_)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path outside_;
    fs::path other_device_;
};

TEST_F(ExternalImportTest, ImportsACheckedCopyOnceThenReportsItPresent) {
    const fs::path source = outside_ / "base.bin";
    // Exactly the smallest size the import takes; the next test shows that one byte less is
    // refused.
    sparse_file(source, 10'000'000);
    // Makes the digest of this made-up file the expected one for "base", so the import passes the
    // integrity check without the real model.
    models::set_model_digest_overrides_for_testing(Json{{"base", *models::file_sha256(source)}});

    auto imported = run_engine_command("import_external_model", {{"model_id", "base"}, {"source_path", source.string()}});
    ASSERT_TRUE(imported) << imported.error();
    const fs::path target = ggml_ / "ggml-base.bin";
    // The whole object is compared, so a field added to or dropped from the answer fails here too.
    EXPECT_EQ(*imported, (Json{{"model_id", "base"},
                               {"path", target.string()},
                               {"size_bytes", 10'000'000},
                               {"status", "imported"}}));
    EXPECT_EQ(fs::file_size(target), 10'000'000u);
    // Listing the folder, and not just looking for the target, also shows that no working file was
    // left beside it.
    EXPECT_EQ(ggml_entries(), std::vector<std::string>{"ggml-base.bin"});

    // The source is unchanged and still valid, so only the file already in place can lead to the
    // different answer, which carries neither a model id nor a size.
    auto again = run_engine_command("import_external_model", {{"model_id", "base"}, {"source_path", source.string()}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (Json{{"path", target.string()}, {"status", "already_exists"}}));
}

TEST_F(ExternalImportTest, ImportRefusesBadSourcesAndIdsAndLeavesNothingBehind) {
    // One byte under the floor, beside a file exactly on it. The cases about ids and parameters
    // use the large file, so its size cannot be what refuses them.
    sparse_file(outside_ / "short.bin", 9'999'999);
    sparse_file(outside_ / "large.bin", 10'000'000);
    const struct {
        const char* label;
        Json params;
        std::string error;
    } cases[] = {
        {"no model id", {{"source_path", (outside_ / "large.bin").string()}}, "Engine error: Missing model_id parameter"},
        {"no source", {{"model_id", "base"}}, "Engine error: Missing source_path parameter"},
        {"missing source", {{"model_id", "base"}, {"source_path", (outside_ / "none.bin").string()}},
         "Engine error: Source file does not exist: " + (outside_ / "none.bin").string()},
        {"a byte short", {{"model_id", "base"}, {"source_path", (outside_ / "short.bin").string()}},
         "Engine error: Source file too small, may be corrupted"},
        {"a Parakeet id", {{"model_id", "parakeet-large"}, {"source_path", (outside_ / "large.bin").string()}},
         "Engine error: Unknown model: parakeet-large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = run_engine_command("import_external_model", c.params);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // Checked once after the loop: a file left by any of the cases would show up here.
    EXPECT_EQ(ggml_entries(), std::vector<std::string>{});
}

TEST_F(ExternalImportTest, AMismatchingImportIsRemovedAndNeverCountsAsInstalled) {
    const fs::path source = outside_ / "small.bin";
    sparse_file(source, 10'000'000);
    {
        // Opening for both reading and writing keeps the old content, where writing alone would
        // truncate the file. The 25 bytes land in the middle, so the size stays 10,000,000, the
        // size check passes and the digest has to decide.
        std::fstream out(source, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(5'000'000);
        out << "not the catalogue's bytes";
    }
    // No override is set in this test, so the digest from the catalogue itself is the one the
    // import expects.
    const std::string expected(models::find_whisper_model("small")->sha256);

    auto answer = run_engine_command("import_external_model", {{"model_id", "small"}, {"source_path", source.string()}});
    ASSERT_FALSE(answer);
    // The digest reported as actual is that of the source, since the rejected copy held the same
    // bytes.
    const std::string prefix = "Engine error: Imported model rejected by integrity check: SHA256 mismatch for 'small': "
                               "expected " + expected + ", actual " + *models::file_sha256(source);
    EXPECT_EQ(answer.error(), prefix);
    EXPECT_EQ(ggml_entries(), std::vector<std::string>{});
}

TEST_F(ExternalImportTest, AFailedImportCopyLeavesNoFileUnderTheCatalogueName) {
    const fs::path source = outside_ / "base.bin";
    sparse_file(source, 10'000'000);
    models::set_model_digest_overrides_for_testing(Json{{"base", *models::file_sha256(source)}});
    auto disk = std::make_shared<SimFileSystem>();
    platform::install_file_system(disk);
    // The last argument limits the failure to one rename, so the retry below can succeed through
    // the same disk. The copy is already written when the rename fails, which makes this the point
    // where a leftover is most likely.
    disk->fail(FsOp::Rename, {}, std::make_error_code(std::errc::no_space_on_device), 1);

    auto failed = run_engine_command("import_external_model", {{"model_id", "base"}, {"source_path", source.string()}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Engine error: Failed to copy model file: " +
                                  std::make_error_code(std::errc::no_space_on_device).message());
    // An empty folder means that the catalogue name was never taken and that the working copy was
    // removed as well.
    EXPECT_EQ(ggml_entries(), std::vector<std::string>{});

    // If the failed try had left a file under the catalogue name, this could not answer
    // "imported".
    auto retried = run_engine_command("import_external_model", {{"model_id", "base"}, {"source_path", source.string()}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ((*retried)["status"], "imported");
}

// A hub cache revision: each file a relative link into the blobs.
struct HubRevision {
    std::vector<std::pair<std::string, fs::path>> files;  // local name, link in the snapshot
    // In the order of files: blobs[i] is the file that the link files[i].second leads to. The
    // tests compare the two by index.
    std::vector<fs::path> blobs;
};

// Builds the cache layout under root: the data sits in blobs, and the snapshot holds only links,
// some of them one folder deeper. The links are relative, so reading one as text from another
// folder leads nowhere.
HubRevision make_hub_revision(const fs::path& root) {
    const fs::path repo = root / "models--onnx-community--parakeet-ctc-0.6b-ONNX";
    const fs::path snapshot = repo / "snapshots" / "0123abcd";
    HubRevision revision;
    const std::pair<const char*, const char*> layout[] = {
        {"model.onnx", "onnx/model.onnx"},
        {"model.onnx_data", "onnx/model.onnx_data"},
        {"tokenizer.json", "tokenizer.json"},
        {"config.json", "config.json"},
    };
    std::uintmax_t size = 1'000;
    for (const auto& [local, remote] : layout) {
        const fs::path blob = repo / "blobs" / ("blob-" + std::string(local));
        // The size is raised before it is used, so the blobs get 2,000, 3,000, 4,000 and 5,000
        // bytes. No two are equal, and a file placed under the wrong name would differ in size.
        sparse_file(blob, size += 1'000);
        const fs::path link = snapshot / remote;
        fs::create_directories(link.parent_path());
        // A relative link is resolved from the folder it lies in, so the path is worked out from
        // the link's parent. The link for onnx/model.onnx becomes ../../../blobs/blob-model.onnx,
        // while tokenizer.json, one level higher, needs only ../../blobs/blob-tokenizer.json.
        fs::create_symlink(fs::relative(blob, link.parent_path()), link);
        revision.files.emplace_back(local, link);
        revision.blobs.push_back(blob);
    }
    return revision;
}

// Passes the links and not the blobs, so finding the data behind them is left to the command.
Json files_param(const HubRevision& revision) {
    Json files = Json::array();
    for (const auto& [local, link] : revision.files) files.push_back({{"local_name", local}, {"source_path", link.string()}});
    return files;
}

TEST_F(ExternalImportTest, LinksAHubRevisionToItsBlobsOnceThenSkipsEveryFile) {
    const HubRevision revision = make_hub_revision(outside_);
    // The engine is named "larkspeech" here, but its files go to the "parakeet" models folder, as
    // the target below shows. "parakeet" itself is refused as an engine name in a later test.
    const Json params = {{"engine", "larkspeech"}, {"dir_name", "parakeet-ctc-0.6b-ONNX"}, {"files", files_param(revision)}};
    const fs::path target = settings_cache::engine_models_dir("parakeet") / "parakeet-ctc-0.6b-ONNX";

    auto linked = run_engine_command("link_external_model", params);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(*linked, (Json{{"copied", 0}, {"linked", 4}, {"skipped", 0}, {"status", "ok"}, {"target", target.string()}}));
    for (std::size_t i = 0; i < revision.files.size(); ++i) {
        SCOPED_TRACE(revision.files[i].first);
        const fs::path placed = target / revision.files[i].first;
        // Both checks are needed: inode_of follows links, so a symbolic link to the blob would
        // pass the inode comparison alone.
        EXPECT_FALSE(fs::is_symlink(placed));
        EXPECT_EQ(inode_of(placed), inode_of(revision.blobs[i]));
    }

    // Each placed file now has the size of its source, so all four are skipped and nothing is
    // linked or copied again.
    auto again = run_engine_command("link_external_model", params);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["linked"], 0);
    EXPECT_EQ((*again)["copied"], 0);
    EXPECT_EQ((*again)["skipped"], 4);
}

TEST_F(ExternalImportTest, LinkOrCopyResolvesARelativeLinkToItsTarget) {
    // Called directly: the command surface hands the handler canonical paths,
    // but a link given as it is must still reach the data file.
    const HubRevision revision = make_hub_revision(outside_);
    // Lies in another folder than the link. If the link itself were placed here, its relative path
    // ../../blobs/blob-tokenizer.json would no longer reach the blob.
    const fs::path destination = outside_ / "placed.json";
    // Entry 2 is tokenizer.json, whose link lies directly in the snapshot folder; blobs[2] below
    // is its data.
    auto placed = models::link_or_copy(revision.files[2].second, destination);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, models::Placement::Linked);
    EXPECT_FALSE(fs::is_symlink(destination));
    EXPECT_EQ(inode_of(destination), inode_of(revision.blobs[2]));
}

TEST_F(ExternalImportTest, LinkRefusesBadEnginesNamesAndEntriesBeforeCreatingAnything) {
    sparse_file(outside_ / "model.bin", 2'000);
    // Valid on its own, so a case that uses it can only be refused for its engine or dir_name.
    const Json good_file = {{"local_name", "model.bin"}, {"source_path", (outside_ / "model.bin").string()}};
    const struct {
        const char* label;
        Json params;
        std::string error;
    } cases[] = {
        {"no engine", {{"files", Json::array()}}, "Missing 'engine'"},
        {"no files", {{"engine", "gigaam"}}, "Missing 'files' array"},
        {"service id", {{"engine", "parakeet"}, {"files", Json::array({good_file})}}, "Unknown engine 'parakeet'"},
        {"dir_name ..", {{"engine", "gigaam"}, {"dir_name", ".."}, {"files", Json::array({good_file})}},
         "Invalid dir_name (path traversal): .."},
        {"dir_name .", {{"engine", "gigaam"}, {"dir_name", "."}, {"files", Json::array({good_file})}},
         "Invalid dir_name (path traversal): ."},
        {"dir_name with a slash", {{"engine", "gigaam"}, {"dir_name", "a/b"}, {"files", Json::array({good_file})}},
         "Invalid dir_name (path traversal): a/b"},
        {"absolute dir_name", {{"engine", "gigaam"}, {"dir_name", "/x"}, {"files", Json::array({good_file})}},
         "Invalid dir_name (path traversal): /x"},
        {"entry not an object", {{"engine", "gigaam"}, {"files", Json::array({5})}}, "File entry missing 'local_name'"},
        {"entry without source", {{"engine", "gigaam"}, {"files", Json::array({{{"local_name", "m.bin"}}})}},
         "File entry missing 'source_path'"},
        {"missing source",
         {{"engine", "gigaam"}, {"files", Json::array({{{"local_name", "m.bin"}, {"source_path", "/no/such.bin"}}})}},
         "Source not found: /no/such.bin"},
        {"local_name ..",
         {{"engine", "gigaam"}, {"files", Json::array({{{"local_name", ".."}, {"source_path", (outside_ / "model.bin").string()}}})}},
         "Invalid local_name (path traversal): .."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Called without the command surface, so the handler sees relative names and missing paths
        // exactly as written in the cases.
        auto answer = models::link_external_model(c.params);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), "Engine error: " + c.error);
    }
    // The refused engine name "parakeet" is also the name of a real models folder, so this shows
    // that the refusal came before any folder was made.
    EXPECT_FALSE(fs::exists(settings_cache::engine_models_dir("parakeet")));
    // The folder that the absolute name "/x" would give if only its leading slash were dropped;
    // the next line looks for the first part of "a/b".
    EXPECT_FALSE(fs::exists(settings_cache::engine_models_dir("gigaam") / "x"));
    EXPECT_FALSE(fs::exists(settings_cache::engine_models_dir("gigaam") / "a"));
}

TEST_F(ExternalImportTest, LinkPlacesWhisperFilesDirectlySkipsEqualSizesAndReplacesOthers) {
    sparse_file(outside_ / "ggml-tiny.bin", 3'000);
    // Zero bytes, in contrast to the 'x' bytes of the source with the same name, so the content
    // tells afterwards which of the two files is in place.
    sparse_file(ggml_ / "ggml-same.bin", 3'000);
    write_bytes(outside_ / "ggml-same.bin", std::string(3'000, 'x'));  // same size, other bytes
    // 10 bytes against the 4,000 of the source: the differing size is what makes the command
    // replace this file.
    sparse_file(ggml_ / "ggml-stale.bin", 10);
    sparse_file(outside_ / "ggml-stale.bin", 4'000);
    Json files = Json::array();
    for (const char* name : {"ggml-tiny.bin", "ggml-same.bin", "ggml-stale.bin"})
        files.push_back({{"local_name", name}, {"source_path", (outside_ / name).string()}});

    // An empty dir_name puts the files straight into the engine's folder, which is why the target
    // below is ggml_ itself.
    auto answer = run_engine_command("link_external_model", {{"engine", "whisper-cpp"}, {"dir_name", ""}, {"files", files}});
    ASSERT_TRUE(answer) << answer.error();
    // Linked are ggml-tiny.bin, which was missing, and ggml-stale.bin, whose size differed;
    // skipped is ggml-same.bin. A replaced file counts as linked like a new one.
    EXPECT_EQ(*answer, (Json{{"copied", 0}, {"linked", 2}, {"skipped", 1}, {"status", "ok"}, {"target", ggml_.string()}}));
    EXPECT_EQ(inode_of(ggml_ / "ggml-tiny.bin"), inode_of(outside_ / "ggml-tiny.bin"));
    EXPECT_EQ(inode_of(ggml_ / "ggml-stale.bin"), inode_of(outside_ / "ggml-stale.bin"));
    // The old zero bytes are still there: an equal size is enough to skip a file, and its content
    // is not compared.
    EXPECT_EQ(read_bytes(ggml_ / "ggml-same.bin"), std::string(3'000, '\0'));

    // An empty list of files is accepted, unlike a missing one: the folder is made and the counts
    // stay at zero.
    auto empty = run_engine_command("link_external_model", {{"engine", "gigaam"}, {"dir_name", "v3"}, {"files", Json::array()}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)["linked"], 0);
    EXPECT_TRUE(fs::is_directory(settings_cache::engine_models_dir("gigaam") / "v3"));
}

TEST_F(ExternalImportTest, AcrossDevicesTheFileIsCopiedAndAStreamedCopyBacksUpTheFileCopy) {
    const auto shm = other_device_folder();
    if (!shm) GTEST_SKIP() << "no tmpfs on another device than the models folder";
    // One and a half stream chunks, so the file is longer than one chunk and does not end on a
    // chunk border.
    write_bytes(*shm / "a.bin", random_bytes(3 * models::kStreamCopyChunkBytes / 2, 1));
    write_bytes(*shm / "b.bin", random_bytes(5'000, 2));
    // Imports one file of the tmpfs folder into the same target folder, so each step below differs
    // only in the file and in the failures set on the disk.
    auto link = [&](const char* name) {
        return models::link_external_model(
            {{"engine", "gigaam"},
             {"dir_name", "cross"},
             {"files", Json::array({{{"local_name", name}, {"source_path", (*shm / name).string()}}})}});
    };
    const fs::path target = settings_cache::engine_models_dir("gigaam") / "cross";

    // Runs on the real file system: a hard link cannot cross devices, so the import has to fall
    // back to copying the file.
    auto copied = link("a.bin");
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ((*copied)["copied"], 1);
    EXPECT_EQ((*copied)["linked"], 0);
    EXPECT_EQ(read_bytes(target / "a.bin"), read_bytes(*shm / "a.bin"));

    // The file copy fails too: the streamed copy places the file.
    auto disk = std::make_shared<SimFileSystem>();
    platform::install_file_system(disk);
    // Set without a limit on the number of calls, unlike the rename failure above, so it still
    // holds in the last step, whose error names it again.
    disk->fail(FsOp::Copy, {}, std::make_error_code(std::errc::operation_not_supported));
    auto streamed = link("b.bin");
    ASSERT_TRUE(streamed) << streamed.error().display();
    // The answer does not tell the two ways of copying apart; a streamed file counts as copied
    // too.
    EXPECT_EQ((*streamed)["copied"], 1);
    EXPECT_EQ(read_bytes(target / "b.bin"), read_bytes(*shm / "b.bin"));

    // All three fail: one error names each failure and the resolved source.
    fs::remove(target / "b.bin");
    // Added to the copy failure, so no way is left. The file placed before had to go first, or its
    // equal size would have had it skipped and no import tried.
    disk->fail(FsOp::OpenWrite, {}, std::make_error_code(std::errc::no_space_on_device));
    auto failed = link("b.bin");
    ASSERT_FALSE(failed);
    const std::string text = failed.error().display();
    // Only the start is compared here, because the reason that follows "hard_link: " comes from
    // the real system call and not from a failure set by the test.
    EXPECT_TRUE(text.starts_with("Engine error: Failed to import b.bin: hard_link: ")) << text;
    EXPECT_NE(text.find("; copy: " + std::make_error_code(std::errc::operation_not_supported).message() +
                        "; read+write: " + std::make_error_code(std::errc::no_space_on_device).message() +
                        " (source resolved to " + (*shm / "b.bin").string() + ")"),
              std::string::npos)
        << text;
    // The failed attempts must not leave a partial file, which a later import could take for the
    // model.
    EXPECT_FALSE(fs::exists(target / "b.bin"));
}

}  // namespace
}  // namespace brimvale::testing

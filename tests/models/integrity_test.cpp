/*
 * Checks SHA-256 verification at two levels: one file against an expected digest, and a pass over
 * the installed models. The single-file test works in a temporary folder and looks at the result,
 * the log and whether the file survives. The tests of the pass put files into the engine folders,
 * call verify_installed_models and then look at the disk and at the recorded events. Those events
 * need a running shell, so the fixture runs a simulated one on its own thread. Settings and digest
 * overrides are shared across the process and are reset after each of these tests.
 */
#include "engine/models/integrity.hpp"

#include "app/app_handle.hpp"
#include "data/data_paths.hpp"
#include "models/models_test_support.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"
#include "settings/models_folder.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brimvale::engine::models {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// SHA-256 of the three bytes "abc".
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(VerifyFileSha256, MatchMismatchMissingAndEmptyExpectation) {
    testing::LogCapture logs;
    const fs::path dir = testing::make_temp_dir("sha");
    write_bytes(dir / "good.bin", "abc");
    write_bytes(dir / "bad.bin", "abd");

    EXPECT_TRUE(verify_file_sha256(dir / "good.bin", kAbcDigest, "good"));
    // The log line carries only the first twelve hex digits of the digest, while the mismatch text
    // below gives the expected one in full.
    EXPECT_EQ(logs.count(log::Level::Info, "SHA256 verified: good (ba7816bf8f01)"), 1u);

    const auto mismatch = verify_file_sha256(dir / "bad.bin", kAbcDigest, "bad");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, IntegrityError::Kind::Mismatch);
    EXPECT_TRUE(mismatch.error().display().starts_with(std::string("SHA256 mismatch for 'bad': expected ") +
                                                       kAbcDigest + ", actual "));
    // SHA-256 yields 32 bytes, hence 64 hex digits.
    EXPECT_EQ(mismatch.error().actual.size(), 64u);
    // Verification has a side effect: a file that fails the comparison is deleted, so callers must
    // not expect to find it afterwards.
    EXPECT_FALSE(fs::exists(dir / "bad.bin"));

    // A missing file passes with a warning, so success does not prove that the file exists.
    EXPECT_TRUE(verify_file_sha256(dir / "none.bin", kAbcDigest, "none"));
    EXPECT_EQ(logs.count(log::Level::Warn, "SHA256 verification skipped for 'none': file not found"), 1u);

    // An empty expectation passes without opening anything.
    EXPECT_TRUE(verify_file_sha256(dir, "", "folder"));
    // A folder cannot be read as a file. That is reported as Unreadable rather than Mismatch, so
    // callers can tell "wrong content" from "could not check".
    const auto unreadable = verify_file_sha256(dir, kAbcDigest, "folder");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, IntegrityError::Kind::Unreadable);
    EXPECT_TRUE(unreadable.error().display().starts_with("cannot verify 'folder': file unreadable ("));
    // An upper-case expectation never matches.
    write_bytes(dir / "good.bin", "abc");
    std::string upper = kAbcDigest;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(verify_file_sha256(dir / "good.bin", upper, "good"));
}

class BackgroundVerification : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_data_root();
        settings_cache::reset_for_testing();
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        // The thread uses shell_, so the shell has to be created and installed before this line.
        ui_ = std::thread([this] { shell_->run(); });
        events_.attach(*shell_);
    }
    // The order matters: exit lets run() return, join waits for that, and only then is the shell
    // uninstalled. Destroying a std::thread that is still joinable would end the whole process.
    void TearDown() override {
        shell_->exit(0);
        ui_.join();
        app::install_shell(nullptr);
        set_model_digest_overrides_for_testing(std::nullopt);
        settings_cache::reset_for_testing();
    }

    std::unique_ptr<shell::SimShell> shell_;
    std::thread ui_;
    // Declared last and therefore destroyed first, while the shell it was attached to still
    // exists.
    test::EventRecorder events_;
};

TEST_F(BackgroundVerification, MismatchingCatalogueFileIsDeletedAndTheCustomModelIsNeverHashed) {
    testing::LogCapture logs;
    const fs::path ggml = settings_cache::engine_models_dir("ggml");
    write_bytes(ggml / "ggml-base.bin", "not the base model");
    write_bytes(ggml / "ggml-tiny.bin", "abc");
    // The override makes "abc" the right content for tiny, so one catalogue file passes without a
    // real model. The base model keeps its built-in digest, which is the one quoted in the
    // expected error below.
    set_model_digest_overrides_for_testing(nlohmann::json{{"tiny", kAbcDigest}});
    // The user's own model: the resolvers answer it for every id, the
    // background check must leave it alone.
    const fs::path custom = testing::make_temp_dir("custom") / "mine.bin";
    write_bytes(custom, "the user's own model");
    settings_cache::apply_setting_overrides({{"custom_model_path", custom.string()}});

    verify_installed_models();

    EXPECT_TRUE(fs::exists(custom));
    EXPECT_EQ(read_bytes(custom), "the user's own model");
    EXPECT_FALSE(fs::exists(ggml / "ggml-base.bin"));
    EXPECT_TRUE(fs::exists(ggml / "ggml-tiny.bin"));
    // Events are read straight after the call with no waiting, so the test relies on the pass
    // having finished and delivered them when it returns.
    const auto failed = events_.named("bv:model_integrity_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload["model_id"], "base");
    EXPECT_TRUE(failed[0].payload["error"].get<std::string>().starts_with(
        "SHA256 mismatch for 'base': expected 60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe, "
        "actual "));
    // A single-file model is identified by model_id alone; the file key is for models that are
    // folders, as in the next test.
    EXPECT_FALSE(failed[0].payload.contains("file"));
    EXPECT_EQ(logs.count(log::Level::Info, "Integrity OK: tiny"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "Model integrity check complete"), 1u);
    // The custom path must not turn up in any log line, which also rules out a check that ran and
    // passed.
    EXPECT_TRUE(logs.containing(custom.string()).empty());
}

TEST_F(BackgroundVerification, OnnxFilesWithADigestAreCheckedOthersNever) {
    const fs::path folder = settings_cache::engine_models_dir("gigaam") / "gigaam-v3-int8";
    // One million bytes of filler cannot match the built-in digest, and no override is set here,
    // so this file must be deleted and reported.
    testing::sparse_file(folder / "model.int8.onnx", 1'000'000);
    write_bytes(folder / "vocab.txt", "a\nb\n");

    verify_installed_models();

    EXPECT_FALSE(fs::exists(folder / "model.int8.onnx"));
    // The vocabulary file has no digest to compare with, so it stays and adds no second event.
    // Only the failing file is removed, not its folder.
    EXPECT_TRUE(fs::exists(folder / "vocab.txt"));
    const auto failed = events_.named("bv:model_integrity_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload["model_id"], "gigaam-v3-int8");
    EXPECT_EQ(failed[0].payload["file"], "model.int8.onnx");
}

}  // namespace
}  // namespace brimvale::engine::models

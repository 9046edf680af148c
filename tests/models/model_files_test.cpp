/*
 * Checks the rules that decide which files and folders on disk count as models, and the exact
 * error texts a refusal gives. Each test builds its own temporary folder, mostly with files of a
 * chosen size and no model content, since these checks look at file type, size and name. The
 * single-file checks come first, then the folder checks that report the same size errors for the
 * files they pick. The last tests cover listing, folder creation and the gathering of external
 * candidates, where a set of ids carried from call to call decides which file wins.
 */
#include "engine/models/model_files.hpp"

#include "models/models_test_support.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace brimvale::engine::models {
namespace {

using testing::sparse_file;
using testing::write_bytes;
namespace fs = std::filesystem;

// Ids and folder names are separate: larkspeech uses the folder parakeet, yet "parakeet" is no
// engine id and gives no folder, like the empty string.
TEST(ModelsSubdir, EngineIdsMapToTheirFolders) {
    EXPECT_EQ(models_subdir_for_engine("whisper-cpp"), "ggml");
    EXPECT_EQ(models_subdir_for_engine("larkspeech"), "parakeet");
    EXPECT_EQ(models_subdir_for_engine("gigaam"), "gigaam");
    EXPECT_FALSE(models_subdir_for_engine("parakeet"));
    EXPECT_FALSE(models_subdir_for_engine(""));
}

// The floor is inclusive: a file of exactly kMinWhisperModelBytes passes and one byte less fails.
// The 9999999 in the expected text also pins the constant to ten million.
TEST(ModelFileChecks, WhisperFileFloorAndMissingFile) {
    const fs::path dir = testing::make_temp_dir("whisper-check");
    sparse_file(dir / "exact.bin", kMinWhisperModelBytes);
    sparse_file(dir / "short.bin", kMinWhisperModelBytes - 1);

    EXPECT_TRUE(check_whisper_model_file(dir / "exact.bin"));
    const auto too_small = check_whisper_model_file(dir / "short.bin");
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error().display(),
              "Model load error: Model file too small (9999999 bytes), may be corrupted or incomplete");
    const auto missing = check_whisper_model_file(dir / "none.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Model load error: Model file not found: " + (dir / "none.bin").string());
}

// Nothing that is no regular file counts as a model, and none is opened:
// a pipe would block the reader, a link to /dev/zero never ends.
TEST(ModelFileChecks, PipesFoldersAndDeviceLinksAreNotRegularFiles) {
    const fs::path dir = testing::make_temp_dir("not-regular");
    ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.bin");
    // The link is judged by its target, a character device, so being a link is not what gets it
    // refused.
    fs::create_symlink("/dev/zero", dir / "zero.bin");
    for (const char* name : {"pipe.bin", "folder.bin", "zero.bin"}) {
        SCOPED_TRACE(name);
        const fs::path path = dir / name;
        const auto whisper = check_whisper_model_file(path);
        ASSERT_FALSE(whisper);
        EXPECT_EQ(whisper.error().display(), "Model load error: Model file is not a regular file: " + path.string());
        EXPECT_EQ(whisper.error().code(), ErrorCode::Storage);
        // The ONNX check returns a bare string, while the Whisper check returns an error object
        // whose display adds "Model load error: ".
        EXPECT_EQ(check_onnx_model_file(path).error(), "Model file is not a regular file: " + path.string());
    }
    // A short file is damaged (storage), a missing one not there (not_found).
    sparse_file(dir / "short.bin", 10);
    EXPECT_EQ(check_whisper_model_file(dir / "short.bin").error().code(), ErrorCode::Storage);
    EXPECT_EQ(check_whisper_model_file(dir / "none.bin").error().code(), ErrorCode::NotFound);
}

// Unlike the Whisper message, this one ends with the path, as a model folder may hold several
// candidates. For a missing file only the opening words are compared.
TEST(ModelFileChecks, OnnxFileFloorNamesThePath) {
    const fs::path dir = testing::make_temp_dir("onnx-check");
    sparse_file(dir / "exact.onnx", kMinOnnxModelBytes);
    sparse_file(dir / "short.onnx", 999'999);
    EXPECT_TRUE(check_onnx_model_file(dir / "exact.onnx"));
    EXPECT_EQ(check_onnx_model_file(dir / "short.onnx").error(),
              "Model file too small (999999 bytes), may be corrupted or incomplete: " + (dir / "short.onnx").string());
    EXPECT_TRUE(check_onnx_model_file(dir / "none.onnx").error().starts_with("Cannot read model file: "));
}

TEST(ModelFileChecks, FolderChecksTable) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::uintmax_t>> files;
        bool parakeet;  // check_parakeet_model_dir, else check_gigaam_model_dir
        std::string error;  // empty: passes; "<dir>" stands for the folder
    };
    const std::uintmax_t big = kMinOnnxModelBytes;
    // A vocabulary of one byte is enough, since only its presence counts. Candidates are tried in
    // a fixed order and the first one present is final: a 10-byte encoder-model.onnx fails the
    // folder even with a good int8 file beside it. The empty gigaam folder reports the missing
    // model, which shows that the model is looked for before the vocabulary.
    const std::vector<Case> cases = {
        {"parakeet int8 with tokenizer", {{"encoder-model.int8.onnx", big}, {"tokenizer.json", 1}}, true, ""},
        {"parakeet ctc layout", {{"model.onnx", big}, {"vocab.txt", 1}}, true, ""},
        {"parakeet without encoder", {{"vocab.txt", 1}}, true,
         "No encoder model found in <dir>. Expected encoder-model.onnx, encoder-model.int8.onnx, or model.onnx"},
        {"parakeet without vocabulary", {{"encoder-model.onnx", big}}, true,
         "No vocabulary found in <dir>. Expected vocab.txt or tokenizer.json"},
        {"parakeet checks the first candidate only",
         {{"encoder-model.onnx", 10}, {"encoder-model.int8.onnx", big}, {"vocab.txt", 1}}, true,
         "Model file too small (10 bytes), may be corrupted or incomplete: <dir>/encoder-model.onnx"},
        {"gigaam fp16", {{"model.fp16.onnx", big}, {"vocab.txt", 1}}, false, ""},
        {"gigaam without vocab", {{"model.fp16.onnx", big}}, false, "vocab.txt not found in <dir>"},
        {"gigaam damaged first model", {{"model.onnx", 5}, {"model.int8.onnx", big}, {"vocab.txt", 1}}, false,
         "Model file too small (5 bytes), may be corrupted or incomplete: <dir>/model.onnx"},
        {"gigaam empty", {}, false, "No ONNX model file found in <dir>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case needs a fresh folder; files left from an earlier one would change which
        // candidate is found first.
        const fs::path dir = testing::make_temp_dir("folder-check");
        for (const auto& [name, size] : c.files) sparse_file(dir / name, size);
        const auto result = c.parakeet ? check_parakeet_model_dir(dir) : check_gigaam_model_dir(dir);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result);
        std::string expected = c.error;
        // Replaces the five characters of "<dir>" with the real folder, which is known only at run
        // time. Only the first occurrence is replaced, so a message may contain the mark once.
        if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, dir.string());
        EXPECT_EQ(result.error().display(), "Model load error: " + expected);
    }
    const auto not_dir = check_parakeet_model_dir("/nonexistent/folder");
    EXPECT_EQ(not_dir.error().display(), "Model load error: Not a directory: /nonexistent/folder");
}

// The extension is compared with its case, so ggml-base.BIN is left out. The one-byte files are
// listed all the same: the size floor is not applied at this step.
TEST(GgmlListing, TakesLowerCaseBinFilesAndDerivesIds) {
    const fs::path dir = testing::make_temp_dir("ggml-list");
    write_bytes(dir / "ggml-tiny.bin", "x");
    write_bytes(dir / "small.bin", "x");
    write_bytes(dir / "ggml-base.BIN", "x");
    write_bytes(dir / "notes.txt", "x");
    auto files = list_ggml_model_files(dir);
    std::vector<std::string> stems;
    for (const auto& f : files) stems.push_back(f.stem);
    // Directory order is not specified, so the names are sorted before they are compared.
    std::sort(stems.begin(), stems.end());
    EXPECT_EQ(stems, (std::vector<std::string>{"ggml-tiny", "small"}));
    EXPECT_TRUE(list_ggml_model_files(dir / "missing").empty());

    EXPECT_EQ(model_id_from_ggml_file("ggml-tiny"), "tiny");
    EXPECT_EQ(model_id_from_ggml_file("tiny"), "tiny");
    // Only the prefix is removed, so a file named just "ggml-" gives an empty id and no error.
    EXPECT_EQ(model_id_from_ggml_file("ggml-"), "");
}

TEST(ModelFolders, EnsureDirReportsWhatCouldNotBeCreated) {
    const fs::path dir = testing::make_temp_dir("ensure");
    // Missing parents are created too, and the path comes back on success.
    EXPECT_EQ(ensure_dir(dir / "a" / "b", "models directory"), dir / "a" / "b");
    write_bytes(dir / "file", "x");
    // A regular file stands where a parent folder is needed, so creation must fail. The second
    // argument serves only to name the folder in the message.
    const auto blocked = ensure_dir(dir / "file" / "sub", "GigaAM models directory");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create GigaAM models directory: ")) << blocked.error();
}

TEST(ExternalCandidates, FirstFileOfAnIdWinsAndSmallFilesAreSkipped) {
    const fs::path dir = testing::make_temp_dir("external");
    sparse_file(dir / "a.bin", kMinWhisperModelBytes);
    sparse_file(dir / "b.bin", kMinWhisperModelBytes);
    sparse_file(dir / "small.bin", 100);
    std::set<std::string> ids;
    std::vector<nlohmann::json> found;
    // The undersized file goes first on purpose: it must be turned away without claiming the id
    // "tiny", or a.bin would then be skipped as a duplicate. After a.bin is accepted the id is
    // taken, and b.bin is dropped despite its sufficient size.
    accept_external_ggml_candidate(dir / "small.bin", "tiny", "", ids, found);
    accept_external_ggml_candidate(dir / "a.bin", "tiny", "", ids, found);
    accept_external_ggml_candidate(dir / "b.bin", "tiny", " (alt name)", ids, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (nlohmann::json{{"model_id", "tiny"},
                                        {"path", (dir / "a.bin").string()},
                                        {"size_bytes", kMinWhisperModelBytes}}));

    fs::create_directories(dir / "sub");
    // Counts a.bin, b.bin and small.bin; the folder sub is not counted.
    EXPECT_EQ(count_files_in_folder(dir), 3u);
    EXPECT_EQ(first_subfolder({dir / "a.bin", dir / "sub"}), dir / "sub");
    // Empty strings and paths that do not exist are passed over, so the third entry is the answer.
    EXPECT_EQ(first_existing_path({"", (dir / "none").string(), (dir / "b.bin").string()}), dir / "b.bin");
    EXPECT_EQ(map_copy_result(tl::unexpected(std::make_error_code(std::errc::no_space_on_device))).error().display(),
              "Engine error: Failed to copy model file: " +
                  std::make_error_code(std::errc::no_space_on_device).message());
}

}  // namespace
}  // namespace brimvale::engine::models

// GGML files fetched from any hub repository by `download_ggml_hf`, the
// checks on the repository id and file name, and the format check after the
// download that both download commands also use to decide whether a Whisper
// file is already there.
#include "engine/models/download/ggml_download.hpp"
#include "engine/models/hub_names.hpp"
#include "models/download_test_fixture.hpp"

namespace brimvale::testing {
namespace {

namespace models = engine::models;

// A file of the Whisper floor's size or more whose first bytes are `magic`.
std::string model_bytes(const std::string& magic, std::size_t size = 10'000'000) {
    std::string bytes(size, '\x01');
    // Replaces as many bytes as the magic has, so the size stays as asked and a test can vary size
    // and magic separately.
    bytes.replace(0, magic.size(), magic);
    return bytes;
}

TEST(HubNames, RepositoryIdsAndFileNames) {
    struct RepoCase {
        std::string repo;
        bool valid;
    };
    // The long names mark the limit: 96 characters plus "/n" make 98 and pass, one more makes 99
    // and fails. Dots are refused only where a whole segment is "." or "..", so "a./.b" and
    // "x/..." pass.
    const std::vector<RepoCase> repos = {
        {"ggerganov/whisper.cpp", true}, {"a/b", true}, {"Org_1/model-x.v2", true},
        {"a/b/c", false},  {"a", false}, {"/b", false}, {"a/", false}, {"a b/c", false}, {"a/b?x", false},
        {std::string(96, 'o') + "/n", true}, {std::string(97, 'o') + "/n", false},
        // Dot segments would move the hub paths built from the id.
        {"../..", false}, {"./x", false}, {"x/..", false}, {"a./.b", true}, {"x/...", true},
    };
    for (const auto& c : repos) EXPECT_EQ(models::is_valid_repo_id(c.repo), c.valid) << c.repo;
    struct FileCase {
        std::string name;
        bool safe;
    };
    // 196 characters plus ".bin" make 200 and pass, 201 fail. "MODEL.BIN" passes, so the ending is
    // compared without regard to case, and two dots in a row are refused even inside a name such
    // as "a..b.bin".
    const std::vector<FileCase> files = {
        {"ggml-small.bin", true}, {"MODEL.BIN", true}, {"tiny.en.bin", true},
        {"../x.bin", false}, {"a/b.bin", false}, {"a\\b.bin", false}, {"a..b.bin", false},
        {"model.gguf", false}, {"", false}, {std::string(196, 'm') + ".bin", true},
        {std::string(197, 'm') + ".bin", false},
    };
    for (const auto& c : files) EXPECT_EQ(models::is_safe_model_file_name(c.name, ".bin"), c.safe) << c.name;
}

TEST(GgmlFileCheck, SizeThenMagic) {
    const fs::path dir = make_temp_dir("ggml-check");
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: passes
    };
    // "lmgg" is the word "ggml" as a little-endian number lies in the file. The short file carries
    // the right magic and the GGUF file has the full size, so each bad case can fail for one
    // reason only.
    const std::vector<Case> cases = {
        {"good.bin", model_bytes("lmgg"), ""},
        {"gguf.bin", model_bytes("GGUF"), "Model load error: Not a whisper GGML model (bad magic header)"},
        {"short.bin", model_bytes("lmgg", 9'999'999),
         "Model load error: Model file too small (9999999 bytes), may be corrupted or incomplete"},
    };
    for (const auto& c : cases) {
        write_bytes(dir / c.name, c.bytes);
        const auto checked = dl::check_ggml_model_file(dir / c.name);
        EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error) << c.name;
    }
    // A file that is not there is an error as well, and not an empty pass. Its text is left open.
    EXPECT_FALSE(dl::check_ggml_model_file(dir / "missing.bin"));
}

class GgmlDownloadTest : public ModelDownloadTest {};

TEST_F(GgmlDownloadTest, NamesAreCheckedBeforeAnythingHappens) {
    // A missing or wrongly typed value is treated like a bad name: no repo gives the repo error,
    // and the number 3 as file gives the file name error.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"repo", "a/b/c"}, {"file", "x.bin"}}, "Command error: Invalid repo id"},
        {{{"repo", "a/b"}, {"file", "../x.bin"}}, "Command error: Invalid model filename"},
        {{{"repo", "a/b"}, {"file", "x.gguf"}}, "Command error: Invalid model filename"},
        {{{"file", "x.bin"}}, "Command error: Invalid repo id"},
        {{{"repo", "a/b"}, {"file", 3}}, "Command error: Invalid model filename"},
    };
    for (const auto& [params, error] : cases) {
        const auto answer = run_engine_command("download_ggml_hf", params);
        ASSERT_FALSE(answer) << params;
        EXPECT_EQ(answer.error(), error) << params;
    }
    // With no request at the hub and no task started, the refusal must have come from the command
    // itself.
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(started_, 0);
}

TEST_F(GgmlDownloadTest, AGgmlFileStaysAndAnythingElseIsDeletedAsBadFormat) {
    hub_.serve("/org/models/resolve/main/tiny.en.bin", {.body = model_bytes("lmgg")});
    hub_.serve("/org/models/resolve/main/ggml-fake.BIN", {.body = model_bytes("GGUF")});

    // The blanks around the repo and the newline after the file name are trimmed before the
    // checks. The model id is the file name without its ending: "tiny.en.bin" gives "tiny.en".
    EXPECT_EQ(start_and_wait("download_ggml_hf", {{"repo", " org/models "}, {"file", "tiny.en.bin\n"}}),
              (Json{{"model_id", "tiny.en"}, {"status", "downloading"}}));
    EXPECT_EQ(fs::file_size(ggml_ / "tiny.en.bin"), 10'000'000u);
    EXPECT_TRUE(events_.named("bv:download_error").empty());
    // The file from the first download passes its check, so the answer comes at once with its path
    // and no task is started.
    EXPECT_EQ(start_and_wait("download_ggml_hf", {{"repo", "org/models"}, {"file", "tiny.en.bin"}}),
              (Json{{"model_id", "tiny.en"}, {"path", (ggml_ / "tiny.en.bin").string()},
                    {"status", "already_downloaded"}}));

    // Drops the events of the good download, so the order checked below belongs to the fake file
    // alone.
    events_.clear();
    // The id loses a leading "ggml-" as well as the ending in capitals, so "ggml-fake.BIN" becomes
    // "fake".
    EXPECT_EQ(start_and_wait("download_ggml_hf", {{"repo", "org/models"}, {"file", "ggml-fake.BIN"}}),
              (Json{{"model_id", "fake"}, {"status", "downloading"}}));
    // The format is checked after the transfer has been reported as complete, so a listener sees
    // the completion first and the error last.
    EXPECT_EQ(closing_events(), (std::vector<std::string>{"completed", "closing", "error"}));
    EXPECT_EQ(events_.named("bv:download_error")[0].payload,
              (Json{{"error", "Model load error: Not a whisper GGML model (bad magic header)"},
                    {"kind", "bad_format"},
                    {"code", "service"},
                    {"model_id", "fake"}}));
    // Deleted under the name it was listed with, so the next request does not find a bad file in
    // place.
    EXPECT_FALSE(fs::exists(ggml_ / "ggml-fake.BIN"));
}

TEST_F(GgmlDownloadTest, AListedFileNameWithUrlCharactersFetchesThatFile) {
    // "#", "?", "%" and spaces would end or change the address if put in it raw.
    const std::string file = "ggml-a#b?c%d e.bin";
    // Served under its plain name: the request reaches it only if the command escapes the name for
    // the address and the hub sees it unescaped again.
    hub_.serve("/org/models/resolve/main/" + file, {.body = model_bytes("lmgg")});

    EXPECT_EQ(start_and_wait("download_ggml_hf", {{"repo", "org/models"}, {"file", file}})["status"], "downloading");
    EXPECT_TRUE(events_.named("bv:download_error").empty());
    // On disk the file keeps the listed name, without any escapes.
    EXPECT_EQ(fs::file_size(ggml_ / file), 10'000'000u);
}

TEST_F(GgmlDownloadTest, OnlyAFileThatPassesItsCheckCountsAsDownloaded) {
    struct Case {
        std::string bytes;
        bool already;
    };
    // The second case has the right magic but half the size, the third the right size but the
    // wrong magic, so neither check alone would be enough.
    const std::vector<Case> cases = {
        {model_bytes("lmgg"), true},
        {model_bytes("lmgg", 5'000'000), false},
        {model_bytes("GGUF"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // Written anew for each case, which replaces whatever the downloads of the case before
        // left behind. Both files get the same bytes, so the two commands must come to the same
        // decision.
        write_bytes(ggml_ / "ggml-base.bin", c.bytes);
        write_bytes(ggml_ / "ggml-x.bin", c.bytes);
        // No body is served for either file, as only the first answer matters. start_and_wait
        // still waits for a started task to end, so it cannot touch the file while the next case
        // writes it.
        const auto catalogue = start_and_wait("download_model", {{"model_id", "base"}});
        const auto hub = start_and_wait("download_ggml_hf", {{"repo", "o/r"}, {"file", "ggml-x.bin"}});
        EXPECT_EQ(catalogue["status"], c.already ? "already_downloaded" : "downloading");
        EXPECT_EQ(hub["status"], c.already ? "already_downloaded" : "downloading");
    }
}

}  // namespace
}  // namespace brimvale::testing

// Transcripts written beside their media files, the replacing text write, and
// the native dialogs of browse_file and save_text_file on the simulated shell.

#include "commands/engine_command.hpp"
#include "file_access/path_validation.hpp"
#include "data/data_paths.hpp"
#include "desktop/file_dialogs.hpp"
#include "engine/file_ops/text_file_write.hpp"
#include "engine/file_ops/transcript_files.hpp"
#include "file_ops_fixture.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "support/eventually.hpp"
#include "support/router_fakes.hpp"

#include <future>
#include <map>
#include <set>

namespace brimvale::testing {
namespace {

using platform::sim::FsOp;
using platform::sim::SimFileSystem;

// A folder outside every allowed root, or nothing when this machine has none
// to offer (a home folder of "/" would allow everything).
std::optional<fs::path> folder_outside_allowed_roots() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
    // afterwards this string holds the real folder name.
    std::string pattern = "/var/tmp/bv-outside-XXXXXX";
    if (!fs::is_directory("/var/tmp") || ::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    const fs::path folder = pattern;
    // If the validator accepts a file in the new folder, the folder is inside an allowed root and
    // useless for refusal tests. It is then removed at once and nothing is returned.
    if (file_access::validate_user_path((folder / "probe.txt").string())) {
        fs::remove_all(folder);
        return std::nullopt;
    }
    return folder;
}

// Owns the folder for the length of a test and removes it with its contents. The folder may be
// absent, so callers must test folder() before using it.
class OutsideFolder {
public:
    OutsideFolder() : folder_(folder_outside_allowed_roots()) {}
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    ~OutsideFolder() {
        std::error_code ec;
        if (folder_) fs::remove_all(*folder_, ec);
    }
    const std::optional<fs::path>& folder() const { return folder_; }

private:
    std::optional<fs::path> folder_;
};

// A folder of the user's own for the running test: the data folder is the
// program's, and no command writes a file the user chose there.
const fs::path& user_files() {
    // The map is keyed by test name, so repeated calls within one test return the same folder and
    // different tests get different ones. References into a std::map stay valid as entries are
    // added. The function needs a running test, because current_test_info() is null outside one.
    static std::map<std::string, fs::path> folders;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // try_emplace inserts an empty path the first time a name is seen and reports that through
    // "fresh"; a temporary folder is made just in that case.
    auto [it, fresh] = folders.try_emplace(test);
    if (fresh) it->second = make_temp_dir("user-files");
    return it->second;
}

// Builds one entry of the "items" array. Tests that need a malformed entry, or one without text,
// write the JSON out by hand instead.
Json item(const fs::path& media, const std::string& text) { return {{"path", media.string()}, {"text", text}}; }

// ---- transcript names ------------------------------------------------------

TEST(TranscriptPath, FirstFreeNameBesideTheMedia) {
    struct Case {
        const char* media;
        std::set<std::string> taken;
        const char* expected;
    };
    // Candidates are tried in order: the stem with .txt, then .transcript.txt, then
    // .transcript-1.txt and upwards. Only the last extension is dropped, so archive.tar.gz becomes
    // archive.tar.txt. For a bare name the first candidate is asked about as "talk.txt", while the
    // later ones carry a leading "./".
    const Case cases[] = {
        {"/m/talk.mp4", {}, "/m/talk.txt"},
        {"/m/talk.mp4", {"/m/talk.txt"}, "/m/talk.transcript.txt"},
        {"/m/talk.mp4", {"/m/talk.txt", "/m/talk.transcript.txt"}, "/m/talk.transcript-1.txt"},
        {"/m/talk.mp4",
         {"/m/talk.txt", "/m/talk.transcript.txt", "/m/talk.transcript-1.txt"},
         "/m/talk.transcript-2.txt"},
        {"/m/notes.txt", {"/m/notes.txt"}, "/m/notes.transcript.txt"},  // never over the media itself
        {"/m/archive.tar.gz", {}, "/m/archive.tar.txt"},
        {"/m/noext", {}, "/m/noext.txt"},
        {"talk.wav", {"talk.txt"}, "./talk.transcript.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        // Existence is answered from the row's set by exact path text, so no file is touched and
        // the spelling of each candidate matters.
        const auto exists = [&](const fs::path& p) { return c.taken.contains(p.string()); };
        const auto named = engine::file_ops::transcript_path_for(c.media, exists);
        ASSERT_TRUE(named.has_value());
        EXPECT_EQ(named->string(), c.expected);
    }
}

TEST(TranscriptPath, TheSearchEndsWhenEveryNameIsTaken) {
    // As when the system cuts the path at a NUL: every candidate "exists".
    std::uint64_t asked = 0;
    // The counter is raised before the comparison, so the predicate is true on each call and also
    // counts the calls.
    const auto everything = [&](const fs::path&) { return ++asked > 0; };
    EXPECT_FALSE(engine::file_ops::transcript_path_for("/m/a", everything).has_value());
    // The bound is the plain name, the .transcript name and the numbers from 1 to
    // kMaxTranscriptNumber, which makes kMaxTranscriptNumber + 2 questions at most.
    EXPECT_LE(asked, engine::file_ops::kMaxTranscriptNumber + 2);
    // The last number tried is still given when it is free.
    const auto last = "/m/a.transcript-" + std::to_string(engine::file_ops::kMaxTranscriptNumber) + ".txt";
    // Every name but the final numbered one is reported as taken, so the search has to walk the
    // whole range. Stopping one number early would return nothing here.
    const auto all_but_last = [&](const fs::path& p) { return p.string() != last; };
    EXPECT_EQ(engine::file_ops::transcript_path_for("/m/a", all_but_last), fs::path(last));
}

// ---- save_transcription_files -----------------------------------------------

TEST_F(FileOpsTest, TranscriptGoesToTheFirstFreeNameBesideTheMedia) {
    // Both talk.txt and talk.transcript.txt already exist, so the transcript of talk.mp4 must take
    // the first numbered name. The interview has no rival and gets the plain one.
    const fs::path folder = user_files() / "media";
    write_file(folder / "talk.mp4", "video");
    write_file(folder / "talk.txt", "someone else's notes");
    write_file(folder / "talk.transcript.txt", "an earlier transcript");
    write_file(folder / "interview.wav", "audio");

    // The second item has no "text" key at all. That is not an error: the file is still written,
    // empty, and counts towards "written".
    const auto answer = run_engine_command(
        "save_transcription_files",
        {{"items", {item(folder / "talk.mp4", "Hello there."), {{"path", (folder / "interview.wav").string()}}}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer,
              (Json{{"success", true}, {"written", 2}, {"folder", folder.string()}, {"errors", Json::array()}}));
    EXPECT_EQ(read_file(folder / "talk.transcript-1.txt"), "Hello there.");
    EXPECT_EQ(read_file(folder / "talk.txt"), "someone else's notes");
    EXPECT_EQ(read_file(folder / "talk.transcript.txt"), "an earlier transcript");
    EXPECT_EQ(read_file(folder / "interview.txt"), "");  // no text: an empty transcript
    // The complete listing also shows that no temporary file is left behind. The numbered name
    // comes before talk.transcript.txt because "-" sorts before ".".
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"interview.txt", "interview.wav", "talk.mp4",
                                                                "talk.transcript-1.txt", "talk.transcript.txt",
                                                                "talk.txt"}));
}

// An item whose transcript was not written is never a success: the missing
// media file, a folder in its place, a transcript the roots refuse and one
// inside the program's own folder are each named, and the others are written.
TEST_F(FileOpsTest, EveryItemNotWrittenIsNamedAndTheAnswerIsNoSuccess) {
    const fs::path folder = user_files() / "media";
    write_file(folder / "kept.wav", "audio");
    // A folder with a media-like name exists on disk, so a bare existence test would accept it. It
    // must be reported as no audio file.
    fs::create_directories(folder / "album.wav");
    const fs::path own = data_paths::data_dir() / "recordings";
    write_file(own / "take.wav", "audio");
    const std::string own_text = (own / "take.txt").string();
    // The good item comes last, after three that fail, so its transcript proves that a failed item
    // does not stop the loop.
    const auto answer = run_engine_command(
        "save_transcription_files",
        {{"items", {item(folder / "deleted.wav", "gone"), item(folder / "album.wav", "a folder"),
                    item(own / "take.wav", "into the data folder"), item(folder / "kept.wav", "kept")}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["success"], false);
    EXPECT_EQ((*answer)["written"], 1);
    // The answer names the folder of the transcript that was written, not that of a failed item.
    // When nothing is written, as in the second command below, it is null.
    EXPECT_EQ((*answer)["folder"], folder.string());
    const Json& errors = (*answer)["errors"];
    ASSERT_EQ(errors.size(), 3u) << errors.dump();
    EXPECT_EQ(errors[0], (folder / "deleted.wav").string() + ": no such audio file");
    EXPECT_EQ(errors[1], (folder / "album.wav").string() + ": no such audio file");
    // The first two errors name the media path, but this one names the transcript path, because
    // here the media file is fine and the destination is refused. Just the prefix is compared,
    // leaving the reason's wording open.
    EXPECT_TRUE(errors[2].get<std::string>().starts_with(own_text + ": ")) << errors[2];
    EXPECT_FALSE(fs::exists(folder / "deleted.txt"));
    EXPECT_FALSE(fs::exists(folder / "album.txt"));
    EXPECT_FALSE(fs::exists(own / "take.txt"));
    EXPECT_EQ(read_file(folder / "kept.txt"), "kept");

    const auto none = run_engine_command("save_transcription_files", {{"items", {item(folder / "deleted.wav", "x")}}});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(*none, (Json{{"success", false},
                           {"written", 0},
                           {"folder", nullptr},
                           {"errors", {(folder / "deleted.wav").string() + ": no such audio file"}}}));
}

// A malformed item fails the whole command, unlike an item that merely cannot be written, which is
// listed under "errors". Items are handled one by one, so files written before the bad item remain
// and later items are not reached.
TEST_F(FileOpsTest, BadItemsEndTheCommandButEarlierFilesStay) {
    const fs::path folder = user_files() / "media";
    write_file(folder / "first.wav", "audio");
    write_file(folder / "third.wav", "audio");
    struct Case {
        const char* name;
        Json params;
        const char* error;
    };
    // Two rows write a transcript for first.wav before they fail. The first of them creates
    // first.txt; by the second that name is taken, so it goes to first.transcript.txt and
    // first.txt still reads "one" at the end.
    const Case cases[] = {
        {"no items", Json::object(), "Command error: Missing 'items' array"},
        {"items not an array", {{"items", "a.wav"}}, "Command error: Missing 'items' array"},
        {"an item without a path",
         {{"items", {item(folder / "first.wav", "one"), {{"text", "two"}}, item(folder / "third.wav", "three")}}},
         "Command error: item missing 'path'"},
        {"an item that is not an object", {{"items", {"first.wav"}}}, "Command error: item missing 'path'"},
        {"a path that is not a string", {{"items", {{{"path", 3}}}}}, "Command error: item missing 'path'"},
        // The system would read "first.wav\0x" as first.wav, whose names all exist once taken.
        {"a path holding a NUL",
         {{"items", {item(folder / "first.wav", "one"), item((folder / "first.wav").string() + std::string(1, '\0') + "x", "two"),
                     item(folder / "third.wav", "three")}}},
         "Command error: Invalid path: path contains a NUL byte"},
        {"a path holding a line feed", {{"items", {item(folder / "first\n.wav", "two")}}},
         "Command error: Invalid path: path contains a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_engine_command("save_transcription_files", c.params).error(), c.error);
    }
    EXPECT_EQ(read_file(folder / "first.txt"), "one");
    // third.wav follows the bad item in both rows that contain it, so a transcript for it would
    // mean that processing went on after the error.
    EXPECT_FALSE(fs::exists(folder / "third.txt"));
}

TEST_F(FileOpsTest, TranscriptOutsideTheAllowedFoldersIsRefusedAndReported) {
    // Declared before the skip, so its destructor runs on either way out of the test.
    OutsideFolder outside;
    if (!outside.folder()) GTEST_SKIP() << "no folder outside the allowed roots on this machine";
    const fs::path far = *outside.folder();
    const fs::path near = user_files() / "media";
    write_file(far / "talk.wav", "audio");
    write_file(near / "talk.wav", "audio");

    const auto answer = run_engine_command(
        "save_transcription_files", {{"items", {item(far / "talk.wav", "secret"), item(near / "talk.wav", "ok")}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The media file exists, so the refusal concerns the transcript that would be created beside
    // it. The path appears twice in the error: once as the prefix naming the item's target, and
    // once inside the validator's own message.
    const std::string refused = (far / "talk.txt").string();
    EXPECT_EQ(*answer,
              (Json{{"success", false},
                    {"written", 1},
                    {"folder", near.string()},
                    {"errors", {refused + ": Access denied: path '" + refused + "' is outside allowed directories"}}}));
    EXPECT_FALSE(fs::exists(far / "talk.txt"));
    EXPECT_EQ(read_file(near / "talk.txt"), "ok");
}

TEST_F(FileOpsTest, FailedTranscriptWriteIsReportedAndLeavesNoFile) {
    const fs::path folder = user_files() / "media";
    write_file(folder / "a.wav", "audio");
    write_file(folder / "b.wav", "audio");
    auto files = std::make_shared<SimFileSystem>();
    // The limit of one failure makes the write for a.wav fail and lets the write for b.wav succeed
    // through the same file system. This shows that the command goes on after a system error.
    files->fail(FsOp::Write, {}, std::make_error_code(std::errc::no_space_on_device), /*times=*/1);
    platform::install_file_system(files);

    const auto answer = run_engine_command("save_transcription_files",
                                           {{"items", {item(folder / "a.wav", "one"), item(folder / "b.wav", "two")}}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", false},
                             {"written", 1},
                             {"folder", folder.string()},
                             {"errors", {(folder / "a.txt").string() + ": No space left on device"}}}));
    // Neither a.txt nor a temporary file may remain after the failed write, while b.txt sits
    // beside its media.
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"a.wav", "b.txt", "b.wav"}));
}

// ---- replacing a file ---------------------------------------------------------

TEST_F(FileOpsTest, AFailedReplaceKeepsTheOldTextAndNoTemporaryFile) {
    const fs::path folder = user_files() / "out";
    const fs::path target = folder / "export.txt";
    write_file(target, "old text");
    // These are the steps a replacing write goes through, and the target keeps its old text until
    // the rename. Whichever step fails, the caller must get that step's error, the old text must
    // survive and the temporary file must be gone.
    for (FsOp op : {FsOp::OpenWrite, FsOp::Write, FsOp::Sync, FsOp::Close, FsOp::Rename}) {
        SCOPED_TRACE(static_cast<int>(op));
        // Each round uses a new simulated file system, so exactly one kind of operation fails at a
        // time and the result can be tied to it.
        auto files = std::make_shared<SimFileSystem>();
        files->fail(op, {}, std::make_error_code(std::errc::io_error));
        platform::install_file_system(files);
        const auto written = engine::file_ops::write_text_file_replacing(target, "new text");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), std::make_error_code(std::errc::io_error));
        EXPECT_EQ(read_file(target), "old text");
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"export.txt"});
    }
    // Installing null takes the failing file system out of use. The same call then succeeds, which
    // shows that the failures above came from the injected errors and not from the target or its
    // folder.
    platform::install_file_system(nullptr);
    ASSERT_TRUE(engine::file_ops::write_text_file_replacing(target, "new text").has_value());
    EXPECT_EQ(read_file(target), "new text");
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"export.txt"});
}

// ---- dialogs -------------------------------------------------------------------

TEST(DialogFilters, PatternsBecomeExtensions) {
    struct Case {
        const char* patterns;
        std::vector<std::string> extensions;
    };
    // Patterns are split at spaces and tabs, with surplus blanks ignored. "*" and "*.*" name no
    // extension and yield nothing, "*.*.txt" comes down to txt, and a word without a star is taken
    // as it is. "**.md" keeps its dot and gives ".md".
    const Case cases[] = {
        {"*.wav *.mp3", {"wav", "mp3"}},
        {"*", {}},
        {"*.*", {}},
        {"  *.flac\t*.ogg  ", {"flac", "ogg"}},
        {"*.*.txt", {"txt"}},
        {"**.md", {".md"}},
        {"json", {"json"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patterns);
        EXPECT_EQ(desktop::filter_extensions(c.patterns), c.extensions);
    }
}

TEST_F(FileOpsTest, BrowseShowsTheOptionsAndAnswersTheChoice) {
    // The choice is queued before the command starts, so the dialog is answered as soon as it
    // opens. Otherwise the blocking helper would wait for an answer that nobody gives.
    shell_->script_dialog_choice("/data/clip.wav");
    // A usable entry starts with two strings, a name and its patterns; the extra third element of
    // the "Text" entry is ignored. The mixed shapes also keep this braced list a JSON array, since
    // a list made only of string-led pairs would become an object.
    const Json params = {{"title", "Pick audio"},
                         {"initial_path", "/data"},
                         {"filetypes",
                          {{"Audio", "*.wav *.mp3"}, {"Everything", "*"}, {"Short"}, {1, "*.x"}, {"Text", "*.txt", "x"},
                           "*.png"}}};
    auto answer = run_engine_command("browse_file", params);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", "/data/clip.wav"}}));

    // A title that is not text is refused before any dialog opens; a null
    // title takes the default.
    EXPECT_FALSE(run_engine_command("browse_file", {{"title", 5}}).has_value());
    shell_->script_dialog_choice(std::nullopt);
    // An empty initial path is treated as none given, so the recorded request has no initial path
    // instead of an empty one.
    answer = run_engine_command("browse_file", {{"title", nullptr}, {"initial_path", ""}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", false}, {"cancelled", true}}));

    const auto requests = shell_->dialog_requests();
    // Three commands ran but two dialogs were requested, which confirms that the one with the
    // numeric title was refused before a dialog opened.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, shell::FileDialogKind::Open);
    EXPECT_EQ(requests[0].title, "Pick audio");
    EXPECT_EQ(requests[0].initial_path, "/data");
    ASSERT_EQ(requests[0].filters.size(), 2u);  // the lone "*" and the malformed entries are dropped
    EXPECT_EQ(requests[0].filters[0].name, "Audio");
    EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));
    EXPECT_EQ(requests[0].filters[1].name, "Text");
    EXPECT_EQ(requests[0].filters[1].extensions, (std::vector<std::string>{"txt"}));
    EXPECT_EQ(requests[0].proposed_name, std::nullopt);
    EXPECT_EQ(requests[1].title, "Select File");
    EXPECT_EQ(requests[1].initial_path, std::nullopt);
    EXPECT_TRUE(requests[1].filters.empty());
}

TEST_F(FileOpsTest, BrowseTakesFiltersAsNamesWithExtensions) {
    // The interface's form, {name, extensions}; malformed entries are skipped.
    shell_->script_dialog_choice("/sounds/beep.wav");
    // Two of the six entries survive. In the "Audio" entry "*.flac" is reduced to flac and the
    // number 3 is dropped without losing the rest. An empty extension list, a missing name,
    // extensions given as a string and a bare string each discard their whole entry.
    const Json params = {{"title", "Select WAV sound"},
                         {"filters",
                          {{{"name", "WAV Audio"}, {"extensions", {"wav"}}},
                           {{"name", "Audio"}, {"extensions", {"*.flac", "ogg", 3}}},
                           {{"name", "Nothing"}, {"extensions", Json::array()}},
                           {{"extensions", {"mp3"}}},
                           {{"name", "Wrong"}, {"extensions", "wav"}},
                           "wav"}}};
    auto answer = run_engine_command("browse_file", params);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", "/sounds/beep.wav"}}));
    // A single malformed entry is skipped, but "filters" that is not a list at all fails the
    // command. The request count below is read after this call, so it also proves that no dialog
    // was opened here.
    EXPECT_FALSE(run_engine_command("browse_file", {{"filters", "wav"}}).has_value());

    const auto requests = shell_->dialog_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Select WAV sound");
    ASSERT_EQ(requests[0].filters.size(), 2u);
    EXPECT_EQ(requests[0].filters[0].name, "WAV Audio");
    EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"wav"}));
    EXPECT_EQ(requests[0].filters[1].name, "Audio");
    EXPECT_EQ(requests[0].filters[1].extensions, (std::vector<std::string>{"flac", "ogg"}));
}

TEST_F(FileOpsTest, SaveWritesTheContentToTheChosenFile) {
    const fs::path chosen = user_files() / "exports" / "notes.md";
    // The parent folder has to exist first, because the command refuses a chosen path whose folder
    // is missing instead of creating it.
    fs::create_directories(chosen.parent_path());
    shell_->script_dialog_choice(chosen.string());
    const auto answer = run_engine_command(
        "save_text_file", {{"content", "Grüße\nline two"}, {"default_name", "notes.md"}, {"title", "Export notes"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", true}, {"path", chosen.string()}}));
    // The comparison covers non-ASCII text and a line feed, so a changed encoding or a translated
    // line ending would fail it.
    EXPECT_EQ(read_file(chosen), "Grüße\nline two");

    const auto requests = shell_->dialog_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, shell::FileDialogKind::Save);
    EXPECT_EQ(requests[0].title, "Export notes");
    EXPECT_EQ(requests[0].proposed_name, "notes.md");
}

// Neither a title nor a default name is given, so the request must show the defaults "Save" and
// "export.txt". A dismissal is a normal answer with "cancelled" set, not an error.
TEST_F(FileOpsTest, SaveProposesExportTxtAndADismissalWritesNothing) {
    const fs::path folder = user_files() / "exports";
    fs::create_directories(folder);
    shell_->script_dialog_choice(std::nullopt);
    const auto answer = run_engine_command("save_text_file", {{"content", "text"}, {"initial_path", folder.string()}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"success", false}, {"cancelled", true}}));
    EXPECT_TRUE(folder_entries(folder).empty());

    const auto requests = shell_->dialog_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Save");
    EXPECT_EQ(requests[0].proposed_name, "export.txt");
    EXPECT_EQ(requests[0].initial_path, folder.string());
}

TEST_F(FileOpsTest, SaveRefusalsWriteNothing) {
    OutsideFolder outside;
    const fs::path existing = user_files() / "exports" / "kept.txt";
    write_file(existing, "old text");

    struct Case {
        const char* name;
        Json params;
        std::optional<std::string> chosen;  // scripted answer; nothing: no dialog expected
        std::string error;
    };
    // Content is checked before the dialog, so its two rows script no choice and expect no
    // request. The chosen path can be checked only after the user has answered, so the third row
    // does expect a dialog and is refused afterwards.
    std::vector<Case> cases = {
        {"no content", {{"default_name", "a.txt"}}, std::nullopt, "Command error: Missing 'content' parameter"},
        {"content not a string", {{"content", 5}}, std::nullopt, "Command error: Missing 'content' parameter"},
        {"a folder that does not exist",
         {{"content", "x"}},
         (user_files() / "nowhere" / "a.txt").string(),
         "Command error: Invalid path: parent directory does not exist for '" +
             (user_files() / "nowhere" / "a.txt").string() + "'"},
    };
    // On a machine without such a folder this one row is left out and the others still run,
    // whereas the transcript test that depends on it skips entirely.
    if (outside.folder()) {
        const std::string far = (*outside.folder() / "stolen.txt").string();
        cases.push_back({"outside the allowed folders", {{"content", "x"}}, far,
                         "Command error: Access denied: path '" + far + "' is outside allowed directories"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dialogs_before = shell_->dialog_requests().size();
        if (c.chosen) shell_->script_dialog_choice(*c.chosen);
        EXPECT_EQ(run_engine_command("save_text_file", c.params).error(), c.error);
        // The difference is one dialog for rows with a scripted choice and none for the rest. A
        // dialog opened too early would show up here even if the error text were right.
        EXPECT_EQ(shell_->dialog_requests().size(), dialogs_before + (c.chosen ? 1 : 0));
        if (c.chosen) {
            EXPECT_FALSE(fs::exists(*c.chosen));
        }
    }
    if (outside.folder()) {
        // An empty listing rules out a leftover temporary file as well as the target itself.
        EXPECT_TRUE(folder_entries(*outside.folder()).empty());
    }

    // A failing write names the file and the system error, and keeps the old text.
    auto files = std::make_shared<SimFileSystem>();
    // Unlike the transcript test, no limit is set on the number of failures, so a second attempt
    // at the write would not hide the error.
    files->fail(FsOp::Write, {}, std::make_error_code(std::errc::no_space_on_device));
    platform::install_file_system(files);
    shell_->script_dialog_choice(existing.string());
    EXPECT_EQ(run_engine_command("save_text_file", {{"content", "new text"}}).error(),
              "Command error: Failed to write " + existing.string() + ": No space left on device");
    EXPECT_EQ(read_file(existing), "old text");
    EXPECT_EQ(folder_entries(existing.parent_path()), std::vector<std::string>{"kept.txt"});
}

TEST_F(FileOpsTest, DialogsOpenAtOnceEachAnswerItsOwnCommand) {
    std::promise<AppResult<Json>> first, second;
    // The commands are started directly with callbacks, since run_engine_command hands back the
    // result and so could not leave two dialogs open at once.
    commands::engine_command(router_, "browse_file", {{"title", "first"}},
                             [&](AppResult<Json> r) { first.set_value(std::move(r)); });
    commands::engine_command(router_, "browse_file", {{"title", "second"}},
                             [&](AppResult<Json> r) { second.set_value(std::move(r)); });
    // Both commands returned with their dialogs still open: nothing waits for the user.
    ASSERT_TRUE(test::eventually([&] { return shell_->open_dialogs() == 2; }));

    // With both dialogs open, the choices go to them in the order they were opened: the path to
    // "first" and the dismissal to "second". Mixing up the pending callbacks would swap the two
    // answers below.
    EXPECT_TRUE(shell_->script_dialog_choice("/a.txt"));
    EXPECT_TRUE(shell_->script_dialog_choice(std::nullopt));
    // get() blocks until the command's callback has set the promise, so no further polling is
    // needed.
    auto first_answer = first.get_future().get();
    auto second_answer = second.get_future().get();
    ASSERT_TRUE(first_answer.has_value());
    ASSERT_TRUE(second_answer.has_value());
    EXPECT_EQ(*first_answer, (Json{{"success", true}, {"path", "/a.txt"}}));
    EXPECT_EQ(*second_answer, (Json{{"success", false}, {"cancelled", true}}));
}

TEST_F(FileOpsTest, WithoutAShellTheDialogCommandsAnswerAnError) {
    // With no shell installed both commands must answer at once with an engine error, as there is
    // nothing that could ever show or answer a dialog.
    app::install_shell(nullptr);
    EXPECT_EQ(run_engine_command("browse_file", Json::object()).error(),
              "Engine error: No desktop shell to show the file dialog");
    // Valid content is supplied so that the missing shell, and not the content check, is what
    // fails.
    EXPECT_EQ(run_engine_command("save_text_file", {{"content", "x"}}).error(),
              "Engine error: No desktop shell to show the file dialog");
}

// ---- the bridge's view of the simulated dialogs -----------------------------------

TEST_F(FileOpsTest, BridgeScriptsDialogsAndReadsTheirRequests) {
    struct Case {
        Json body;
        std::string error;  // empty: accepted
    };
    const std::string kNeither =
        "sim action 'dialog': give either \"choose\" (a path or a non-empty list of paths) or \"dismiss\": true";
    // The order of the rows matters after the loop. The two accepted bodies queue a dismissal and
    // then a path, and the refused ones must queue nothing. Giving both keys, neither, or a value
    // of the wrong type gets one shared message; a body that is no object gets its own.
    const Case cases[] = {
        {{{"dismiss", true}}, ""},
        {{{"choose", "/x.txt"}}, ""},
        {Json::object(), kNeither},
        {{{"choose", "/x.txt"}, {"dismiss", true}},
         kNeither},
        {{{"choose", 4}}, kNeither},
        {"choose", "sim action 'dialog': the body must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto result = shell::handle_dialog_action(*shell_, c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, (Json{{"answered", false}}));  // no dialog open: queued
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // The first queued choice (the dismissal) answers this dialog.
    const Json params = {{"content", "x"}, {"filetypes", Json::array({Json::array({"Text", "*.txt"})})}};
    // The save command is dismissed although a path was also queued, which shows that answers are
    // used first in, first out.
    EXPECT_EQ(run_engine_command("save_text_file", params), (Json{{"success", false}, {"cancelled", true}}));
    // Two answers were queued and one was used, so one remains; any refused body that had slipped
    // into the queue would raise that number. The "*.txt" pattern appears in the state already
    // reduced to its extension, and the absent initial path is reported as null.
    EXPECT_EQ(shell::dialog_state(*shell_),
              (Json{{"requests",
                     {{{"kind", "save"},
                       {"title", "Save"},
                       {"initial_path", nullptr},
                       {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}},
                       {"proposed_name", "export.txt"},
                       {"multiple", false}}}},
                    {"open", 0},
                    {"queued", 1},
                    {"messages", Json::array()},
                    {"open_messages", 0},
                    {"queued_presses", 0}}));
}

}  // namespace
}  // namespace brimvale::testing

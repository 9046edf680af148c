/*
 * Checks the built-in model tables: lookup by id, row order, file names and digests, and the rule
 * that links a ggml file to a Whisper row. The language list is compared with the whisper.cpp
 * library itself, not with a copy kept here. The tests just read the tables, so they do not depend
 * on each other's order.
 */
#include "engine/models/catalog.hpp"

#include <gtest/gtest.h>
#include <whisper.h>

#include <string>

namespace brimvale::engine::models {
namespace {

// Ids are compared character by character: another letter case, a trailing space or an empty id
// finds nothing. Each lookup answers null for ids of the other two tables, so a caller must know
// the family or try all three.
TEST(ModelCatalog, LookupsAreExactAndStayInTheirOwnTable) {
    struct Case {
        const char* id;
        bool whisper;
        bool parakeet;
        bool gigaam;
    };
    const Case cases[] = {
        {"tiny", true, false, false},
        {"large-v3", true, false, false},
        {"parakeet-large", false, true, false},
        {"Parakeet-large", false, false, false},
        {"gigaam-v3-ctc", false, false, true},
        {"", false, false, false},
        {"tiny ", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(find_whisper_model(c.id) != nullptr, c.whisper);
        EXPECT_EQ(find_parakeet_model(c.id) != nullptr, c.parakeet);
        EXPECT_EQ(gigaam_catalog_entry(c.id) != nullptr, c.gigaam);
    }
    // large-v3 is the sixth row, not the turbo row before it.
    EXPECT_EQ(find_whisper_model("large-v3"), &whisper_catalog()[5]);
    // A lookup by prefix would have stopped at large-v3-turbo, index 4, and returned the wrong
    // file.
    EXPECT_EQ(find_whisper_model("large-v3")->file, "ggml-large-v3.bin");
}

TEST(ModelCatalog, RowsInTableOrderWithTheirSizesAndDigests) {
    // These sizes are asserted, not just expected, because the loop below indexes six rows and
    // would run past a shorter table.
    ASSERT_EQ(whisper_catalog().size(), 6u);
    ASSERT_EQ(parakeet_catalog().size(), 4u);
    ASSERT_EQ(gigaam_catalog().size(), 4u);
    const char* whisper_ids[] = {"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(whisper_catalog()[i].id, whisper_ids[i]);
        // A SHA-256 digest has 32 bytes, written as 64 hex digits.
        EXPECT_EQ(whisper_catalog()[i].sha256.size(), 64u);
        EXPECT_EQ(whisper_catalog()[i].languages.size(), 100u);
    }
    EXPECT_EQ(find_whisper_model("base")->sha256, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe");
    EXPECT_EQ(find_whisper_model("medium")->size_bytes, 1'500'000'000u);

    const auto* small = find_parakeet_model("parakeet-small");
    ASSERT_EQ(small->files.size(), 4u);
    // The two names differ on purpose: the remote one has the folder "onnx/", the local one does
    // not.
    EXPECT_EQ(small->files[0].local_name, "model.onnx");
    EXPECT_EQ(small->files[0].remote_name, "onnx/model.onnx");
    // Here the source is a bare repository name, while the gigaam source below ends in
    // "/resolve/main". Code that builds addresses cannot treat the two fields alike.
    EXPECT_EQ(small->source, "onnx-community/parakeet-ctc-0.6b-ONNX");
    // Both variants share one folder, so deleting the whole folder for one would also take the
    // other's files.
    EXPECT_EQ(find_parakeet_model("parakeet-large")->dir_name, find_parakeet_model("parakeet-large-int8")->dir_name);
    EXPECT_EQ(find_parakeet_model("parakeet-large")->languages.size(), 25u);
    EXPECT_EQ(find_parakeet_model("parakeet-large")->size_bytes, 2'555'000'000u);

    const auto* gigaam = gigaam_catalog_entry("gigaam-v3-int8");
    ASSERT_EQ(gigaam->files.size(), 2u);
    EXPECT_EQ(gigaam->files[0].local_name, "model.int8.onnx");
    EXPECT_EQ(gigaam->files[0].remote_name, "v3_e2e_ctc.int8.onnx");
    EXPECT_TRUE(gigaam->source.ends_with(std::string(GIGAAM_HUB_REPO) + "/resolve/main"));
    EXPECT_EQ(GIGAAM_HUB_REPO.size(), 24u);
}

// The position in the list is whisper.cpp's language id, so sorting or inserting a code would
// shift the ids after it.
TEST(ModelCatalog, WhisperLanguagesAreWhisperCppsCodesInIdOrder) {
    ASSERT_EQ(whisper_languages().size(), 100u);
    // This is the highest id, not the count: ids 0 to 99 make 100 languages. A library with more
    // languages fails here.
    EXPECT_EQ(whisper_lang_max_id(), 99);
    for (int id = 0; id < 100; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(whisper_languages()[static_cast<std::size_t>(id)], whisper_lang_str(id));
    }
}

// The key is the model id plus the local file name: "model.int8.onnx", not the remote
// "v3_e2e_ctc.int8.onnx". A pair that is not listed gives no digest, which a caller must tell
// apart from a mismatch.
TEST(ModelCatalog, ExpectedFileDigestsNeedBothNamesExactly) {
    EXPECT_EQ(expected_file_sha256("gigaam-v3-int8", "model.int8.onnx"),
              "2e3fcb7a7b66030336fd10c2fcfb033bd1dc7e1bf238fe5cfd83b1d0cfc9d28e");
    EXPECT_EQ(expected_file_sha256("parakeet-large", "encoder-model.onnx.data"),
              "9a22d372c51455c34f13405da2520baefb7125bd16981397561423ed32d24f36");
    EXPECT_FALSE(expected_file_sha256("parakeet-large", "vocab.txt"));
    EXPECT_FALSE(expected_file_sha256("parakeet-medium", "encoder-model.onnx"));
    EXPECT_FALSE(expected_file_sha256("gigaam-v3-int8", "model.onnx"));
}

// A file matches when its path ends in the row's file name or its stem equals the row's id.
// "myggml-small.bin" therefore matches small by its ending, and "small.bin" by its stem. The file
// name in the middle of a path does not count, nor does another letter case.
TEST(ModelCatalog, GgmlFileMatchesModelByPathEndOrStem) {
    struct Case {
        const char* row;
        const char* stem;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"small", "ggml-small", "/m/ggml-small.bin", true},
        {"small", "small", "/m/small.bin", true},
        {"small", "myggml-small", "/m/myggml-small.bin", true},
        {"large-v3-turbo", "ggml-large-v3-turbo", "/m/ggml-large-v3-turbo.bin", true},
        {"large-v3", "ggml-large-v3-turbo", "/m/ggml-large-v3-turbo.bin", false},
        {"small", "ggml-model-whisper-small", "/m/ggml-model-whisper-small.bin", false},
        {"small", "x", "/m/ggml-small.bin/x.bin", false},
        {"small", "Small", "/m/Small.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + c.path);
        // The lookup result is dereferenced unchecked, so each row named in the table must exist
        // in the catalog.
        EXPECT_EQ(ggml_file_matches_model(*find_whisper_model(c.row), c.stem, c.path), c.matches);
    }
}

}  // namespace
}  // namespace brimvale::engine::models

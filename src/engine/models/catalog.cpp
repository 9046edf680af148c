/*
 * Holds the download catalogues as compile-time tables and answers lookups over them by linear
 * search. File lists and language lists come first, the model rows point into them through spans,
 * and a separate digest table is joined to the ONNX rows by model id and local file name. The
 * public functions hand out views and pointers into these tables, so nothing is allocated or freed
 * and results stay valid for the whole process. No state changes after compilation, so the
 * functions can be called in any order and from several threads.
 */
#include "engine/models/catalog.hpp"

#include <array>

namespace brimvale::engine::models {
namespace {

using namespace std::string_view_literals;

// The position of a code is its Whisper language id, so "en" is 0 and "zh" is 1; inserting or
// sorting would shift every later id. The array size is written out: one entry too many fails to
// compile, but a dropped one compiles and leaves an empty code at the end.
constexpr std::array<std::string_view, 100> kWhisperLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

constexpr std::array<std::string_view, 25> kParakeetLanguages = {
    "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk",
};
constexpr std::array<std::string_view, 1> kEnglishOnly = {"en"};
constexpr std::array<std::string_view, 1> kRussianOnly = {"ru"};

// Rows hold views of string literals and of the language table, so copying a row is cheap and the
// copy stays valid. `file` is both the name in the repository and the suffix that
// ggml_file_matches_model looks for on disk.
constexpr std::array<WhisperModelInfo, 6> kWhisperCatalog = {{
    {"tiny", "Tiny", kWhisperGgmlRepo, "ggml-tiny.bin", "Fastest, lowest quality (75MB)",
     "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", kWhisperLanguages, 75'000'000},
    {"base", "Base", kWhisperGgmlRepo, "ggml-base.bin", "Fast, basic quality (142MB)",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", kWhisperLanguages, 142'000'000},
    {"small", "Small", kWhisperGgmlRepo, "ggml-small.bin", "Good balance of speed and quality (466MB)",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", kWhisperLanguages, 466'000'000},
    {"medium", "Medium", kWhisperGgmlRepo, "ggml-medium.bin", "High quality, slower (1.5GB)",
     "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208", kWhisperLanguages, 1'500'000'000},
    {"large-v3-turbo", "Large V3 Turbo", kWhisperGgmlRepo, "ggml-large-v3-turbo.bin",
     "Near-best quality, faster than Large V3 (1.6GB)",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", kWhisperLanguages, 1'600'000'000},
    {"large-v3", "Large V3", kWhisperGgmlRepo, "ggml-large-v3.bin", "Best quality, slowest (3.1GB)",
     "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2", kWhisperLanguages, 3'100'000'000},
}};

constexpr std::string_view kParakeetV3Repo = "istupakov/parakeet-tdt-0.6b-v3-onnx";
constexpr std::string_view kParakeetV2Repo = "istupakov/parakeet-tdt-0.6b-v2-onnx";
constexpr std::string_view kParakeetCtcRepo = "onnx-community/parakeet-ctc-0.6b-ONNX";

// The .onnx.data file holds weights outside the graph file. ONNX refers to such data by relative
// file name, so both files have to sit in one folder under matching names.
constexpr std::array<ModelFileSpec, 5> kParakeetLargeFiles = {{
    {"encoder-model.onnx", "encoder-model.onnx", 42'000'000},
    {"encoder-model.onnx.data", "encoder-model.onnx.data", 2'440'000'000},
    {"decoder_joint-model.onnx", "decoder_joint-model.onnx", 69'000'000},
    {"vocab.txt", "vocab.txt", 50'000},
    {"config.json", "config.json", 5'000},
}};
// The vocabulary and configuration entries equal those of the full-precision list, and both models
// use the same repository and folder. Only the encoder and decoder names differ, which lets the
// two variants lie side by side.
constexpr std::array<ModelFileSpec, 4> kParakeetLargeInt8Files = {{
    {"encoder-model.int8.onnx", "encoder-model.int8.onnx", 622'000'000},
    {"decoder_joint-model.int8.onnx", "decoder_joint-model.int8.onnx", 17'000'000},
    {"vocab.txt", "vocab.txt", 50'000},
    {"config.json", "config.json", 5'000},
}};
constexpr std::array<ModelFileSpec, 5> kParakeetMediumFiles = {{
    {"encoder-model.onnx", "encoder-model.onnx", 42'000'000},
    {"encoder-model.onnx.data", "encoder-model.onnx.data", 2'300'000'000},
    {"decoder_joint-model.onnx", "decoder_joint-model.onnx", 51'000'000},
    {"vocab.txt", "vocab.txt", 10'000},
    {"config.json", "config.json", 5'000},
}};
// Here the two names differ: "onnx/model.onnx" is fetched from a subfolder of the repository but
// stored as "model.onnx" directly in the model folder.
constexpr std::array<ModelFileSpec, 4> kParakeetSmallFiles = {{
    {"model.onnx", "onnx/model.onnx", 42'000'000},
    {"model.onnx_data", "onnx/model.onnx_data", 2'300'000'000},
    {"tokenizer.json", "tokenizer.json", 2'500'000},
    {"config.json", "config.json", 5'000},
}};

// `dir_name` is not unique: parakeet-large and parakeet-large-int8 share one folder, including
// vocab.txt and config.json, so removing that folder for one model takes the other with it. Row
// sizes are typed in, not computed. For the INT8 row, 622,000,000 + 17,000,000 + 50,000 + 5,000
// gives 639,055,000, and changing a file size means changing the row as well.
constexpr std::array<OnnxModelInfo, 4> kParakeetCatalog = {{
    {"parakeet-large", "Parakeet Large (Multilingual)", kParakeetV3Repo, "nemo-parakeet-tdt-0.6b-v3-onnx",
     kParakeetLargeFiles, "Best quality, 25 languages incl. Russian (2.5GB, full precision)", kParakeetLanguages,
     2'555'000'000},
    {"parakeet-large-int8", "Parakeet Large INT8 (Multilingual)", kParakeetV3Repo, "nemo-parakeet-tdt-0.6b-v3-onnx",
     kParakeetLargeInt8Files, "Fast, 25 languages incl. Russian (639MB, INT8 quantized)", kParakeetLanguages,
     639'055'000},
    {"parakeet-medium", "Parakeet Medium (English)", kParakeetV2Repo, "parakeet-tdt-0.6b-v2-onnx", kParakeetMediumFiles,
     "English only, TDT architecture (2.4GB)", kEnglishOnly, 2'393'015'000},
    {"parakeet-small", "Parakeet Small (English)", kParakeetCtcRepo, "parakeet-ctc-0.6b-ONNX", kParakeetSmallFiles,
     "English only, CTC architecture (2.3GB)", kEnglishOnly, 2'344'505'000},
}};

// The GigaAM files' base address on the default hub.
constexpr std::string_view kGigaamSource = "https://huggingface.co/istupakov/gigaam-v3-onnx/resolve/main";

// The remote names tell the exports apart while the local names are uniform, so
// "v3_e2e_ctc.int8.onnx" is stored as "model.int8.onnx". Lookups by file name must use the local
// one.
constexpr std::array<ModelFileSpec, 2> kGigaamV3Int8Files = {{
    {"model.int8.onnx", "v3_e2e_ctc.int8.onnx", 225'000'000},
    {"vocab.txt", "v3_e2e_ctc_vocab.txt", 2'010},
}};
constexpr std::array<ModelFileSpec, 2> kGigaamV3E2eFiles = {{
    {"model.onnx", "v3_e2e_ctc.onnx", 886'000'000},
    {"vocab.txt", "v3_e2e_ctc_vocab.txt", 2'010},
}};
// The local names are the same as in kGigaamV3Int8Files, so only the separate `dir_name` of each
// row keeps the two INT8 models from overwriting each other. The vocabulary is a different file
// too, 198 bytes instead of 2,010, and must stay paired with its own model.
constexpr std::array<ModelFileSpec, 2> kGigaamV3CtcInt8Files = {{
    {"model.int8.onnx", "v3_ctc.int8.onnx", 225'000'000},
    {"vocab.txt", "v3_vocab.txt", 198},
}};
constexpr std::array<ModelFileSpec, 2> kGigaamV3CtcFiles = {{
    {"model.onnx", "v3_ctc.onnx", 885'000'000},
    {"vocab.txt", "v3_vocab.txt", 198},
}};

// In these rows `dir_name` equals `id`, so each model has its own folder. Each total is the sum of
// its two files, for example 225,000,000 + 2,010 = 225,002,010.
constexpr std::array<OnnxModelInfo, 4> kGigaamCatalog = {{
    {"gigaam-v3-int8", "GigaAM v3 E2E CTC (Int8)", kGigaamSource, "gigaam-v3-int8", kGigaamV3Int8Files,
     "Punctuation + capitalization. INT8 quantized. Recommended.", kRussianOnly, 225'002'010},
    {"gigaam-v3-e2e-ctc", "GigaAM v3 E2E CTC (FP32)", kGigaamSource, "gigaam-v3-e2e-ctc", kGigaamV3E2eFiles,
     "Punctuation + capitalization. Full precision, best quality.", kRussianOnly, 886'002'010},
    {"gigaam-v3-ctc-int8", "GigaAM v3 CTC (Int8)", kGigaamSource, "gigaam-v3-ctc-int8", kGigaamV3CtcInt8Files,
     "Basic transcription without punctuation. INT8, fastest.", kRussianOnly, 225'000'198},
    {"gigaam-v3-ctc", "GigaAM v3 CTC (FP32)", kGigaamSource, "gigaam-v3-ctc", kGigaamV3CtcFiles,
     "Basic transcription without punctuation. Full precision.", kRussianOnly, 885'000'198},
}};

// The key is the pair of model id and local name. The name alone would be ambiguous, since
// "model.onnx" appears here for two models with different digests.
struct FileDigest {
    std::string_view model_id;
    std::string_view local_name;
    std::string_view sha256;
};

// parakeet-medium and parakeet-small have no rows, and no vocabulary or configuration file is
// listed. A new row must repeat the id and local name exactly as the catalogue spells them, or the
// lookup will not find it.
constexpr std::array<FileDigest, 9> kFileDigests = {{
    {"gigaam-v3-ctc", "model.onnx", "1fb978d4f41e1334003fae9d29f2d9844d4132315a90553a4b986839051ba9d3"},
    {"gigaam-v3-ctc-int8", "model.int8.onnx", "ceb61454e2e1a2dec5872cbac1de0fe0a4271d1148f6b26b5bda53ff30a12acd"},
    {"gigaam-v3-e2e-ctc", "model.onnx", "377701bd33568f4733feec2db5b2dc12544fd09a5a5dfa69ccf55d161f84027a"},
    {"gigaam-v3-int8", "model.int8.onnx", "2e3fcb7a7b66030336fd10c2fcfb033bd1dc7e1bf238fe5cfd83b1d0cfc9d28e"},
    {"parakeet-large", "decoder_joint-model.onnx", "e978ddf6688527182c10fde2eb4b83068421648985ef23f7a86be732be8706c1"},
    {"parakeet-large", "encoder-model.onnx", "98a74b21b4cc0017c1e7030319a4a96f4a9506e50f0708f3a516d02a77c96bb1"},
    {"parakeet-large", "encoder-model.onnx.data", "9a22d372c51455c34f13405da2520baefb7125bd16981397561423ed32d24f36"},
    {"parakeet-large-int8", "decoder_joint-model.int8.onnx",
     "eea7483ee3d1a30375daedc8ed83e3960c91b098812127a0d99d1c8977667a70"},
    {"parakeet-large-int8", "encoder-model.int8.onnx", "6139d2fa7e1b086097b277c7149725edbab89cc7c7ae64b23c741be4055aff09"},
}};

// Works for any row type with an `id` member. Row is deduced from a span argument, so callers pass
// the catalogue accessors; a bare std::array would not deduce. The first match wins, so a
// duplicate id would hide the later row. The pointer refers to the table itself and must not be
// freed.
template <typename Row>
const Row* find_by_id(std::span<const Row> rows, std::string_view id) {
    for (const auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace

std::span<const std::string_view> whisper_languages() { return kWhisperLanguages; }
std::span<const std::string_view> parakeet_languages() { return kParakeetLanguages; }

std::span<const WhisperModelInfo> whisper_catalog() { return kWhisperCatalog; }
std::span<const OnnxModelInfo> parakeet_catalog() { return kParakeetCatalog; }
std::span<const OnnxModelInfo> gigaam_catalog() { return kGigaamCatalog; }

const WhisperModelInfo* find_whisper_model(std::string_view id) { return find_by_id(whisper_catalog(), id); }
const OnnxModelInfo* find_parakeet_model(std::string_view id) { return find_by_id(parakeet_catalog(), id); }
// Parakeet and GigaAM rows share a type but not a table: "parakeet-large" asked for here gives
// nullptr.
const OnnxModelInfo* gigaam_catalog_entry(std::string_view id) { return find_by_id(gigaam_catalog(), id); }

// An empty result means that no digest is known, not that a file is wrong, and callers have to
// keep the two apart. The pair ("gigaam-v3-ctc", "model.onnx") finds its digest, while the remote
// name "v3_ctc.onnx" or "vocab.txt" finds none.
std::optional<std::string_view> expected_file_sha256(std::string_view model_id, std::string_view local_name) {
    for (const auto& row : kFileDigests)
        if (row.model_id == model_id && row.local_name == local_name) return row.sha256;
    return std::nullopt;
}

bool ggml_file_matches_model(const WhisperModelInfo& row, std::string_view stem, std::string_view full_path) {
    if (full_path.ends_with(row.file)) return true;
    if (stem == row.id) return true;
    // 5 is the length of "ggml-". The size test demands the whole stem, so for the id "large-v3"
    // only a stem of 13 characters can match and "ggml-large-v3-turbo", with 19, is not taken for
    // it. It also guarantees that substr(5) stays in range.
    return stem.size() == row.id.size() + 5 && stem.starts_with("ggml-") && stem.substr(5) == row.id;
}

}  // namespace brimvale::engine::models

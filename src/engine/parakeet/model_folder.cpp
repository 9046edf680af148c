/*
 * Finds the files of a TDT or CTC model, checks them and opens them as ONNX Runtime sessions. Both
 * loaders settle the file names before they open a session, trying fixed names in order, with a
 * directory scan as the fallback for the TDT encoder and the CTC network. create_model_session
 * makes new options for each session, so the caller's configure hook runs once per session. Errors
 * carry a kind that tells bad folder contents from ONNX Runtime failures, and a failed load
 * returns no partly filled model.
 */
#include "engine/parakeet/model_folder.hpp"

#include "engine/inference/onnx_session.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <system_error>

namespace brimvale::engine::parakeet {
namespace {

namespace fs = std::filesystem;

// The order of `names` is the order of preference. The error_code overload makes a path that
// cannot be queried count as absent instead of throwing.
std::optional<fs::path> first_existing(const fs::path& dir, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::error_code ec;
        if (fs::exists(dir / name, ec)) return dir / name;
    }
    return std::nullopt;
}

// The first entry in listing order that `matches`.
std::optional<fs::path> scan(const fs::path& dir, const std::function<bool(const fs::path&)>& matches) {
    // A folder that cannot be listed ends the loop and gives nullopt, the same as no match. The
    // standard leaves the listing order open, so with several matches the file system decides
    // which one is returned.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (matches(it->path())) return it->path();
    }
    return std::nullopt;
}

tl::expected<std::unique_ptr<Ort::Session>, RecognizerError> open_session(const fs::path& file,
                                                                          const ExecutionConfig& execution) {
    // An error from the options already is a RecognizerError and passes through with its kind; the
    // session's own error is text and becomes an onnx error here.
    auto options = create_model_session(execution);
    if (!options) return tl::unexpected(options.error());
    auto session = inference::onnx::open_onnx_session(*options, file);
    if (!session) return tl::unexpected(RecognizerError::onnx(session.error()));
    return std::move(*session);
}

// The last dimension of the first output as the graph declares it, or 0
// when it is dynamic or cannot be read.
std::int64_t declared_output_width(Ort::Session& session) {
    // Set only as the last step inside the call, so a failure on the way leaves 0, which
    // load_tdt_model takes as unknown. ONNX Runtime reports a dynamic dimension as -1, which the >
    // 0 test turns into 0 as well.
    std::int64_t width = 0;
    (void)inference::onnx::ort_call([&] {
        if (session.GetOutputCount() == 0) return;
        const auto shape = session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (!shape.empty() && shape.back() > 0) width = shape.back();
    });
    return width;
}

}  // namespace

tl::expected<std::vector<std::string>, RecognizerError> read_vocab_file(const fs::path& file) {
    // Some platforms let a directory be opened as a stream that then reads as empty, which would
    // pass for an empty vocabulary. A missing file goes on to the open below, whose error gives
    // the system's reason.
    std::error_code kind_ec;
    if (fs::exists(file, kind_ec) && !fs::is_regular_file(file, kind_ec)) {
        return tl::unexpected(RecognizerError::config(
            fmt::format("Failed to open vocab file: {} is not a regular file", file.string())));
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const std::error_code ec(errno, std::generic_category());
        return tl::unexpected(RecognizerError::config(fmt::format("Failed to open vocab file: {}", ec.message())));
    }
    std::vector<std::string> vocab;
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode keeps the carriage return of a CRLF file, and it would end up in the id text
        // and fail the number check.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!utf8::is_valid(line)) {
            return tl::unexpected(RecognizerError::config("Failed to read vocab file: stream did not contain valid UTF-8"));
        }
        // "the 5" stores "the" at index 5. Because the first space splits, "a b 3" leaves "b 3" as
        // the id and fails the load rather than being skipped.
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string_view id_text = std::string_view(line).substr(space + 1);
        // std::from_chars takes no plus sign, so one is dropped: "+7" is 7, while "++7" is still
        // refused.
        if (id_text.starts_with('+')) id_text.remove_prefix(1);
        std::uint64_t id = 0;
        const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        // The end check refuses trailing characters such as "7x", which std::from_chars would
        // otherwise accept as 7.
        if (id_text.empty() || ec != std::errc() || end != id_text.data() + id_text.size()) {
            const char* why = id_text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
            if (ec == std::errc::result_out_of_range) why = "number too large to fit in target type";
            return tl::unexpected(RecognizerError::config(fmt::format("Invalid token ID in vocab: {}", why)));
        }
        // A damaged file must not be able to ask for an unbounded list.
        if (id >= kMaxVocabEntries) {
            return tl::unexpected(RecognizerError::config("Invalid token ID in vocab: number too large to fit in target type"));
        }
        // The list grows to the highest id plus one, so its size is not the number of lines: a
        // file with only id 9 gives 10 entries, nine of them empty.
        if (id >= vocab.size()) vocab.resize(static_cast<std::size_t>(id) + 1);
        vocab[static_cast<std::size_t>(id)] = line.substr(0, space);
    }
    return vocab;
}

tl::expected<Ort::SessionOptions, RecognizerError> create_model_session(const ExecutionConfig& execution) {
    // Starts as a null handle because the real constructor can throw and therefore has to run
    // inside ort_call.
    Ort::SessionOptions options{nullptr};
    auto ok = inference::onnx::ort_call([&] {
        options = Ort::SessionOptions();
        options.SetGraphOptimizationLevel(inference::onnx::kGraphOptLevel3);
        options.SetIntraOpNumThreads(static_cast<int>(execution.intra_threads));
        options.SetInterOpNumThreads(static_cast<int>(execution.inter_threads));
    });
    if (!ok) return tl::unexpected(RecognizerError::onnx(ok.error()));
    // An empty std::function throws when called, hence the test. Running last lets the hook
    // override the thread counts and the optimisation level set above.
    if (execution.configure) {
        if (auto configured = execution.configure(options); !configured) {
            return tl::unexpected(RecognizerError::onnx(configured.error()));
        }
    }
    return options;
}

tl::expected<fs::path, RecognizerError> tdt_encoder_file(const fs::path& dir, Precision precision) {
    // The int8 files or nothing: an int8 id must never load another model.
    if (precision == Precision::Int8) {
        if (auto int8 = first_existing(dir, {"encoder-model.int8.onnx"})) return *int8;
        return tl::unexpected(RecognizerError::config(fmt::format("No encoder model found in {}", dir.string())));
    }
    // Full precision still accepts the int8 file, but only when neither full-precision name
    // exists.
    auto named = first_existing(dir, {"encoder-model.onnx", "encoder.onnx", "encoder-model.int8.onnx"});
    if (named) return *named;
    // Reached only for Full when no fixed name exists. Both ends of the name are tested, so
    // "encoder-v2.onnx" matches and "encoder-v2.onnx.data" does not.
    auto scanned = scan(dir, [](const fs::path& p) {
        const std::string name = p.filename().string();
        return name.starts_with("encoder") && name.ends_with(".onnx");
    });
    if (scanned) return *scanned;
    return tl::unexpected(RecognizerError::config(fmt::format("No encoder model found in {}", dir.string())));
}

tl::expected<fs::path, RecognizerError> tdt_decoder_file(const fs::path& dir, Precision precision) {
    // Unlike the encoder, the decoder has no scan: a file under another name is reported as not
    // found.
    auto named = precision == Precision::Int8
                     ? first_existing(dir, {"decoder_joint-model.int8.onnx"})
                     : first_existing(dir, {"decoder_joint-model.onnx", "decoder_joint-model.int8.onnx",
                                            "decoder_joint.onnx", "decoder-model.onnx"});
    if (named) return *named;
    return tl::unexpected(RecognizerError::config(fmt::format("No decoder_joint model found in {}", dir.string())));
}

tl::expected<TdtModel, RecognizerError> load_tdt_model(const fs::path& dir, const ExecutionConfig& execution,
                                                       Precision precision) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return tl::unexpected(RecognizerError::config(fmt::format("TDT model path must be a directory: {}", dir.string())));
    }
    if (!fs::exists(dir / "vocab.txt", ec)) {
        return tl::unexpected(RecognizerError::config(fmt::format("vocab.txt not found in {}", dir.string())));
    }
    TdtModel model;
    model.features.mel_bins = kTdtMelBins;
    auto vocab = read_vocab_file(dir / "vocab.txt");
    if (!vocab) return tl::unexpected(vocab.error());
    // An empty or one-line vocabulary loads but turns every dictation into
    // "": no token but the blank could ever be spelled.
    if (vocab->size() < kMinVocabEntries) {
        return tl::unexpected(RecognizerError::config(fmt::format(
            "Invalid model: vocab.txt in {} holds {} entries; a vocabulary needs at least {} (its tokens and the blank)",
            dir.string(), vocab->size(), kMinVocabEntries)));
    }
    model.vocab = std::move(*vocab);
    // Taken from the moved list, and so the highest id plus one; the width check below compares
    // against this number.
    model.vocab_size = model.vocab.size();
    auto encoder = tdt_encoder_file(dir, precision);
    if (!encoder) return tl::unexpected(encoder.error());
    auto decoder = tdt_decoder_file(dir, precision);
    if (!decoder) return tl::unexpected(decoder.error());
    model.encoder_file = *encoder;
    model.decoder_file = *decoder;
    auto encoder_session = open_session(*encoder, execution);
    if (!encoder_session) return tl::unexpected(encoder_session.error());
    auto decoder_session = open_session(*decoder, execution);
    if (!decoder_session) return tl::unexpected(decoder_session.error());
    // The joint network scores each token of the vocabulary, then the
    // durations: a declared width the vocabulary does not nearly fill means
    // the two do not belong together.
    if (const auto width = declared_output_width(**decoder_session);
        width > 0 && (static_cast<std::uint64_t>(width) <= model.vocab_size ||
                      static_cast<std::uint64_t>(width) - model.vocab_size > kMaxTdtDurations)) {
        return tl::unexpected(RecognizerError::config(fmt::format(
            "Invalid model: vocab.txt in {} holds {} entries, which does not match the decoder's {} scores",
            dir.string(), model.vocab_size, width)));
    }
    model.encoder = std::move(*encoder_session);
    model.decoder_joint = std::move(*decoder_session);
    return model;
}

tl::expected<CtcModel, RecognizerError> load_ctc_model(const fs::path& path, const ExecutionConfig& execution) {
    std::error_code ec;
    fs::path model_file, folder;
    if (fs::is_directory(path, ec)) {
        // The fixed names go from full precision to smaller variants; any other .onnx file is
        // taken only when none of them exists.
        auto named = first_existing(path, {"model.onnx", "model_fp16.onnx", "model_int8.onnx", "model_q4.onnx"});
        if (!named) named = scan(path, [](const fs::path& p) { return p.extension() == ".onnx"; });
        if (!named) {
            return tl::unexpected(
                RecognizerError::config(fmt::format("No model file (*.onnx) found in directory: {}", path.string())));
        }
        model_file = *named;
        folder = path;
    } else if (fs::is_regular_file(path, ec)) {
        // The tokenizer is looked up beside the model, so a bare file name with no folder part is
        // refused.
        if (!path.has_parent_path()) return tl::unexpected(RecognizerError::config("Invalid model path"));
        model_file = path;
        folder = path.parent_path();
    } else {
        return tl::unexpected(RecognizerError::config(fmt::format("Path does not exist: {}", path.string())));
    }
    const fs::path tokenizer_file = folder / "tokenizer.json";
    // Checked before the session is opened, so a folder without its tokenizer fails early; the
    // file's contents are parsed only after the session has opened.
    if (!fs::exists(tokenizer_file, ec)) {
        return tl::unexpected(RecognizerError::config(
            fmt::format("Required file 'tokenizer.json' not found in {}", folder.string())));
    }
    CtcModel model;
    model.features.mel_bins = kCtcMelBins;
    model.model_file = model_file;
    auto session = open_session(model_file, execution);
    if (!session) return tl::unexpected(session.error());
    model.session = std::move(*session);
    auto tokenizer = load_ctc_tokenizer(tokenizer_file);
    if (!tokenizer) {
        // The tokenizer kind matters to load_parakeet_model, which counts it, like a config error,
        // as a damaged model.
        return tl::unexpected(RecognizerError::tokenizer(fmt::format("Failed to load tokenizer: {}", tokenizer.error())));
    }
    model.tokenizer = std::move(*tokenizer);
    return model;
}

}  // namespace brimvale::engine::parakeet

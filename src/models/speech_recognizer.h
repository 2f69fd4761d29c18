#pragma once
// The speech recogniser: Parakeet TDT 0.6B v2 in its public ONNX form, run on
// ONNX Runtime.
//
// SpeechRecognizer is the small interface the engine uses (so tests can give
// it a fake); ParakeetRecognizer is the real one. load() looks the model's
// files up in the model hub cache, downloads what is missing, and creates the
// ONNX Runtime sessions once. recognize() turns one take of 16 kHz mono float
// samples into text.
//
// Thread use: any thread. Each object serialises its own calls: a recognise
// waits for a load or another recognise of the same object to finish.
// Failures: load() returns false with a message for the user; recognize()
// throws std::runtime_error with such a message.

#include "models/features.h"
#include "models/tdt_decoder.h"
#include "models/vocabulary.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::models::speech_recognizer {

inline constexpr const char* PARAKEET_MODEL_NAME = "nemo-parakeet-tdt-0.6b-v2";
inline constexpr const char* PARAKEET_REPO_ID = "istupakov/parakeet-tdt-0.6b-v2-onnx";
// The model's position table ends near 5000 encoder frames (400 s); longer
// takes are cut into pieces of at most this length, at the quietest moment of
// the last SPLIT_SEARCH_SECONDS before the limit.
inline constexpr double MAX_PIECE_SECONDS = 300.0;
inline constexpr double SPLIT_SEARCH_SECONDS = 20.0;
inline constexpr int DEFAULT_MAX_TOKENS_PER_STEP = 10;

class SpeechRecognizer
{
public:
    virtual ~SpeechRecognizer() = default;
    // Makes the named model usable, fetching its files on first use. On
    // failure returns false and sets *error (when given).
    virtual bool load(std::string_view model_name, std::string* error) = 0;
    // The text heard in one take, possibly empty. Throws std::runtime_error
    // when the model is not loaded or fails.
    virtual std::string recognize(const std::vector<float>& samples_16k_mono) = 0;
};

// The local files of one model.
struct ModelFiles
{
    std::filesystem::path config;  // config.json
    std::filesystem::path vocab;   // vocab.txt
    std::filesystem::path encoder; // encoder-model(.int8).onnx, external data next to it
    std::filesystem::path decoder_joint;
};

// Looks the model's files up in the hub cache: the full-precision set, else
// the int8 set if only that is there, else downloads the full-precision set.
bool fetch_model_files(std::string_view model_name, ModelFiles& files, std::string* error);

// The encoder's output for one piece: `count` valid frames of `dims` values,
// frame after frame ([count, dims]).
struct Encoded
{
    std::vector<float> frames;
    std::int64_t count = 0;
    std::int64_t dims = 0;
};

class ParakeetRecognizer : public SpeechRecognizer
{
public:
    ParakeetRecognizer();
    ~ParakeetRecognizer() override;

    bool load(std::string_view model_name, std::string* error) override;
    std::string recognize(const std::vector<float>& samples_16k_mono) override;

    // Loads from files already on disk (replacing a loaded model).
    bool load_files(const ModelFiles& files, std::string* error);
    bool loaded() const;
    // The files of the loaded model.
    ModelFiles files() const;

    // The lower steps of recognize(), for tests and benchmarks: the tokens of
    // one piece's features (at least two valid frames), and their text.
    std::vector<tdt_decoder::Token> decode_features(const features::Features& features);
    // The same in two halves: the encoder run, and the decoding of its frames.
    Encoded encode(const features::Features& features);
    std::vector<tdt_decoder::Token> decode_encoded(const Encoded& encoded);
    std::string text_of(const std::vector<tdt_decoder::Token>& tokens) const;

    // Samples per piece (defaults to MAX_PIECE_SECONDS); for tests.
    void set_max_piece_samples(std::size_t samples);

private:
    struct Model;
    Encoded encode_locked(const features::Features& features);
    std::vector<tdt_decoder::Token> decode_encoded_locked(const Encoded& encoded);

    mutable std::mutex mutex_;
    std::unique_ptr<Model> model_;
    std::size_t max_piece_samples_;
};

// Where a take longer than `max_piece` samples is cut: piece boundaries, the
// first 0 and the last samples.size(), each piece at most max_piece long.
std::vector<std::size_t>
split_points(const std::vector<float>& samples, std::size_t max_piece, std::size_t search);

// Physical processor cores (not hardware threads); at least 1.
int physical_cores();

} // namespace tolvan::models::speech_recognizer

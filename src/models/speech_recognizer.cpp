/*
 * Turns 16 kHz audio into text by running an encoder network once per piece of audio and a smaller
 * decoder network once per decoding step. Loading finds the files, checks the config, the
 * vocabulary and the networks' inputs and outputs, and only then puts the finished model in place.
 * Recognition splits the samples, computes mel features, encodes them, decodes tokens through a
 * small adapter class and joins the texts of the pieces. The loaded model is shared state guarded
 * by one mutex: public methods take the lock once and pass the work to the helpers ending in
 * _locked, which rely on it being held.
 */
#include "models/speech_recognizer.h"

#include "models/hub.h"
#include "platform/atomic_file.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace tolvan::models::speech_recognizer {

namespace fs = std::filesystem;

namespace {

// The order matters, because fetch_model_files picks paths by index. Index 3 holds the encoder's
// external weights, which must be present but are not passed on, since ONNX Runtime opens them
// itself. The decoder is therefore at index 4 here and at index 3 in the int8 list.
const char* const FP32_FILES[] = {"config.json", "vocab.txt", "encoder-model.onnx", "encoder-model.onnx.data",
                                  "decoder_joint-model.onnx"};
const char* const INT8_FILES[] = {"config.json", "vocab.txt", "encoder-model.int8.onnx",
                                  "decoder_joint-model.int8.onnx"};

// The environment is created on the first call and then shared by every session. Initialising a
// function-local static is thread-safe, so two recognisers may load at the same time.
Ort::Env& ort_env()
{
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tolvan");
    return env;
}

Ort::SessionOptions session_options()
{
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(physical_cores());
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // With spinning off, idle worker threads sleep instead of busy-waiting for the next run.
    // Decoding makes many short runs in a row, so spinning threads would keep the cores busy in
    // the gaps.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    return options;
}

// The session's declared input shape by name; throws when it has no such input.
std::vector<std::int64_t> input_shape(Ort::Session& session, const char* name, const std::string& file)
{
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
        // The name comes back in a smart pointer that frees it at the end of this expression, so
        // the comparison has to happen here and the raw pointer must not be kept.
        if (std::string(session.GetInputNameAllocated(i, allocator).get()) == name) {
            return session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
        }
    }
    throw std::runtime_error(file + " has no input named " + name + "; is it a Parakeet TDT export?");
}

// Checking the outputs at load time turns a wrong export into a load error instead of a failure in
// the middle of the first recognition.
void require_outputs(Ort::Session& session, std::initializer_list<const char*> names, const std::string& file)
{
    Ort::AllocatorWithDefaultOptions allocator;
    std::set<std::string> present;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
        present.insert(session.GetOutputNameAllocated(i, allocator).get());
    }
    for (const char* name : names) {
        if (!present.count(name)) {
            throw std::runtime_error(file + " has no output named " + std::string(name) +
                                     "; is it a Parakeet TDT export?");
        }
    }
}

// Describes ordinary CPU memory for tensors that wrap buffers owned by the caller. Such a tensor
// copies nothing, so its buffer must stay alive and in place until the run has finished.
const Ort::MemoryInfo& cpu_memory()
{
    static Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return info;
}

} // namespace

// ---------------------------------------------------------------- the model

struct ParakeetRecognizer::Model
{
    ModelFiles files;
    vocabulary::Vocabulary vocab;
    // This value and state_shape below are only starting values: load_files overwrites both with
    // what the config and the decoder declare before the model can be used.
    features::LogMel logmel{128};
    int max_tokens_per_step = DEFAULT_MAX_TOKENS_PER_STEP;
    // An empty session that owns nothing yet; load_files assigns the real one.
    Ort::Session encoder{nullptr};
    Ort::Session joint{nullptr};
    std::array<std::int64_t, 3> state_shape{2, 1, 640};
};

namespace {

// One decoder_joint call per step over the transposed encoder output.
class OrtJoint : public tdt_decoder::Joint
{
public:
    // Borrows the session and the frames, which must outlive this object. The prediction state
    // starts as zeros, and as decode_encoded_locked builds a new object for each call, no state
    // carries over from one piece to the next.
    OrtJoint(Ort::Session& session,
             const std::array<std::int64_t, 3>& state_shape,
             const float* frames,
             std::int64_t dims)
        : session_(session)
        , state_shape_(state_shape)
        , frames_(frames)
        , dims_(dims)
    {
        const auto state_size = static_cast<std::size_t>(state_shape[0] * state_shape[1] * state_shape[2]);
        h_.assign(state_size, 0.0f);
        c_.assign(state_size, 0.0f);
        next_h_.assign(state_size, 0.0f);
        next_c_.assign(state_size, 0.0f);
    }

    // Runs the decoder from the current state h_ and c_ and leaves both untouched; the new state
    // goes to next_h_ and next_c_. A blank can thus be dropped simply by not calling accept(). The
    // returned span points into logits_ and is overwritten by the next step.
    std::span<const float> step(std::int64_t frame, std::int32_t target) override
    {
        static const char* const in_names[] = {"encoder_outputs", "targets", "target_length",
                                               "input_states_1", "input_states_2"};
        static const char* const out_names[] = {"outputs", "output_states_1", "output_states_2"};
        // The tensor below wraps the address of this member, just as it does for one_, so both are
        // kept as fields that outlast the run.
        target_ = target;
        const std::array<std::int64_t, 3> frame_shape{1, dims_, 1};
        const std::array<std::int64_t, 2> target_shape{1, 1};
        const std::array<std::int64_t, 1> length_shape{1};
        // The const_cast only satisfies the signature of CreateTensor, as these are inputs to the
        // run. The frame is addressed in place: with dims_ = 4, frame 3 starts at float 12 and
        // covers floats 12 to 15.
        std::array<Ort::Value, 5> inputs{
            Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(frames_ + frame * dims_),
                                            static_cast<std::size_t>(dims_), frame_shape.data(),
                                            frame_shape.size()),
            Ort::Value::CreateTensor<std::int32_t>(cpu_memory(), &target_, 1, target_shape.data(),
                                                   target_shape.size()),
            Ort::Value::CreateTensor<std::int32_t>(cpu_memory(), &one_, 1, length_shape.data(),
                                                   length_shape.size()),
            Ort::Value::CreateTensor<float>(cpu_memory(), h_.data(), h_.size(), state_shape_.data(),
                                            state_shape_.size()),
            Ort::Value::CreateTensor<float>(cpu_memory(), c_.data(), c_.size(), state_shape_.data(),
                                            state_shape_.size()),
        };
        auto outputs =
            session_.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), inputs.size(), out_names, 3);
        // An expected size of 0 accepts any count. The number of logits is checked later, by
        // tdt_decoder::decode, while the states must match the buffers they will replace.
        copy_out(outputs[0], logits_, 0);
        copy_out(outputs[1], next_h_, h_.size());
        copy_out(outputs[2], next_c_, c_.size());
        return logits_;
    }

    void accept() override
    {
        // Swapping avoids a copy and leaves the old state in the next_ buffers, where the
        // following step overwrites it. Call this at most once per step: a second call would bring
        // the old state back.
        std::swap(h_, next_h_);
        std::swap(c_, next_c_);
    }

private:
    static void copy_out(Ort::Value& value, std::vector<float>& into, std::size_t expected)
    {
        const std::size_t count = value.GetTensorTypeAndShapeInfo().GetElementCount();
        if (expected != 0 && count != expected) {
            throw std::runtime_error("the speech model's decoder state has an unexpected size");
        }
        const float* data = value.GetTensorData<float>();
        into.assign(data, data + count);
    }

    Ort::Session& session_;
    std::array<std::int64_t, 3> state_shape_;
    const float* frames_;
    std::int64_t dims_;
    std::int32_t target_ = 0;
    std::int32_t one_ = 1;
    std::vector<float> h_, c_, next_h_, next_c_, logits_;
};

} // namespace

// At 16 kHz the default of 300 s comes to 4,800,000 samples per piece.
ParakeetRecognizer::ParakeetRecognizer()
    : max_piece_samples_(static_cast<std::size_t>(MAX_PIECE_SECONDS * features::SAMPLE_RATE))
{}

// Defined here because destroying the unique_ptr needs the complete Model type, which the header
// only declares.
ParakeetRecognizer::~ParakeetRecognizer() = default;

bool fetch_model_files(std::string_view model_name, ModelFiles& files, std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error) {
            *error = message;
        }
        return false;
    };
    if (model_name != PARAKEET_MODEL_NAME) {
        return fail("unknown speech model: " + std::string(model_name));
    }
    // Stops at the first file that is missing from the cache. It may leave a partial list in
    // paths, which is why the list is cleared at the start and again before the download loop.
    auto all_cached = [](const auto& names, std::vector<fs::path>& paths) {
        paths.clear();
        for (const char* name : names) {
            auto found = hub::lookup(PARAKEET_REPO_ID, name);
            if (!found.ok()) {
                return false;
            }
            paths.push_back(found.path);
        }
        return true;
    };
    std::vector<fs::path> paths;
    if (all_cached(FP32_FILES, paths)) {
        files = {paths[0], paths[1], paths[2], paths[4]};
        return true;
    }
    // A partly cached full-precision set does not win over a complete int8 set. Only when neither
    // set is complete does the loop below fetch the missing full-precision files.
    if (all_cached(INT8_FILES, paths)) {
        files = {paths[0], paths[1], paths[2], paths[3]};
        return true;
    }
    paths.clear();
    for (const char* name : FP32_FILES) {
        auto found = hub::lookup(PARAKEET_REPO_ID, name);
        if (!found.ok()) {
            // Files already in the cache are kept, so a download that was interrupted between
            // files resumes with the first one still missing.
            found = hub::download(PARAKEET_REPO_ID, name);
        }
        if (!found.ok()) {
            return fail("cannot download " + std::string(name) + ": " + found.error);
        }
        paths.push_back(found.path);
    }
    files = {paths[0], paths[1], paths[2], paths[4]};
    return true;
}

bool ParakeetRecognizer::load(std::string_view model_name, std::string* error)
{
    ModelFiles files;
    if (!fetch_model_files(model_name, files, error)) {
        return false;
    }
    return load_files(files, error);
}

bool ParakeetRecognizer::load_files(const ModelFiles& files, std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error) {
            *error = message;
        }
        return false;
    };
    // The new model is built in a local object without holding the lock. Any failure on the way
    // returns early and leaves the previously loaded model in use.
    auto model = std::make_unique<Model>();
    model->files = files;

    auto config_text = platform::read_file(files.config);
    if (!config_text) {
        return fail("cannot read " + files.config.string());
    }
    // The third argument turns parse exceptions off. Malformed text then gives a discarded value,
    // which is not an object and so is caught by the next check.
    auto config = nlohmann::json::parse(*config_text, nullptr, false);
    if (!config.is_object()) {
        return fail(files.config.filename().string() + " of the speech model is not a JSON object");
    }
    // Members of the wrong type count as impossible values, like out-of-range ones.
    std::string model_type;
    int mels = 0;
    try {
        model_type = config.value("model_type", std::string("nemo-conformer-tdt"));
        mels = config.value("features_size", 80);
        model->max_tokens_per_step = config.value("max_tokens_per_step", DEFAULT_MAX_TOKENS_PER_STEP);
    } catch (const nlohmann::json::exception&) {
        // Zero marks a member of the wrong type. For example, "features_size": "128" throws, mels
        // becomes 0, the model type check is skipped and the range check reports impossible
        // values.
        mels = 0;
    }
    if (mels != 0 && model_type != "nemo-conformer-tdt") {
        return fail("unsupported speech model type: " + model_type);
    }
    if (mels < 8 || mels > 512 || model->max_tokens_per_step < 1) {
        return fail(files.config.filename().string() + " of the speech model has impossible values");
    }
    model->logmel = features::LogMel(mels);

    auto vocab_text = platform::read_file(files.vocab);
    if (!vocab_text) {
        return fail("cannot read " + files.vocab.string());
    }
    std::string problem;
    if (!model->vocab.parse(*vocab_text, &problem)) {
        return fail(problem);
    }

    // ONNX Runtime reports its failures by exception while load_files returns false, so both kinds
    // are converted below. Ort::Exception derives from std::exception and must be caught first to
    // get its own message.
    try {
        // Loaded by path, so ONNX Runtime finds the encoder's external data
        // next to the file as named (the cache's snapshot folder).
        model->encoder = Ort::Session(ort_env(), files.encoder.c_str(), session_options());
        model->joint = Ort::Session(ort_env(), files.decoder_joint.c_str(), session_options());
        const std::string enc_name = files.encoder.filename().string();
        const std::string joint_name = files.decoder_joint.filename().string();
        auto features_shape = input_shape(model->encoder, "audio_signal", enc_name);
        // Called only for its exception when the input is missing; the shape is not needed.
        input_shape(model->encoder, "length", enc_name);
        require_outputs(model->encoder, {"outputs", "encoded_lengths"}, enc_name);
        // The expected layout is [batch, mels, time]. A dynamic dimension is reported as -1, so
        // only a fixed mel count that differs from the config is rejected.
        if (features_shape.size() != 3 || (features_shape[1] > 0 && features_shape[1] != mels)) {
            return fail(enc_name + " does not take " + std::to_string(mels) + " mel features");
        }
        for (const char* name : {"encoder_outputs", "targets", "target_length", "input_states_2"}) {
            input_shape(model->joint, name, joint_name);
        }
        auto state = input_shape(model->joint, "input_states_1", joint_name);
        require_outputs(model->joint, {"outputs", "output_states_1", "output_states_2"}, joint_name);
        // The state buffers are allocated from this shape, so the first and last dimensions must
        // be fixed positive numbers. The middle one is the batch and may be dynamic; it is set to
        // 1 because one piece is decoded at a time.
        if (state.size() != 3 || state[0] <= 0 || state[2] <= 0) {
            return fail(joint_name + " does not declare a fixed state size");
        }
        model->state_shape = {state[0], 1, state[2]};
    } catch (const Ort::Exception& e) {
        return fail(std::string("ONNX Runtime cannot open the speech model: ") + e.what());
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    // The lock covers only this exchange. It waits for a running recognition to finish, so the old
    // model is never destroyed while in use.
    std::lock_guard lock(mutex_);
    model_ = std::move(model);
    return true;
}

bool ParakeetRecognizer::loaded() const
{
    std::lock_guard lock(mutex_);
    return model_ != nullptr;
}

ModelFiles ParakeetRecognizer::files() const
{
    std::lock_guard lock(mutex_);
    return model_ ? model_->files : ModelFiles{};
}

void ParakeetRecognizer::set_max_piece_samples(std::size_t samples)
{
    std::lock_guard lock(mutex_);
    // Very small values have no further effect in recognize(), because split_points raises its
    // limit to at least 3200 samples.
    max_piece_samples_ = std::max<std::size_t>(samples, 2 * features::HOP_LENGTH);
}

std::vector<tdt_decoder::Token> ParakeetRecognizer::decode_features(const features::Features& features)
{
    // The mutex is not recursive, so this calls the _locked helpers; calling encode() and
    // decode_encoded() here would deadlock.
    std::lock_guard lock(mutex_);
    return decode_encoded_locked(encode_locked(features));
}

Encoded ParakeetRecognizer::encode(const features::Features& features)
{
    std::lock_guard lock(mutex_);
    return encode_locked(features);
}

std::vector<tdt_decoder::Token> ParakeetRecognizer::decode_encoded(const Encoded& encoded)
{
    std::lock_guard lock(mutex_);
    return decode_encoded_locked(encoded);
}

Encoded ParakeetRecognizer::encode_locked(const features::Features& feats)
{
    if (!model_) {
        throw std::runtime_error("the speech model is not loaded");
    }
    // Fewer than two valid frames give an empty result with count 0, which decode_encoded_locked
    // turns into an empty token list. Very short audio is thus no error.
    if (feats.length < 2) {
        return {};
    }
    if (feats.mels != model_->logmel.mels()) {
        throw std::runtime_error("the features do not fit the speech model");
    }
    try {
        static const char* const in_names[] = {"audio_signal", "length"};
        static const char* const out_names[] = {"outputs", "encoded_lengths"};
        // The tensor spans all feats.frames columns, while the length input tells the encoder how
        // many of them are valid.
        const std::array<std::int64_t, 3> shape{1, feats.mels, feats.frames};
        const std::array<std::int64_t, 1> length_shape{1};
        std::int64_t length = feats.length;
        std::array<Ort::Value, 2> inputs{
            Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(feats.data.data()),
                                            feats.data.size(), shape.data(), shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(cpu_memory(), &length, 1, length_shape.data(),
                                                   length_shape.size()),
        };
        auto outputs = model_->encoder.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), inputs.size(),
                                           out_names, 2);
        auto out_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        if (out_shape.size() != 3 || out_shape[0] != 1) {
            throw std::runtime_error("the speech model's encoder gives an unexpected shape");
        }
        Encoded out;
        out.dims = out_shape[1];
        const std::int64_t time = out_shape[2];
        // Clamping the reported length to 0..time keeps the copy below inside the output tensor.
        out.count = std::max<std::int64_t>(0, std::min(time, outputs[1].GetTensorData<std::int64_t>()[0]));
        // [dims, time] to [time, dims]: one contiguous vector per frame.
        const float* encoded = outputs[0].GetTensorData<float>();
        out.frames.resize(static_cast<std::size_t>(out.count * out.dims));
        for (std::int64_t d = 0; d < out.dims; ++d) {
            for (std::int64_t t = 0; t < out.count; ++t) {
                // The source stride is time, not count, because the frames past count are still in
                // the tensor. With dims 2, time 3 and count 2, the input a0 a1 a2 b0 b1 b2 becomes
                // a0 b0 a1 b1.
                out.frames[static_cast<std::size_t>(t * out.dims + d)] = encoded[d * time + t];
            }
        }
        return out;
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(std::string("the speech model failed: ") + e.what());
    }
}

std::vector<tdt_decoder::Token> ParakeetRecognizer::decode_encoded_locked(const Encoded& encoded)
{
    if (!model_) {
        throw std::runtime_error("the speech model is not loaded");
    }
    if (encoded.count == 0) {
        return {};
    }
    // Encoded can also be built by a caller, and OrtJoint reads frames by pointer without bounds
    // checks, so the size must match exactly.
    if (encoded.frames.size() != static_cast<std::size_t>(encoded.count * encoded.dims)) {
        throw std::runtime_error("the encoder output is incomplete");
    }
    try {
        OrtJoint joint(model_->joint, model_->state_shape, encoded.frames.data(), encoded.dims);
        tdt_decoder::Options options;
        options.vocab_size = model_->vocab.size();
        // The blank id comes from the vocabulary file, and the vocabulary size tells the decoder
        // where the token logits end and the duration logits begin.
        options.blank = model_->vocab.blank();
        options.max_tokens_per_step = model_->max_tokens_per_step;
        return tdt_decoder::decode(joint, encoded.count, options);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(std::string("the speech model failed: ") + e.what());
    }
}

std::string ParakeetRecognizer::text_of(const std::vector<tdt_decoder::Token>& tokens) const
{
    std::lock_guard lock(mutex_);
    // Unlike the recognising methods, this returns an empty string without a model instead of
    // throwing.
    if (!model_) {
        return {};
    }
    std::vector<int> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) {
        ids.push_back(token.id);
    }
    return model_->vocab.text_of(ids);
}

std::string ParakeetRecognizer::recognize(const std::vector<float>& samples)
{
    std::lock_guard lock(mutex_);
    if (!model_) {
        throw std::runtime_error("the speech model is not loaded");
    }
    const auto search = static_cast<std::size_t>(SPLIT_SEARCH_SECONDS * features::SAMPLE_RATE);
    // Limiting the search to half a piece matters only for small pieces. With the defaults it
    // stays at 20 s, or 320,000 samples.
    const auto bounds = split_points(samples, max_piece_samples_, std::min(search, max_piece_samples_ / 2));
    std::string text;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::span<const float> piece(samples.data() + bounds[i], bounds[i + 1] - bounds[i]);
        auto tokens = decode_encoded_locked(encode_locked(model_->logmel.compute(piece)));
        std::vector<int> ids;
        for (const auto& token : tokens) {
            ids.push_back(token.id);
        }
        std::string part = model_->vocab.text_of(ids);
        if (!part.empty()) {
            // Each piece's text has lost its leading space in the vocabulary's clean-up, so one is
            // put back between pieces: "hello" and "world" give "hello world". Silent pieces are
            // skipped and leave no double space.
            text += text.empty() ? part : " " + part;
        }
    }
    return text;
}

std::vector<std::size_t>
split_points(const std::vector<float>& samples, std::size_t max_piece, std::size_t search)
{
    constexpr std::size_t WINDOW = 1600; // 0.1 s
    constexpr std::size_t STRIDE = 160;
    std::vector<std::size_t> bounds{0};
    std::size_t start = 0;
    // These two lines keep the loop valid for any argument. A piece holds at least two windows,
    // and the search range holds at least one window but starts no earlier than 1600 samples after
    // the piece's start, so each cut moves forward.
    max_piece = std::max<std::size_t>(max_piece, 2 * WINDOW);
    search = std::clamp<std::size_t>(search, WINDOW, max_piece - WINDOW);
    while (samples.size() - start > max_piece) {
        // The quietest 0.1 s window in [limit - search, limit]; cut in its middle.
        const std::size_t limit = start + max_piece;
        std::size_t best = limit - WINDOW;
        double best_energy = -1.0;
        // With a piece of 4,800,000 and a search of 320,000 samples, the first windows tried start
        // at 4,480,000 and the last at 4,798,400, so the cut falls between 4,480,800 and
        // 4,799,200.
        for (std::size_t w = limit - search; w + WINDOW <= limit; w += STRIDE) {
            double energy = 0.0;
            for (std::size_t i = w; i < w + WINDOW; ++i) {
                energy += static_cast<double>(samples[i]) * samples[i];
            }
            // The negative start value makes the first window win at once. The strict comparison
            // keeps the earliest of equally quiet windows, so in digital silence the cut comes at
            // the start of the range.
            if (best_energy < 0.0 || energy < best_energy) {
                best_energy = energy;
                best = w;
            }
        }
        start = best + WINDOW / 2;
        bounds.push_back(start);
    }
    // Short input skips the loop and gives one piece. Empty input gives the bounds 0 and 0, which
    // is one empty piece.
    bounds.push_back(samples.size());
    return bounds;
}

int physical_cores()
{
    int cores = 0;
#ifdef _WIN32
    DWORD length = 0;
    // The first call has no buffer and only reports the size needed. If it reports none, the count
    // stays 0 and the fallback at the end applies.
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
    std::vector<char> buffer(length);
    if (length > 0 &&
        GetLogicalProcessorInformationEx(
            RelationProcessorCore, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()),
            &length)) {
        for (DWORD offset = 0; offset < length;) {
            auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data() + offset);
            ++cores;
            // The records vary in length, so each one's own Size leads to the next. There is one
            // record per physical core, however many hardware threads it has.
            offset += info->Size;
        }
    }
#else
    // Distinct (package, core) pairs of the online processors.
    std::set<std::pair<std::string, std::string>> seen;
    for (unsigned cpu = 0; cpu < 4096; ++cpu) {
        const fs::path topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology";
        auto core = platform::read_file(topology / "core_id");
        auto package = platform::read_file(topology / "physical_package_id");
        if (!core || !package) {
            // An offline processor can have a directory without topology files, so it is skipped,
            // and only a missing directory ends the scan. Where this tree does not exist at all,
            // the loop stops at cpu 1 with nothing counted.
            if (cpu > 0 && !fs::exists(topology.parent_path())) {
                break;
            }
            continue;
        }
        // Core ids repeat across packages, so the pair is needed. Two packages of 4 cores with 2
        // threads each show 16 processors but only 8 pairs.
        seen.emplace(*package, *core);
    }
    cores = static_cast<int>(seen.size());
#endif
    if (cores <= 0) {
        // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of 1.
        cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    return cores;
}

} // namespace tolvan::models::speech_recognizer

/*
 * Adapts the concrete speech and language models to the interfaces the engine works with, and
 * bundles factories for them into an EngineParts. Each adapter owns its model and forwards calls
 * to it, adding only error handling, a sample-rate check or console logging where needed. No model
 * is created while the bundle is built; that happens when a factory is called, and the recogniser
 * alone is also loaded at that moment.
 */
#include "engine/standard_parts.h"

#include "models/cleaner.h"
#include "models/extractor.h"
#include "models/speech_recognizer.h"
#include "models/writer.h"

#include <cstdio>
#include <stdexcept>

namespace tolvan::engine {

namespace {

class Parakeet : public SpeechRecognizer
{
public:
    // Loading is part of construction, so an existing Parakeet has a loaded model. A failed load
    // throws, with a substitute text when the model gives no reason.
    explicit Parakeet(const std::string& model_name)
    {
        std::string error;
        if (!model_.load(model_name, &error)) {
            throw std::runtime_error(error.empty() ? "unknown error" : error);
        }
    }
    std::optional<std::string> recognize(const std::vector<float>& samples, int sample_rate) override
    {
        // Audio at another rate is refused rather than resampled, so the recorder feeding it must
        // run at 16000.
        if (sample_rate != 16000) {
            throw std::runtime_error("the recogniser takes 16 kHz audio");
        }
        return model_.recognize(samples);
    }

private:
    models::speech_recognizer::ParakeetRecognizer model_;
};

class Cleaner : public CleanupModel
{
public:
    Cleaner()
        : model_([](const std::string& line) {
            // Flushed after each line so that messages appear at once even when standard output
            // goes to a pipe or file.
            std::printf("[cleanup] %s\n", line.c_str());
            std::fflush(stdout);
        })
    {}
    bool ready() const override { return model_.ready(); }
    bool load() override
    {
        try {
            model_.load();
        } catch (const std::exception& error) {
            std::printf("[cleanup] load failed: %s\n", error.what());
            std::fflush(stdout);
        }
        // A standard exception from loading is printed and not passed on; the caller learns the
        // outcome from this result.
        return model_.ready();
    }
    void unload() override { model_.unload(); }
    std::string clean(const std::string& text) override { return model_.clean(text); }

private:
    models::cleaner::TextCleaner model_;
};

class Extractor : public AuditModel
{
public:
    Extractor(const std::optional<std::string>& key,
              StatusCallback status,
              ProgressCallback progress,
              models::extractor::Options options)
        : model_(key, std::move(status), std::move(progress), std::move(options))
    {}
    bool ready() const override { return model_.ready(); }
    bool is_downloaded() const override { return model_.is_downloaded(); }
    bool load() override { return model_.load(); }
    void unload() override { model_.unload(); }
    std::optional<Sections> extract(const std::string& text, const std::vector<std::string>& names) override
    {
        return model_.extract(text, names);
    }

private:
    models::extractor::AuditExtractor model_;
};

class WriterModel : public WritingModel
{
public:
    WriterModel(StatusCallback status, models::writer::Options options)
        : model_(std::move(status), {}, std::move(options))
    {}
    bool ready() const override { return model_.ready(); }
    bool is_downloaded() const override { return model_.is_downloaded(); }
    bool load() override { return model_.load(); }
    void unload() override { model_.unload(); }
    std::optional<std::string> write(const std::string& format_key, const std::string& instruction) override
    {
        return model_.write(format_key, instruction);
    }

private:
    models::writer::Writer model_;
};

} // namespace

EngineParts standard_parts(platform::Services desktop, StandardOptions options)
{
    EngineParts parts;
    // Parts not assigned in this function keep the values EngineParts gives them.
    parts.desktop = std::move(desktop);
    // Calling this loads the model, so it can take long and can throw std::runtime_error.
    parts.load_recognizer = [](const std::string& name) -> std::shared_ptr<SpeechRecognizer> {
        return std::make_shared<Parakeet>(name);
    };
    parts.make_cleaner = [] { return std::make_unique<Cleaner>(); };
    // The options are captured by value because the factory outlives this call. Each run copies
    // the two readings into a fresh Options, so the factory can be called repeatedly.
    parts.make_extractor = [options](const std::optional<std::string>& key, StatusCallback status,
                                     ProgressCallback progress) {
        models::extractor::Options o;
        o.available_memory = options.available_memory;
        o.processor_count = options.processor_count;
        return std::make_unique<Extractor>(key, std::move(status), std::move(progress), std::move(o));
    };
    // Holds its own copy of the options, independent of the extractor factory's.
    parts.make_writer = [options](StatusCallback status) {
        models::writer::Options o;
        o.available_memory = options.available_memory;
        o.processor_count = options.processor_count;
        return std::make_unique<WriterModel>(std::move(status), std::move(o));
    };
    return parts;
}

} // namespace tolvan::engine

#pragma once
// What the dictation engine is built from, as small interfaces: the speech
// recogniser, the three local language models, the post-paste edit watch, the
// text stages of the pipeline, and the desktop. The program fills them with
// the real implementations; the tests put scripted ones in where a part lies
// outside what they test.
//
// Threads: the engine calls the recogniser and the models' requests on its
// take worker, and load/unload on background threads of their own; each
// implementation serialises its own loads and requests. Callbacks the engine
// hands to the factories (status, progress, corrections) may be called from
// any thread: they only emit the engine's signals.
//
// Ownership: the engine owns everything the factories return and keeps it for
// its whole life (a recogniser until the next load replaces it; a take that
// is still recognising keeps the old one alive through its shared pointer).

#include "engine/recorder.h"
#include "platform/services.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::engine {

using StatusCallback = std::function<void(const std::string&)>;
using ProgressCallback = std::function<void(int)>;
using CorrectionCallback = std::function<void(const std::string& pasted, const std::string& corrected)>;
// Audit section key → text.
using Sections = std::map<std::string, std::string>;

class SpeechRecognizer
{
public:
    virtual ~SpeechRecognizer() = default;
    // The text heard in one whole take of mono samples; absent or empty when
    // nothing was heard. Throws std::exception with a readable message on failure.
    virtual std::optional<std::string> recognize(const std::vector<float>& samples, int sample_rate) = 0;
};

// Loads the recogniser of a model name (fetching its files on first use);
// throws std::exception whose message is shown to the user.
using RecognizerLoader = std::function<std::shared_ptr<SpeechRecognizer>(const std::string& model_name)>;

// The shape all three language-model wrappers share. load() returns whether a
// model is now held and reports its own failures through its status callback.
class LanguageModel
{
public:
    virtual ~LanguageModel() = default;
    virtual bool ready() const = 0;
    virtual bool load() = 0;
    virtual void unload() = 0;
};

class CleanupModel : public LanguageModel
{
public:
    // The cleaned text, or `text` itself when the output is rejected or fails.
    virtual std::string clean(const std::string& text) = 0;
};

class AuditModel : public LanguageModel
{
public:
    virtual bool is_downloaded() const = 0;
    // The five sections, or absent on any failure or time-out.
    virtual std::optional<Sections> extract(const std::string& text,
                                            const std::vector<std::string>& known_names) = 0;
};

class WritingModel : public LanguageModel
{
public:
    virtual bool is_downloaded() const = 0;
    // The composed text, or absent on any failure or time-out.
    virtual std::optional<std::string> write(const std::string& format_key,
                                             const std::string& instruction) = 0;
};

class EditWatch
{
public:
    virtual ~EditWatch() = default;
    // Starts watching the focused field for a fix of `pasted_text` (the text as
    // inserted, without the trailing blank). Returns at once.
    virtual void watch(const std::string& pasted_text) = 0;
};

// The pure text stages of the pipeline. Each one left empty is filled with
// the program's own (dictionary, triggers, commands, binding).
struct TextStages
{
    // Dictionary correction of a transcript.
    std::function<std::string(const std::string&)> correct;
    // Voice trigger: (true = audit mode on, false = off, absent = none; the rest).
    std::function<std::pair<std::optional<bool>, std::string>(const std::string&)> detect_trigger;
    // Writing command: (format key or absent; the instruction).
    std::function<std::pair<std::optional<std::string>, std::string>(const std::string&)> detect_command;
    // A format key's display label ("Email").
    std::function<std::string(const std::string& format_key)> format_label;
    // The dictionary's known names, handed to the audit extractor.
    std::function<std::vector<std::string>()> known_names;
    // The binding's normal form and its display label.
    std::function<std::string(const nlohmann::ordered_json&)> normalize_binding;
    std::function<std::string(const nlohmann::ordered_json&)> binding_label;
};

struct EngineParts
{
    platform::Services desktop;
    RecognizerLoader load_recognizer;
    // Each absent factory leaves a model that is never ready and never loads.
    std::function<std::unique_ptr<CleanupModel>()> make_cleaner;
    std::function<std::unique_ptr<AuditModel>(
        const std::optional<std::string>& model_key, StatusCallback, ProgressCallback)>
        make_extractor;
    std::function<std::unique_ptr<WritingModel>(StatusCallback)> make_writer;
    std::function<std::unique_ptr<EditWatch>(CorrectionCallback)> make_watcher;
    // Absent: a PortAudio Recorder.
    std::function<std::unique_ptr<AudioCapture>(int sample_rate, AudioCapture::LevelCallback)> make_recorder;
    TextStages text;
    // Seconds on a steady clock (held time of a take). Absent: the system's.
    std::function<double()> clock;
    // Today's day key for the statistics. Absent: the local date.
    std::function<std::string()> today;
    // Counts one inserted dictation (text, held seconds, day key). Absent: the
    // usage statistics in the data folder.
    std::function<void(const std::string& text, double seconds, const std::string& day)> record_dictation;
    // Told the name of each background job as it is started ("cleaner.load",
    // "extractor.unload", "speech.load", ...), on the thread that starts it.
    std::function<void(const std::string& job)> on_job;
    // The paste's clipboard timing: the earlier content goes back once the
    // target has read our text, but no sooner than `paste_settle` after the
    // paste chord and no later than `paste_read_limit`.
    std::chrono::milliseconds paste_settle{150};
    std::chrono::milliseconds paste_read_limit{2000};
};

} // namespace tolvan::engine

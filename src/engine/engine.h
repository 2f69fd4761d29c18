#pragma once
// The dictation engine: records while the push-to-talk binding is held, drops
// takes that are too short or too quiet, recognises each kept take, passes the
// transcript through the pipeline (dictionary correction, voice triggers,
// writing commands, then audit extraction or clean-up) and inserts the result
// into the focused application by pasting or typing.
//
// It has no user interface and reports only through its signals, which are
// emitted on whatever thread does the work; receivers that touch widgets
// connect with queued delivery to an object on the user-interface thread.
//
// Threads:
//   user-interface thread  construction, start, begin_load, start_capture,
//                          set_paused, the mode setters, paste_note
//   hook thread(s)         _on_key / _on_mouse, and through them the recording
//                          start and stop and _apply_binding
//   audio thread           the recorder's level reports (level_changed)
//   take worker            _process, the pipeline, _emit_text: takes run one
//                          at a time in the order of release, so two takes
//                          never use the recogniser, a model or the clipboard
//                          at once; recording goes on meanwhile
//   background jobs        model loads and unloads, each on a thread of its
//                          own; reviewed-note output (paste_note)
// A recording start and stop hold one lock, so they never interleave; the
// flags are atomic; the settings map is thread-safe. Text output (take worker
// and paste-note threads) is serialised by its own lock.
//
// Ownership: the engine owns the recorder, the recogniser, the model wrappers
// and the edit watch. Its destructor stops the hooks, lets the running take
// finish, drops queued ones, and waits for background jobs, a model download
// included; the program therefore keeps its engine until the process ends.

#include "engine/parts.h"
#include "engine/recorder.h"
#include "shell/config.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvan::engine {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr std::string_view MODEL_NAME = "nemo-parakeet-tdt-0.6b-v2";
inline constexpr double MIN_SECONDS = 0.3;
inline constexpr double MIN_SPEECH_RMS = 0.006;
// Pause after each synthetic keystroke in type mode.
inline constexpr std::chrono::milliseconds TYPE_GAP{5};

// State names carried by state_changed.
inline constexpr std::string_view STATE_IDLE = "idle";
inline constexpr std::string_view STATE_LISTENING = "listening";
inline constexpr std::string_view STATE_TRANSCRIBING = "transcribing";
inline constexpr std::string_view STATE_LOADING = "loading";
inline constexpr std::string_view STATE_CAPTURING = "capturing";

// Status texts ("{…}" parts are appended or filled in).
inline constexpr std::string_view LOADING_STATUS = "Loading speech model - downloads on first use...";
inline constexpr std::string_view READY_STATUS = "Model ready.";
inline constexpr std::string_view LOAD_FAILED_STATUS = "Model failed to load: ";
inline constexpr std::string_view MIC_ERROR_STATUS = "Mic error: ";
inline constexpr std::string_view TRANSCRIPTION_FAILED_STATUS = "Transcription failed: ";
inline constexpr std::string_view CAPTURE_STATUS = "Press any key or mouse button...";
inline constexpr std::string_view AUDIT_ON_STATUS = "Audit mode on";
inline constexpr std::string_view AUDIT_OFF_STATUS = "Audit mode off";
inline constexpr std::string_view AUDIT_DOWNLOADING_STATUS =
    "Audit model still downloading - pasting plain text for now.";
inline constexpr std::string_view WRITER_DOWNLOADING_STATUS =
    "Writing model downloading - pasting plain text for now.";

// Whitespace (any Unicode white space) trimmed from both ends.
std::string trim(std::string_view text);

class DictationEngine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool ready READ ready NOTIFY ready_changed)

public:
    DictationEngine(config::Settings& cfg, EngineParts parts, QObject* parent = nullptr);
    ~DictationEngine() override;

    // Installs the global keyboard and mouse hooks. Loads no model.
    void start();
    // Starts the speech-model load and the language-model load the modes ask for.
    void begin_load();
    bool ready() const { return _ready.load(); }

    void start_capture();
    void _apply_binding(const nlohmann::ordered_json& binding);
    void _on_key(const platform::KeyEvent& event);
    void _on_mouse(const platform::MouseEvent& event);

    void set_paused(bool paused);
    void set_cleanup(bool enabled);
    void set_audit_mode(bool enabled);
    void set_output_mode(const std::string& mode);
    void set_writing_commands(bool enabled);
    bool audit_model_ready() const;
    void paste_note(const std::string& text, double seconds);

    // Waits until no take is queued or running and every background job has
    // ended (tests, and an orderly shutdown).
    void wait_until_quiet();

    // The steps of a load and of a take, run on the calling thread: the
    // console companion runs a take this way, without hooks or a worker.
    void _load_model();
    // The language model the modes ask for (as begin_load starts it).
    void _load_language_model();
    void _process(const std::vector<float>& samples, double seconds);
    // A take's processing from an already recognised transcript on.
    void _process_text(const std::string& transcript, double seconds);

    config::Settings& cfg;

signals:
    void state_changed(const QString& state);
    void level_changed(double level);
    void ready_changed(bool ready);
    void binding_changed(const QString& binding);
    void status(const QString& message);
    void stats_updated();
    void review_requested(const QVariantMap& payload);
    void audit_mode_changed(bool enabled);
    void correction_detected(const QString& pasted, const QString& corrected);
    void audit_download(int percent);

private:
    struct Take
    {
        std::vector<float> samples;
        double seconds;
    };

    void _push_to_talk(const std::string& candidate, const std::string& type);
    void _start_recording(const std::string& binding);
    void _stop_recording();
    void _take_frame(const std::function<std::string()>& transcript, double seconds);
    void _run_pipeline(std::string text, double seconds);
    void _run_writing_command(const std::string& format_key, const std::string& instruction, double seconds);
    void _emit_text(const std::string& text);
    void _count(const std::string& text, double seconds);

    void _enqueue(Take take);
    void _worker_loop();
    void _background(const std::string& job, std::function<void()> work);
    void _emit_state(std::string_view state);
    void _emit_status(std::string_view message);
    std::shared_ptr<SpeechRecognizer> _current_model() const;
    double _now() const;

    EngineParts parts_;

    mutable std::mutex model_lock_;
    std::shared_ptr<SpeechRecognizer> _model;
    std::atomic<bool> _ready{false};
    std::atomic<bool> _recording{false};
    std::atomic<bool> _capturing{false};
    std::atomic<bool> _paused{false};
    double _started_at = 0.0;  // under take_lock_
    std::string held_binding_; // the binding that started the current take; under take_lock_
    std::unique_ptr<AudioCapture> _recorder;
    std::recursive_mutex take_lock_;

    std::unique_ptr<CleanupModel> _cleaner;
    std::unique_ptr<AuditModel> _extractor;
    std::unique_ptr<WritingModel> _writer;
    std::unique_ptr<EditWatch> _watcher;

    std::mutex mode_lock_;   // audit-mode switch: test and change in one step
    std::mutex output_lock_; // one clipboard or typing sequence at a time

    std::mutex queue_lock_;
    std::condition_variable queue_changed_;
    std::deque<Take> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;

    struct Job
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex jobs_lock_;
    std::condition_variable jobs_changed_;
    std::list<Job> jobs_;
    int running_jobs_ = 0;
};

} // namespace tolvan::engine

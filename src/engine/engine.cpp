/*
 * Turns a held key or mouse button into text in the application the user is working in. The input
 * hooks open and close a take, one worker thread recognises the queued takes in order, and the
 * result is output by typing or through the clipboard. Model loading and pasted notes run on job
 * threads of their own. Push-to-talk is refused until _load_model() has set _ready, so
 * begin_load() has to be called besides start(). Takes, queue, jobs, model and output have
 * separate locks, and progress is reported through signals.
 */
#include "engine/engine.h"

#include "engine/stats.h"
#include "text/binding.h"
#include "text/commands.h"
#include "text/dictionary.h"
#include "text/triggers.h"
#include "text/unicode.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace tolvan::engine {

namespace {

// Stand-ins for a model the program was built without: never ready, never loads.
class AbsentCleaner : public CleanupModel
{
public:
    bool ready() const override { return false; }
    bool load() override { return false; }
    void unload() override {}
    // Gives the text back unchanged, so a caller that cleans without asking ready() still keeps
    // the dictation.
    std::string clean(const std::string& text) override { return text; }
};

class AbsentExtractor : public AuditModel
{
public:
    bool ready() const override { return false; }
    bool load() override { return false; }
    void unload() override {}
    bool is_downloaded() const override { return false; }
    std::optional<Sections> extract(const std::string&, const std::vector<std::string>&) override
    {
        // No value means "no result", as opposed to a result with empty sections.
        return std::nullopt;
    }
};

class AbsentWriter : public WritingModel
{
public:
    bool ready() const override { return false; }
    bool load() override { return false; }
    void unload() override {}
    bool is_downloaded() const override { return false; }
    std::optional<std::string> write(const std::string&, const std::string&) override { return std::nullopt; }
};

QString q(std::string_view text)
{
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The program's own text logic for every stage left empty.
void fill_text_stages(TextStages& t)
{
    // Only empty stages are filled, so a caller can replace a single one and keep the program's
    // logic for the others.
    if (!t.correct) {
        t.correct = [](const std::string& text) { return dictionary::correct(text); };
    }
    if (!t.detect_trigger) {
        t.detect_trigger = [](const std::string& text) {
            auto found = triggers::detect(text);
            return std::pair{found.mode, std::move(found.text)};
        };
    }
    if (!t.detect_command) {
        t.detect_command = [](const std::string& text) {
            auto found = commands::detect(text);
            return std::pair{std::move(found.format), std::move(found.instruction)};
        };
    }
    if (!t.format_label) {
        t.format_label = [](const std::string& key) {
            const auto* format = commands::find_format(key);
            // A key without a known format serves as its own label.
            return format ? std::string(format->label) : key;
        };
    }
    if (!t.known_names) {
        t.known_names = [] { return dictionary::all_entries(); };
    }
    if (!t.normalize_binding) {
        t.normalize_binding = [](const nlohmann::ordered_json& v) { return binding::normalize_binding(v); };
    }
    if (!t.binding_label) {
        t.binding_label = [](const nlohmann::ordered_json& v) { return binding::binding_label(v); };
    }
}

} // namespace

std::string trim(std::string_view text)
{
    // Unicode whitespace, as the recogniser may end a text with any of it.
    return unicode::trim(text);
}

DictationEngine::DictationEngine(config::Settings& settings, EngineParts parts, QObject* parent)
    : QObject(parent)
    , cfg(settings)
    , parts_(std::move(parts))
{
    // Has to come before the binding is normalised below, which uses one of these stages.
    fill_text_stages(parts_.text);
    auto level = [this](double value) { emit level_changed(value); };
    if (parts_.make_recorder) {
        _recorder = parts_.make_recorder(SAMPLE_RATE, level);
    } else {
        _recorder = std::make_unique<Recorder>(SAMPLE_RATE, level);
    }

    // The stored binding in its normal form; the file gets it at the next save.
    if (parts_.text.normalize_binding) {
        cfg.set("hotkey", parts_.text.normalize_binding(cfg.get("hotkey")));
    }

    auto status_cb = [this](const std::string& message) { _emit_status(message); };
    // The factory may be missing or may return null. Either way _cleaner ends up pointing at an
    // object, which is why the load functions call it without a null check. The extractor and the
    // writer follow the same pattern.
    _cleaner = parts_.make_cleaner ? parts_.make_cleaner() : nullptr;
    if (!_cleaner) {
        _cleaner = std::make_unique<AbsentCleaner>();
    }
    std::optional<std::string> audit_model;
    // A setting that is not a string, such as null, leaves the choice empty for the factory to
    // handle.
    if (auto key = cfg.get("audit_model"); key.is_string()) {
        audit_model = key.get<std::string>();
    }
    _extractor = parts_.make_extractor
                     ? parts_.make_extractor(audit_model, status_cb,
                                             [this](int percent) { emit audit_download(percent); })
                     : nullptr;
    if (!_extractor) {
        _extractor = std::make_unique<AbsentExtractor>();
    }
    _writer = parts_.make_writer ? parts_.make_writer(status_cb) : nullptr;
    if (!_writer) {
        _writer = std::make_unique<AbsentWriter>();
    }
    // The watcher alone may stay null, so _emit_text() tests it before use.
    if (parts_.make_watcher) {
        _watcher = parts_.make_watcher([this](const std::string& pasted, const std::string& corrected) {
            emit correction_detected(q(pasted), q(corrected));
        });
    }
}

DictationEngine::~DictationEngine()
{
    // The hooks stop first so that they start no further takes while the threads are being wound
    // up.
    if (parts_.desktop.input) {
        parts_.desktop.input->stop();
    }
    {
        std::lock_guard lock(queue_lock_);
        stopping_ = true;
        // Waiting takes are dropped, but one already being processed runs to its end, because
        // join() below waits for it.
        queue_.clear();
    }
    queue_changed_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    std::list<Job> jobs;
    {
        std::lock_guard lock(jobs_lock_);
        // The jobs are moved out so that they can be joined without the lock. Each job takes
        // jobs_lock_ as its last step, so joining while holding it would wait forever.
        jobs.swap(jobs_);
    }
    for (auto& job : jobs) {
        job.thread.join();
    }
}

double DictationEngine::_now() const
{
    // Seconds from an arbitrary starting point; only the difference between two readings has a
    // meaning.
    if (parts_.clock) {
        return parts_.clock();
    }
    // A steady clock: a change of the system time during a hold must not
    // make the take look negative or hours long.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void DictationEngine::_emit_state(std::string_view state)
{
    emit state_changed(q(state));
}

void DictationEngine::_emit_status(std::string_view message)
{
    emit status(q(message));
}

std::shared_ptr<SpeechRecognizer> DictationEngine::_current_model() const
{
    std::lock_guard lock(model_lock_);
    // The caller receives its own share of the model, so a reload that replaces _model cannot
    // destroy it in the middle of a recognition.
    return _model;
}

// ---- start-up and the speech model ----

void DictationEngine::start()
{
    if (!parts_.desktop.input) {
        std::printf("[engine] no global input hook on this system\n");
        return;
    }
    auto outcome =
        parts_.desktop.input->start([this](const platform::KeyEvent& event) { _on_key(event); },
                                    [this](const platform::MouseEvent& event) { _on_mouse(event); });
    // A failed start is printed rather than thrown, so an engine without hooks can still load
    // models and paste notes.
    if (!outcome) {
        std::printf("[engine] global input unavailable: %s\n", outcome.error.c_str());
        std::fflush(stdout);
    }
}

void DictationEngine::begin_load()
{
    // Speech and language models load on separate threads at the same time. Audit mode takes
    // precedence over cleanup, so with both switched on only the extractor is loaded.
    _background("speech.load", [this] { _load_model(); });
    if (cfg.on("audit_mode", false)) {
        _background("extractor.load", [this] { _extractor->load(); });
    } else if (cfg.on("cleanup", false)) {
        _background("cleaner.load", [this] { _cleaner->load(); });
    }
}

void DictationEngine::_load_language_model()
{
    // The same choice as in begin_load(), but the load runs on the calling thread and blocks it.
    if (cfg.on("audit_mode", false)) {
        _extractor->load();
    } else if (cfg.on("cleanup", false)) {
        _cleaner->load();
    }
}

void DictationEngine::_load_model()
{
    // Cleared first, so that no new take starts during the load. The previous model stays in
    // _model until the new one is there, and takes already queued can still use it.
    _ready = false;
    emit ready_changed(false);
    _emit_state(STATE_LOADING);
    _emit_status(LOADING_STATUS);
    std::shared_ptr<SpeechRecognizer> model;
    try {
        if (!parts_.load_recognizer) {
            throw std::runtime_error("no speech recogniser in this build");
        }
        model = parts_.load_recognizer(std::string(MODEL_NAME));
        if (!model) {
            throw std::runtime_error("the recogniser could not be created");
        }
        {
            // The lock covers only the exchange of the pointer; held during the load, it would
            // block every take that asks for the model.
            std::lock_guard lock(model_lock_);
            _model = model;
        }
        _emit_status(READY_STATUS);
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(model_lock_);
            // After a failed reload the old model is given up too, and a take still in the queue
            // ends with the "not loaded" error from _process().
            _model.reset();
        }
        _emit_status(std::string(LOAD_FAILED_STATUS) + error.what());
    }
    bool loaded = _current_model() != nullptr;
    // Set after _model, so a take accepted because of this flag finds a model.
    _ready = loaded;
    emit ready_changed(loaded);
    // Idle is announced after a failure as well; ready_changed() is what tells the two outcomes
    // apart.
    _emit_state(STATE_IDLE);
}

// ---- binding and hooks ----

void DictationEngine::start_capture()
{
    // While capturing, the hook handlers swallow key and button releases, so the release that
    // should end a running take would be lost.
    if (_recording.load()) {
        return;
    }
    _capturing = true;
    _emit_state(STATE_CAPTURING);
    _emit_status(CAPTURE_STATUS);
}

void DictationEngine::_apply_binding(const nlohmann::ordered_json& binding)
{
    // Without a normaliser, a text is used as it stands and any other kind of value becomes the
    // right Ctrl key.
    std::string normal =
        parts_.text.normalize_binding
            ? parts_.text.normalize_binding(binding)
            : (binding.is_string() ? binding.get<std::string>() : std::string("key:right ctrl"));
    // A failed save leaves the binding in force for this run.
    cfg.set_and_save("hotkey", normal);
    _capturing = false;
    std::string label = parts_.text.binding_label ? parts_.text.binding_label(normal) : normal;
    emit binding_changed(q(normal));
    _emit_state(STATE_IDLE);
    _emit_status("Push-to-talk set to " + label + ".");
}

void DictationEngine::_on_key(const platform::KeyEvent& event)
{
    if (_capturing.load()) {
        if (event.type == "down") {
            // The prefix keeps keys and mouse buttons apart in one setting: a key named "f9"
            // becomes "key:f9", and a button named "x1" becomes "mouse:x1".
            _apply_binding("key:" + event.name);
        }
        return;
    }
    _push_to_talk("key:" + event.name, event.type);
}

void DictationEngine::_on_mouse(const platform::MouseEvent& event)
{
    if (event.button.empty() || event.type.empty()) {
        return;
    }
    std::string candidate = "mouse:" + event.button;
    if (_capturing.load()) {
        if (event.type == "down") {
            _apply_binding(candidate);
        }
        return;
    }
    _push_to_talk(candidate, event.type);
}

void DictationEngine::_push_to_talk(const std::string& candidate, const std::string& type)
{
    if (type == "up" && _recording.load()) {
        // The release of the key or button that started the take always ends
        // it, even when a model reload began or the binding was changed while
        // it was held; otherwise the microphone would stay open.
        std::lock_guard lock(take_lock_);
        // Tested again under the lock, as another thread may have ended the take since the first
        // test. _stop_recording() locks take_lock_ once more on the same thread, so that mutex has
        // to be recursive.
        if (_recording.load() && held_binding_ == candidate) {
            _stop_recording();
            return;
        }
    }
    // The held binding was dealt with above, so what remains must match the current setting and
    // needs a ready model.
    if (cfg.text("hotkey") != candidate || !_ready.load()) {
        return;
    }
    if (type == "down") {
        _start_recording(candidate);
    } else if (type == "up") {
        _stop_recording();
    }
}

// ---- recording and the take gate ----

void DictationEngine::_start_recording(const std::string& binding)
{
    std::lock_guard lock(take_lock_);
    // A key that repeats while held sends further "down" events; they end here and do not restart
    // the take.
    if (_recording.load() || _paused.load()) {
        return;
    }
    emit level_changed(0.0);
    try {
        // The take is marked as running only after this succeeds, so a microphone error leaves
        // nothing that a later release would have to stop.
        _recorder->start();
    } catch (const std::exception& error) {
        _emit_status(std::string(MIC_ERROR_STATUS) + error.what());
        _emit_state(STATE_IDLE);
        return;
    }
    _recording = true;
    _started_at = _now();
    // Remembered separately from the setting, which may change during the hold; _push_to_talk()
    // compares the release with this value.
    held_binding_ = binding;
    _emit_state(STATE_LISTENING);
}

void DictationEngine::_stop_recording()
{
    std::lock_guard lock(take_lock_);
    // A release with no take running ends here, as does a second stop after set_paused() has
    // already closed the take.
    if (!_recording.load()) {
        return;
    }
    _recording = false;
    // Read before the recorder is stopped, so the time needed to close the device does not
    // lengthen the hold.
    double held = _now() - _started_at;
    std::vector<float> samples = _recorder->stop();
    emit level_changed(0.0);
    // The tolerance only absorbs floating-point rounding of the subtraction,
    // so that a hold of exactly MIN_SECONDS passes.
    if (held < MIN_SECONDS - 1e-9 || samples.empty() || _rms(samples) < MIN_SPEECH_RMS) {
        // Takes that are too short, empty or too quiet are dropped without a status message.
        _emit_state(STATE_IDLE);
        return;
    }
    // Queued under the take lock, so takes are processed in the order of release.
    _enqueue(Take{std::move(samples), held});
}

void DictationEngine::set_paused(bool paused)
{
    // The flag is set before the running take is ended, so _start_recording() refuses a new one
    // afterwards. The ended take is not discarded: it passes the usual gate and is processed.
    _paused = paused;
    if (paused && _recording.load()) {
        _stop_recording();
    }
}

// ---- the take worker ----

void DictationEngine::_enqueue(Take take)
{
    std::lock_guard lock(queue_lock_);
    // Once shutdown has begun, a late take must not start a worker that nobody would join.
    if (stopping_) {
        return;
    }
    queue_.push_back(std::move(take));
    // The worker starts with the first take and then serves all later ones. Creating it under
    // queue_lock_ keeps two callers from both starting one.
    if (!worker_.joinable()) {
        worker_ = std::thread([this] { _worker_loop(); });
    }
    // The condition variable also serves wait_until_quiet(), so waking a single thread could miss
    // the worker.
    queue_changed_.notify_all();
}

void DictationEngine::_worker_loop()
{
    std::unique_lock lock(queue_lock_);
    for (;;) {
        queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping goes before any work that is left in the queue.
        if (stopping_) {
            return;
        }
        Take take = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the removal. Otherwise wait_until_quiet() could see an empty
        // queue and no busy worker while a take is in hand.
        busy_ = true;
        // Released during the work, so new takes can be queued while this one is recognised.
        lock.unlock();
        _process(take.samples, take.seconds);
        lock.lock();
        busy_ = false;
        queue_changed_.notify_all();
    }
}

void DictationEngine::_process(const std::vector<float>& samples, double seconds)
{
    _take_frame(
        [&] {
            auto model = _current_model();
            if (!model) {
                // Caught in _take_frame(), which turns it into a status message.
                throw std::runtime_error("the speech model is not loaded");
            }
            // No result counts as empty text, and the take then ends without output or error.
            return model->recognize(samples, SAMPLE_RATE).value_or("");
        },
        seconds);
}

void DictationEngine::_process_text(const std::string& transcript, double seconds)
{
    // Takes the same route as a recorded take, only with the text already known.
    _take_frame([&] { return transcript; }, seconds);
}

// The frame of every take: "transcribing" first, any failure reported, "idle" last.
void DictationEngine::_take_frame(const std::function<std::string()>& transcript, double seconds)
{
    _emit_state(STATE_TRANSCRIBING);
    try {
        // The transcript is fetched inside the try block, so errors of the recogniser are reported
        // like those of the pipeline.
        std::string text = trim(transcript());
        if (!text.empty()) {
            _run_pipeline(std::move(text), seconds);
        }
    } catch (const std::exception& error) {
        _emit_status(std::string(TRANSCRIPTION_FAILED_STATUS) + error.what());
    } catch (...) {
        // An exception that left the worker thread would end the whole program, so other types are
        // caught here too.
        _emit_status(std::string(TRANSCRIPTION_FAILED_STATUS) + "unknown error");
    }
    _emit_state(STATE_IDLE);
}

// ---- background jobs ----

void DictationEngine::_background(const std::string& job, std::function<void()> work)
{
    if (parts_.on_job) {
        // Called on the caller's thread, before the job starts and before jobs_lock_ is taken.
        parts_.on_job(job);
    }
    std::lock_guard lock(jobs_lock_);
    // Threads that have finished are joined here, so the list stays short.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->done->load()) {
            // Joining under the lock cannot deadlock here: a job sets done while holding
            // jobs_lock_, so once the flag is seen, the thread has already let go of it.
            it->thread.join();
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Counted before the thread exists, so wait_until_quiet() cannot overlook a job that is about
    // to run.
    ++running_jobs_;
    jobs_.push_back(Job{std::thread([this, job, work = std::move(work), done] {
                            try {
                                work();
                            } catch (const std::exception& error) {
                                std::printf("[engine] %s failed: %s\n", job.c_str(), error.what());
                                std::fflush(stdout);
                            } catch (...) {
                                std::printf("[engine] %s failed\n", job.c_str());
                                std::fflush(stdout);
                            }
                            // _background() holds this lock while it creates the thread, so even a
                            // very short job finishes only after its entry is in the list.
                            std::lock_guard inner(jobs_lock_);
                            --running_jobs_;
                            done->store(true);
                            jobs_changed_.notify_all();
                        }),
                        done});
}

void DictationEngine::wait_until_quiet()
{
    for (;;) {
        {
            std::unique_lock lock(queue_lock_);
            queue_changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
        }
        {
            std::unique_lock lock(jobs_lock_);
            jobs_changed_.wait(lock, [this] { return running_jobs_ == 0; });
        }
        std::lock_guard lock(queue_lock_);
        // Looked at again because a take may have arrived while the jobs were awaited; in that
        // case the loop starts over. During shutdown the function returns without waiting for the
        // queue.
        if (stopping_ || (queue_.empty() && !busy_)) {
            return;
        }
    }
}

// ---- text output ----

void DictationEngine::_emit_text(const std::string& text)
{
    if (text.empty()) {
        return;
    }
    // The space separates this dictation from the next one. The watcher below receives the text
    // without it.
    const std::string output = text + " ";
    // The worker and a pasted note can get here together. Without the lock, one could save the
    // other's dictation as the earlier clipboard content and restore it later.
    std::lock_guard lock(output_lock_);
    const auto& desktop = parts_.desktop;
    if (cfg.text("output_mode", "paste") == "type") {
        if (!desktop.keyboard) {
            throw std::runtime_error("no keyboard output on this system");
        }
        if (auto typed = desktop.keyboard->type_text(output, TYPE_GAP); !typed) {
            // Failures are thrown so that the watcher and the counting after a paste are skipped;
            // for a recorded take they end as a status message.
            throw std::runtime_error(typed.error);
        }
    } else {
        if (!desktop.clipboard || !desktop.keyboard) {
            throw std::runtime_error("no clipboard on this system");
        }
        // The earlier content, every format of it; none when unreadable or empty.
        std::optional<platform::ClipboardContent> earlier = desktop.clipboard->read();
        if (earlier && earlier->empty()) {
            earlier.reset();
        }
        auto notice = std::make_shared<platform::ReadNotice>();
        if (auto set = desktop.clipboard->set_text(output, notice); !set) {
            throw std::runtime_error(set.error);
        }
        // Taken before the keystroke, and both waits below count from it, so they overlap instead
        // of adding up.
        const auto pasted_at = std::chrono::steady_clock::now();
        if (auto chord = desktop.keyboard->send_paste_chord(); !chord) {
            // The dictation stays on the clipboard for the user to paste.
            throw std::runtime_error(chord.error);
        }
        if (earlier) {
            // Put the earlier content back only once the target has taken our
            // text (a fixed short wait loses the dictation to a slow target),
            // and only if nobody has copied anything since.
            if (desktop.clipboard->reports_reads()) {
                notice->wait_until(pasted_at + parts_.paste_read_limit);
            }
            // The settle time is a minimum. With 100 ms of settling and a read noticed after 300
            // ms, this returns at once; where reads are not reported, it is the only wait.
            std::this_thread::sleep_until(pasted_at + parts_.paste_settle);
            if (desktop.clipboard->still_ours()) {
                (void)desktop.clipboard->restore(*earlier);
            }
        } else {
            // With nothing to restore, the dictation stays on the clipboard, but the output lock
            // is still held for the settle time before another output may begin.
            std::this_thread::sleep_until(pasted_at + parts_.paste_settle);
        }
    }
    if (_watcher && cfg.on("dictionary_enabled", true)) {
        _watcher->watch(text);
    }
}

void DictationEngine::_count(const std::string& text, double seconds)
{
    // The day can be supplied from outside, and so can the function that records it; otherwise the
    // program's own statistics are used.
    std::string day = parts_.today ? parts_.today() : stats::today_key();
    if (parts_.record_dictation) {
        parts_.record_dictation(text, seconds, day);
    } else {
        stats::record_dictation(text, seconds, day);
    }
    // Sent after the recording, so a listener that reads the totals finds this dictation included.
    emit stats_updated();
}

void DictationEngine::paste_note(const std::string& text, double seconds)
{
    // Text of nothing but whitespace starts no job and is not counted.
    if (trim(text).empty()) {
        return;
    }
    // The text is captured by copy, because the job outlives this call and the caller's string may
    // be gone by then.
    _background("paste_note", [this, text, seconds] {
        try {
            _emit_text(trim(text));
            // Comes after the output, since _emit_text() throws on failure and a note that was not
            // delivered must not raise the totals.
            _count(text, seconds);
        } catch (...) {
            // The job ends; nothing is counted.
        }
    });
}

} // namespace tolvan::engine

// The dictation pipeline and the modes that steer it: dictionary correction,
// the audit-mode voice triggers, writing commands, then audit extraction (audit
// mode) or the optional clean-up (normal mode); the mode setters and the
// background loads and unloads of the three language models.

#include "engine/engine.h"

#include <algorithm>
#include <cctype>

namespace tolvan::engine {

namespace {

std::string lower_ascii(std::string text)
{
    // Taking each byte as unsigned char matters: std::tolower is undefined for negative values
    // other than EOF, which bytes of non-ASCII UTF-8 text become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Converts to Qt types so the result can travel through review_requested, queued delivery
// included. The sections stay nested under their own key, apart from the transcript and the held
// seconds.
QVariantMap review_payload(const Sections& sections, const std::string& transcript, double seconds)
{
    QVariantMap map;
    for (const auto& [key, value] : sections) {
        map.insert(QString::fromStdString(key), QString::fromStdString(value));
    }
    QVariantMap payload;
    payload.insert("sections", map);
    payload.insert("transcript", QString::fromStdString(transcript));
    payload.insert("seconds", seconds);
    return payload;
}

} // namespace

// Takes the text by value because the stages rewrite it in turn. Each early return skips the count
// at the end, so a path that leaves early must do its own counting or insert nothing.
void DictationEngine::_run_pipeline(std::string text, double seconds)
{
    const auto& stages = parts_.text;

    // 1. Dictionary correction.
    if (stages.correct && cfg.on("dictionary_enabled", true)) {
        text = stages.correct(text);
    }

    // 2. Voice triggers.
    if (stages.detect_trigger) {
        auto [mode, rest] = stages.detect_trigger(text);
        text = std::move(rest);
        // Tests whether a trigger was found, not which way it switches: a found "off" holds false
        // and must still enter here. The mode changes before step 5 reads the setting, so the
        // words after the trigger already follow the new mode.
        if (mode) {
            set_audit_mode(*mode);
            _emit_status(*mode ? AUDIT_ON_STATUS : AUDIT_OFF_STATUS);
        }
    }

    // 3. Nothing left but the trigger.
    if (trim(text).empty()) {
        return;
    }

    // 4. Writing commands take precedence over audit mode and clean-up.
    if (stages.detect_command && cfg.on("writing_commands", true)) {
        auto [format_key, instruction] = stages.detect_command(text);
        if (format_key) {
            _run_writing_command(*format_key, instruction, seconds);
            return;
        }
    }

    if (cfg.on("audit_mode", false)) {
        // 5. Audit mode.
        std::optional<Sections> sections;
        // A model that is downloaded but not ready is still asked, with the loading state shown
        // meanwhile. Only a missing download sends this take on as plain text while the load runs
        // in the background.
        if (_extractor->ready() || _extractor->is_downloaded()) {
            if (!_extractor->ready()) {
                _emit_state(STATE_LOADING);
            }
            std::vector<std::string> names =
                stages.known_names ? stages.known_names() : std::vector<std::string>{};
            sections = _extractor->extract(text, names);
            _emit_state(STATE_TRANSCRIBING);
        } else {
            _background("extractor.load", [this] { _extractor->load(); });
            _emit_status(AUDIT_DOWNLOADING_STATUS);
        }
        // Switched off while the extraction ran: the plain words go in.
        if (!cfg.on("audit_mode", false)) {
            sections.reset();
        }
        if (sections) {
            // The review card inserts (and counts) the note the user approves.
            emit review_requested(review_payload(*sections, text, seconds));
            return;
        }
        // Reached when the sections are absent, whether through a download, a failure or a
        // switch-off. The corrected text goes in without clean-up, even if that setting is on.
        _emit_text(text);
    } else {
        // 6. Normal mode.
        if (cfg.on("cleanup", false)) {
            if (_cleaner->ready()) {
                text = _cleaner->clean(text);
            } else {
                // This take is inserted uncleaned rather than held up by the load.
                _background("cleaner.load", [this] { _cleaner->load(); });
            }
        }
        _emit_text(text);
    }
    // 7. Count what was inserted.
    _count(text, seconds);
}

void DictationEngine::_run_writing_command(const std::string& format_key,
                                           const std::string& instruction,
                                           double seconds)
{
    // The label is lowered to sit inside a sentence: "Email" gives "Writing email...".
    std::string label =
        lower_ascii(parts_.text.format_label ? parts_.text.format_label(format_key) : format_key);
    if (trim(instruction).empty()) {
        _emit_status("Say what the " + label + " should say.");
        return;
    }
    std::optional<std::string> composed;
    if (_writer->ready() || _writer->is_downloaded()) {
        if (!_writer->ready()) {
            _emit_state(STATE_LOADING);
        }
        _emit_status("Writing " + label + "...");
        composed = _writer->write(format_key, instruction);
        _emit_state(STATE_TRANSCRIBING);
    } else {
        _background("writer.load", [this] { _writer->load(); });
        _emit_status(WRITER_DOWNLOADING_STATUS);
    }
    // An absent or empty result falls back to the instruction, so the spoken words are not lost.
    // The same string is inserted and counted.
    const std::string final_text = (composed && !composed->empty()) ? *composed : instruction;
    _emit_text(final_text);
    _count(final_text, seconds);
}

// ---- modes ----

void DictationEngine::set_cleanup(bool enabled)
{
    cfg.set_and_save("cleanup", enabled);
    // In audit mode only the setting is saved; set_audit_mode(false) reads it later and starts the
    // load then. Switching clean-up off does not unload the model.
    if (enabled && !_cleaner->ready() && !cfg.on("audit_mode", false)) {
        _background("cleaner.load", [this] { _cleaner->load(); });
    }
}

// Called from the mode switch and, through a voice trigger, from the pipeline. Asking for the mode
// already set starts no job and emits no signal.
void DictationEngine::set_audit_mode(bool enabled)
{
    {
        // Test and change in one step, so two callers cannot both switch.
        std::lock_guard lock(mode_lock_);
        if (cfg.on("audit_mode", false) == enabled) {
            return;
        }
        cfg.set_and_save("audit_mode", enabled);
        if (enabled) {
            _background("cleaner.unload", [this] { _cleaner->unload(); });
            _background("extractor.load", [this] { _extractor->load(); });
        } else {
            _background("extractor.unload", [this] { _extractor->unload(); });
            if (cfg.on("cleanup", false)) {
                _background("cleaner.load", [this] { _cleaner->load(); });
            }
        }
    }
    // Emitted after the lock is released: mode_lock_ is not recursive, so a directly connected
    // receiver that called back into this method would otherwise deadlock.
    emit audit_mode_changed(enabled);
}

void DictationEngine::set_output_mode(const std::string& mode)
{
    // Every value other than exactly "type" is stored as "paste".
    cfg.set_and_save("output_mode", mode == "type" ? "type" : "paste");
}

void DictationEngine::set_writing_commands(bool enabled)
{
    cfg.set_and_save("writing_commands", enabled);
    if (enabled) {
        // A model already downloaded is not loaded here; the first writing command calls it as it
        // is and shows the loading state.
        if (!_writer->ready() && !_writer->is_downloaded()) {
            _background("writer.load", [this] { _writer->load(); });
        }
    } else {
        _background("writer.unload", [this] { _writer->unload(); });
    }
}

bool DictationEngine::audit_model_ready() const
{
    // With audit mode off there is no audit model to wait for, so the answer is true whatever the
    // extractor's state.
    if (!cfg.on("audit_mode", false)) {
        return true;
    }
    return _extractor->ready() || _extractor->is_downloaded();
}

} // namespace tolvan::engine

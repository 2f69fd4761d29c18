/*
 * Replaces the parts around the dictation engine with fakes whose answers a test sets in advance,
 * and records what the engine emits. The capture, the models and the edit watch keep their data
 * behind a shared pointer, so a test that holds the same pointer can change the script or read the
 * counts after handing the fake over. The recogniser holds its own script and is steered through
 * its methods. A test sets the scripts, attaches the log before the signals it wants to see,
 * drives the engine, then waits on a log line or a call count. Mutexes guard the scripts and the
 * log, since calls and signals can come from other threads than the test's.
 */
#pragma once
// Scripted stand-ins for what lies outside the engine's own logic in its unit
// tests: the microphone, the recogniser, the three language models and the
// edit watch; and a log of every signal the engine emits, in order.

#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan::test {

using engine::Sections;

// A microphone that hands back scripted takes.
class ScriptedCapture : public engine::AudioCapture
{
public:
    // Set next or start_error under the mutex once the engine may be using the microphone. The
    // counters include failed starts and stops without a start.
    struct State
    {
        std::mutex mutex;
        std::vector<float> next;
        std::string start_error;
        int starts = 0;
        int stops = 0;
        bool open = false;
    };
    explicit ScriptedCapture(std::shared_ptr<State> state)
        : state_(std::move(state))
    {}
    void start() override
    {
        std::lock_guard lock(state_->mutex);
        ++state_->starts;
        // Throws before open is set, so a stop() after a failed start returns an empty take
        // instead of the scripted one.
        if (!state_->start_error.empty()) {
            throw std::runtime_error(state_->start_error);
        }
        state_->open = true;
    }
    std::vector<float> stop() override
    {
        std::lock_guard lock(state_->mutex);
        ++state_->stops;
        if (!state_->open) {
            return {};
        }
        state_->open = false;
        // Returns a copy and leaves next in place, so every later take gets the same samples until
        // the test changes them.
        return state_->next;
    }

private:
    std::shared_ptr<State> state_;
};

// A recogniser that returns scripted texts in order; a take can be held back
// until the test releases it.
class ScriptedRecognizer : public engine::SpeechRecognizer
{
public:
    // Registers the call first, then waits while held, then answers. A scripted error wins over
    // the texts and uses none of them up, and it stays set for later calls.
    std::optional<std::string> recognize(const std::vector<float>&, int sample_rate) override
    {
        std::unique_lock lock(mutex_);
        ++active_;
        max_active_ = std::max(max_active_, active_);
        rates_.push_back(sample_rate);
        ++calls_;
        // Wakes wait_calls(), which can therefore return while this take is still held back.
        changed_.notify_all();
        // The wait gives up the mutex, so a second call can enter meanwhile; with two calls held
        // at once, max_active_ becomes 2.
        changed_.wait(lock, [&] { return !hold_; });
        --active_;
        if (!error_.empty()) {
            throw std::runtime_error(error_);
        }
        // Running out of texts gives the same result as a scripted nullopt, so a missing say()
        // looks like a take in which nothing was recognised.
        if (texts_.empty()) {
            return std::nullopt;
        }
        auto text = texts_.front();
        texts_.pop_front();
        return text;
    }
    void say(std::optional<std::string> text)
    {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    void fail(std::string error)
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    // hold(true) must come before the take reaches recognize(); hold(false) lets all the waiting
    // calls go on.
    void hold(bool held)
    {
        {
            std::lock_guard lock(mutex_);
            hold_ = held;
        }
        changed_.notify_all();
    }
    // Counts calls that have begun, not finished, since the fake was built. Returns false if the
    // n-th has not come within 10 seconds.
    bool wait_calls(int n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
    }
    int calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // A result of 1 after several takes shows that they were recognised one at a time.
    int max_active() const
    {
        std::lock_guard lock(mutex_);
        return max_active_;
    }

private:
    mutable std::mutex mutex_;
    // Serves two conditions, the hold and the call count, so it needs notify_all: notify_one could
    // wake only a waiter whose condition has not changed.
    std::condition_variable changed_;
    std::deque<std::optional<std::string>> texts_;
    std::string error_;
    bool hold_ = false;
    int active_ = 0, max_active_ = 0, calls_ = 0;
    std::vector<int> rates_;
};

// What the three model fakes share: flags, call counts, a scripted result.
struct ModelScript
{
    std::mutex mutex;
    bool ready = false;
    bool downloaded = false;
    // Becomes the value of ready at the end of each load, so false also makes a model that was
    // ready stop being so.
    bool load_succeeds = true;
    int loads = 0, unloads = 0, requests = 0;
    std::vector<std::string> inputs;
    std::function<void()> during_request; // runs inside the request (e.g. switch a mode)
    bool hold_loads = false;              // loads wait until release_loads()
    std::condition_variable loads_released;

    // The load is counted before it waits, so a test can see loads go up while the load itself is
    // still held.
    bool do_load()
    {
        std::unique_lock lock(mutex);
        ++loads;
        // The mutex is free during the wait, so ready() can still be asked and reports the state
        // from before this load.
        loads_released.wait(lock, [this] { return !hold_loads; });
        ready = load_succeeds;
        return ready;
    }
    void release_loads()
    {
        {
            std::lock_guard lock(mutex);
            hold_loads = false;
        }
        loads_released.notify_all();
    }

    void reset()
    {
        std::lock_guard lock(mutex);
        ready = downloaded = false;
        load_succeeds = true;
        loads = unloads = requests = 0;
        hold_loads = false;
        inputs.clear();
        during_request = nullptr;
    }
};

// The calls every model fake answers the same way, from its script.
template <class Interface>
class ScriptedModel : public Interface
{
public:
    explicit ScriptedModel(std::shared_ptr<ModelScript> s)
        : s_(std::move(s))
    {}
    bool ready() const override
    {
        std::lock_guard lock(s_->mutex);
        return s_->ready;
    }
    // Overrides the interface's own where it has one (audit and writing models).
    bool is_downloaded() const
    {
        std::lock_guard lock(s_->mutex);
        return s_->downloaded;
    }
    bool load() override { return s_->do_load(); }
    // Counts every call, even for a model that was not loaded, and leaves downloaded as it was:
    // unloading frees the model but keeps its files.
    void unload() override
    {
        std::lock_guard lock(s_->mutex);
        ++s_->unloads;
        s_->ready = false;
    }

protected:
    std::shared_ptr<ModelScript> s_;
};

// The reply is built from the input, "hello" giving "Cleaned: hello", so a test can tell cleaned
// text from plain text. It does not look at ready or change it.
class FakeCleaner : public ScriptedModel<engine::CleanupModel>
{
public:
    using ScriptedModel::ScriptedModel;
    std::string clean(const std::string& text) override
    {
        std::lock_guard lock(s_->mutex);
        ++s_->requests;
        s_->inputs.push_back(text);
        return "Cleaned: " + text;
    }
};

class FakeExtractor : public ScriptedModel<engine::AuditModel>
{
public:
    FakeExtractor(std::shared_ptr<ModelScript> s, std::optional<Sections> result)
        : ScriptedModel(std::move(s))
        , result_(std::move(result))
    {}
    std::optional<Sections> extract(const std::string& text, const std::vector<std::string>&) override
    {
        // The callback is copied under the lock but runs after it is released. It may lead back to
        // ready() or unload(), which lock the same mutex and would deadlock if it were still held.
        std::function<void()> during;
        {
            std::lock_guard lock(s_->mutex);
            ++s_->requests;
            s_->inputs.push_back(text);
            s_->ready = true; // extraction loads the model first when needed
            during = s_->during_request;
        }
        if (during) {
            during();
        }
        // Fixed when the fake is built, so every request gets the same sections, or nullopt to
        // play a failed extraction.
        return result_;
    }

private:
    std::optional<Sections> result_;
};

class FakeWriter : public ScriptedModel<engine::WritingModel>
{
public:
    FakeWriter(std::shared_ptr<ModelScript> s, std::optional<std::string> result)
        : ScriptedModel(std::move(s))
        , result_(std::move(result))
    {}
    std::optional<std::string> write(const std::string& format_key, const std::string& instruction) override
    {
        std::lock_guard lock(s_->mutex);
        ++s_->requests;
        // Joins both arguments into one entry: the key "email" with "thank Ann" is stored as
        // "email|thank Ann".
        s_->inputs.push_back(format_key + "|" + instruction);
        s_->ready = true;
        return result_;
    }

private:
    std::optional<std::string> result_;
};

// Keeps each pasted text in call order. The list has no lock, so a test should read it only when
// no further watch() call can arrive.
class RecordingWatch : public engine::EditWatch
{
public:
    explicit RecordingWatch(std::shared_ptr<std::vector<std::string>> seen)
        : seen_(std::move(seen))
    {}
    void watch(const std::string& pasted_text) override { seen_->push_back(pasted_text); }

private:
    std::shared_ptr<std::vector<std::string>> seen_;
};

// Every signal of an engine, as "name:value" lines in emission order.
class SignalLog
{
public:
    // The connections capture this, so the log must outlive the engine's last signal. Attaching
    // twice to one engine would log every signal twice.
    void attach(engine::DictationEngine& e)
    {
        using E = engine::DictationEngine;
        // A direct connection runs the lambda in the emitting thread, during the emit. That keeps
        // the order of emission and needs no event loop; a queued one would deliver later.
        auto direct = Qt::DirectConnection;
        QObject::connect(
            &e, &E::state_changed, &e, [this](const QString& s) { add("state:" + s.toStdString()); }, direct);
        // Real levels vary from run to run, so every nonzero value becomes the same line and tests
        // can compare exact text.
        QObject::connect(
            &e, &E::level_changed, &e, [this](double v) { add(v == 0.0 ? "level:0" : "level:block"); },
            direct);
        QObject::connect(
            &e, &E::ready_changed, &e, [this](bool r) { add(r ? "ready:true" : "ready:false"); }, direct);
        QObject::connect(
            &e, &E::binding_changed, &e, [this](const QString& b) { add("binding:" + b.toStdString()); },
            direct);
        QObject::connect(
            &e, &E::status, &e, [this](const QString& m) { add("status:" + m.toStdString()); }, direct);
        QObject::connect(
            &e, &E::stats_updated, &e, [this] { add("stats"); }, direct);
        QObject::connect(
            &e, &E::review_requested, &e,
            [this](const QVariantMap& p) {
                // One lock covers both lists, so the n-th "review" line belongs to the n-th entry
                // of reviews(). Calling add() in here would lock the same mutex twice.
                std::lock_guard lock(mutex_);
                reviews_.push_back(p);
                lines_.push_back("review");
            },
            direct);
        QObject::connect(
            &e, &E::audit_mode_changed, &e, [this](bool on) { add(on ? "audit:true" : "audit:false"); },
            direct);
        QObject::connect(
            &e, &E::correction_detected, &e,
            [this](const QString& a, const QString& b) {
                // A change from "Batia" to "Bhatia" is logged as "correction:Batia>Bhatia".
                add("correction:" + a.toStdString() + ">" + b.toStdString());
            },
            direct);
        QObject::connect(
            &e, &E::audit_download, &e, [this](int p) { add("download:" + std::to_string(p)); }, direct);
    }
    void add(std::string line)
    {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    // Waits until `line` has been logged `count` times.
    bool wait_for(const std::string& line, std::size_t count = 1)
    {
        // Counts whole, equal lines since the last clear(), including those logged before this
        // call. With "state:idle" and a count of 2 it returns once the second one is in, or false
        // after 10 seconds.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
        });
    }
    // Returns a copy, so the caller can go through it while the engine goes on emitting.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Only the lines that start with one of the prefixes.
    std::vector<std::string> only(std::initializer_list<std::string_view> prefixes) const
    {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            for (auto p : prefixes) {
                // True only for a match at the very start: "state" keeps "state:idle" but drops
                // "stats" and "status:...".
                if (line.rfind(p, 0) == 0) {
                    out.push_back(line);
                    // A line that matches two of the prefixes is still taken only once.
                    break;
                }
            }
        }
        return out;
    }
    std::vector<QVariantMap> reviews() const
    {
        std::lock_guard lock(mutex_);
        return reviews_;
    }
    // Empties both lists under one lock so that they stay in step. Call it when the engine is
    // quiet, for example after loading, or late signals of the earlier step land in the new log.
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
        reviews_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<QVariantMap> reviews_;
};

} // namespace tolvan::test

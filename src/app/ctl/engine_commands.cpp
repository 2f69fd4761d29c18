// tolvanctl pipeline / dictate: one take through the real dictation engine with
// the user's settings and the models in the cache, on a desktop stand-in that
// only notes what would be inserted. Every signal the engine emits is printed,
// one line each ("<signal> <value>"), then the inserted text as a JSON string.
// Nothing is pasted or typed and nothing is counted in the statistics; a voice
// trigger does switch audit mode, as a dictation would.

#include "app/ctl/command.h"
#include "engine/engine.h"
#include "engine/standard_parts.h"
#include "models/audio_file.h"

#include <QVariant>

#include <iostream>
#include <mutex>
#include <stdexcept>

namespace tolvan::ctl {

namespace {

// Keystrokes and pastes end up here instead of in an application.
class DryRunDesktop : public platform::KeyboardOutput, public platform::Clipboard
{
public:
    platform::Outcome type_text(std::string_view utf8, std::chrono::milliseconds) override
    {
        std::lock_guard lock(mutex_);
        inserted_ += utf8;
        return {};
    }
    platform::Outcome send_paste_chord() override
    {
        std::lock_guard lock(mutex_);
        if (auto text = content_.text()) {
            inserted_ += *text;
        }
        if (notice_) {
            notice_->mark_read();
        }
        return {};
    }
    std::optional<platform::ClipboardContent> read(std::string*) override
    {
        std::lock_guard lock(mutex_);
        return content_;
    }
    platform::Outcome set_text(std::string_view utf8, std::shared_ptr<platform::ReadNotice> notice) override
    {
        std::lock_guard lock(mutex_);
        content_ = platform::ClipboardContent::from_text(std::string(utf8));
        notice_ = std::move(notice);
        ours_ = true;
        return {};
    }
    bool reports_reads() const override { return true; }
    bool still_ours() override
    {
        std::lock_guard lock(mutex_);
        return ours_;
    }
    platform::Outcome restore(const platform::ClipboardContent& content) override
    {
        std::lock_guard lock(mutex_);
        content_ = content;
        ours_ = false;
        return {};
    }
    std::string inserted() const
    {
        std::lock_guard lock(mutex_);
        return inserted_;
    }

private:
    mutable std::mutex mutex_;
    platform::ClipboardContent content_;
    std::shared_ptr<platform::ReadNotice> notice_;
    bool ours_ = false;
    std::string inserted_;
};

nlohmann::ordered_json to_json(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        auto object = nlohmann::ordered_json::object();
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            object[it.key().toStdString()] = to_json(it.value());
        }
        return object;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::Int:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::Bool:
        return value.toBool();
    default:
        return value.toString().toStdString();
    }
}

// Prints every signal of the engine, whichever thread emits it.
void print_signals(engine::DictationEngine& e)
{
    using E = engine::DictationEngine;
    static std::mutex out;
    auto line = [](const std::string& text) {
        std::lock_guard lock(out);
        std::cout << text << "\n" << std::flush;
    };
    auto direct = Qt::DirectConnection;
    QObject::connect(
        &e, &E::state_changed, &e, [line](const QString& s) { line("state_changed " + s.toStdString()); },
        direct);
    QObject::connect(
        &e, &E::ready_changed, &e, [line](bool r) { line(r ? "ready_changed true" : "ready_changed false"); },
        direct);
    QObject::connect(
        &e, &E::binding_changed, &e, [line](const QString& b) { line("binding_changed " + b.toStdString()); },
        direct);
    QObject::connect(
        &e, &E::status, &e, [line](const QString& m) { line("status " + m.toStdString()); }, direct);
    QObject::connect(
        &e, &E::stats_updated, &e, [line] { line("stats_updated"); }, direct);
    QObject::connect(
        &e, &E::review_requested, &e,
        [line](const QVariantMap& p) { line("review_requested " + to_json(QVariant(p)).dump()); }, direct);
    QObject::connect(
        &e, &E::audit_mode_changed, &e,
        [line](bool on) { line(on ? "audit_mode_changed true" : "audit_mode_changed false"); }, direct);
    QObject::connect(
        &e, &E::correction_detected, &e,
        [line](const QString& a, const QString& b) {
            line("correction_detected " + a.toStdString() + " " + b.toStdString());
        },
        direct);
    QObject::connect(
        &e, &E::audit_download, &e, [line](int p) { line("audit_download " + std::to_string(p)); }, direct);
}

// Runs `work` on an engine built from the program's parts on the dry-run
// desktop, then prints what would have been inserted.
int run_take(const std::function<void(engine::DictationEngine&)>& work)
{
    auto desktop = std::make_shared<DryRunDesktop>();
    auto parts = engine::standard_parts(platform::Services{nullptr, desktop, desktop});
    parts.record_dictation = [](const std::string&, double, const std::string&) {};
    // No microphone is used: the take comes from the command line.
    parts.make_recorder = [](int,
                             engine::AudioCapture::LevelCallback) -> std::unique_ptr<engine::AudioCapture> {
        struct NoMicrophone : engine::AudioCapture
        {
            void start() override { throw std::runtime_error("no microphone in this command"); }
            std::vector<float> stop() override { return {}; }
        };
        return std::make_unique<NoMicrophone>();
    };
    config::Settings settings = config::Settings::load();
    engine::DictationEngine e(settings, std::move(parts));
    print_signals(e);
    work(e);
    std::cout << "insert " << nlohmann::ordered_json(desktop->inserted()).dump() << "\n" << std::flush;
    // Loads a take started (a model fetched for next time) finish before exit.
    e.wait_until_quiet();
    return EXIT_OK;
}

} // namespace

void add_engine_commands(Registry& registry)
{
    static const char* const kPipeline = "TEXT [SECONDS]";
    registry.add({"pipeline", kPipeline, [](const Args& args) {
                      if (args.empty() || args.size() > 2) {
                          return usage("pipeline", kPipeline);
                      }
                      double seconds = 0.0;
                      if (args.size() == 2 && (!parse_double(args[1], seconds) || seconds < 0)) {
                          return usage("pipeline", kPipeline);
                      }
                      return run_take([&](engine::DictationEngine& e) {
                          e._load_language_model();
                          e._process_text(args[0], seconds);
                      });
                  }});
    registry.add({"dictate", "FILE", [](const Args& args) {
                      if (args.size() != 1) {
                          return usage("dictate", "FILE");
                      }
                      std::string error;
                      auto samples = models::audio_file::read_16k_mono(args[0], &error);
                      if (!samples) {
                          std::cerr << "tolvanctl: " << error << "\n";
                          return EXIT_FAILED;
                      }
                      bool loaded = false;
                      int status = run_take([&](engine::DictationEngine& e) {
                          e._load_model();
                          loaded = e.ready();
                          if (!loaded) {
                              return;
                          }
                          e._load_language_model();
                          e._process(*samples, static_cast<double>(samples->size()) / engine::SAMPLE_RATE);
                      });
                      return loaded ? status : EXIT_FAILED;
                  }});
}

} // namespace tolvan::ctl

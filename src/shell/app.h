#pragma once
// The application controller: sets up the Qt application and its look, loads
// the settings, builds the running program (the dictation engine, the overlay
// pill, the dashboard, the tray icon and their connections) and ends it when
// the user quits. The program lives in the tray: closing a window never ends it.
//
// Threads: the controller runs entirely on the user-interface thread. Engine
// signals emitted on other threads reach it through the relay, an object on
// the user-interface thread, by queued delivery; the pill's facade is safe
// from any thread and is connected directly.
//
// Ownership: the controller owns the engine, the pill, the dashboard and the
// tray for the life of the process.

#include "engine/engine.h"
#include "shell/config.h"
#include "windows/overlay.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <string_view>

namespace tolvan::app {

inline constexpr std::string_view TRAY_TOOLTIP = "Tolvan - push-to-talk dictation";
inline constexpr std::string_view TOOLTIP_PREFIX = "Tolvan \u2014 ";
inline constexpr std::string_view GETTING_READY_TOOLTIP = "Tolvan \u2014 getting ready\u2026";
inline constexpr std::string_view READY_TITLE = "Tolvan is ready";
inline constexpr int READY_BALLOON_MS = 4000;
inline constexpr int STATUS_BALLOON_MS = 5000;

class HovraApp;

// Carries engine signals from any thread to the controller on the
// user-interface thread.
class _MainThreadRelay : public QObject
{
    Q_OBJECT
public:
    explicit _MainThreadRelay(HovraApp& owner)
        : owner_(owner)
    {}

public slots:
    void show_review_card(const QVariantMap& payload);
    void on_audit_mode(bool enabled);
    void on_status(const QString& message);
    void suggest(const QString& pasted, const QString& corrected);

private:
    HovraApp& owner_;
};

class HovraApp
{
public:
    // What the engine is built from; the program's own parts by default.
    using PartsFactory = std::function<engine::EngineParts()>;

    // Construction as the program starts: the application object (the running
    // one, or a new one from the arguments), the settings, fonts, theme and
    // window icon, then the start sequence.
    HovraApp(int& argc, char** argv, PartsFactory make_parts);
    ~HovraApp();
    HovraApp(const HovraApp&) = delete;
    HovraApp& operator=(const HovraApp&) = delete;

    int run();
    void quit();
    void open_dashboard();
    void run_onboarding();
    void toggle_pause(bool paused);
    void _sign_out();

    // Hooks, on the user-interface thread.
    void _on_engine_status(const QString& message);
    void _on_engine_ready(bool ready);
    void _on_audit_mode_changed(bool enabled);
    void _show_review_card(const QVariantMap& payload);
    void _suggest(const QString& pasted, const QString& corrected);
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);

    std::unique_ptr<QApplication> _own_app;
    QApplication* app = nullptr;
    std::unique_ptr<config::Settings> cfg;
    std::unique_ptr<engine::DictationEngine> engine;
    std::unique_ptr<_MainThreadRelay> _relay;
    std::unique_ptr<overlay::Overlay> overlay;
    std::unique_ptr<QWidget> dashboard;
    QSystemTrayIcon* tray = nullptr;
    std::unique_ptr<QMenu> tray_menu;
    QAction* pause_action = nullptr;
    QAction* audit_action = nullptr;

private:
    void _apply_theme();
    void _start(PartsFactory make_parts);
    void _build_tray();
    QString _current_binding_label() const;
};

} // namespace tolvan::app

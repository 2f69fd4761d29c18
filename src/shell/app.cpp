/*
 * Builds the desktop program around the dictation engine and routes events between the engine, the
 * overlay pill, the tray icon and the dashboard window. The constructor prepares the QApplication,
 * the settings and the look, then _start creates the parts and connects them. State, level and
 * binding changes go straight to the pill, while the other connected signals pass through
 * _MainThreadRelay, so their handlers run on the user-interface thread. Menu actions call back
 * into HovraApp or set the engine's audit mode. run() then stays in the Qt event loop until
 * quit().
 */
#include "shell/app.h"

#include "design/icons.h"
#include "design/theme.h"
#include "design/widgets.h"
#include "platform/services.h"
#include "shell/process_setup.h"
#include "text/binding.h"

#include <QVBoxLayout>

#include <iostream>

namespace tolvan::app {

namespace {

// The length is passed on because a string_view need not end in a null character.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Until the dashboard exists: a small window with the mark and the name.
std::unique_ptr<QWidget> placeholder_dashboard()
{
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle("Tolvan");
    window->setWindowIcon(icons::app_icon());
    // The layout belongs to the window, and widgets added to it become the window's children, so
    // these raw pointers need no delete.
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(12);
    layout->addWidget(new widgets::HovraMark(40), 0, Qt::AlignHCenter);
    layout->addWidget(widgets::text_label("Tolvan", "xl", 600), 0, Qt::AlignHCenter);
    window->resize(360, 220);
    return window;
}

} // namespace

// Qt compares the emitting thread with the one the relay belongs to and queues the call when they
// differ. This and the other slots therefore run on the user-interface thread and can call the
// controller directly.
void _MainThreadRelay::show_review_card(const QVariantMap& payload)
{
    owner_._show_review_card(payload);
}

void _MainThreadRelay::on_audit_mode(bool enabled)
{
    owner_._on_audit_mode_changed(enabled);
}

void _MainThreadRelay::on_status(const QString& message)
{
    owner_._on_engine_status(message);
}

void _MainThreadRelay::suggest(const QString& pasted, const QString& corrected)
{
    owner_._suggest(pasted, corrected);
}

HovraApp::HovraApp(int& argc, char** argv, PartsFactory make_parts)
{
    _set_windows_app_id();
    // An application object that exists already is used but not owned: _own_app stays null, and
    // destroying the controller leaves that object alone.
    app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        // _own_app is declared before the other members and so is destroyed after them, when the
        // widgets that need a QApplication are gone.
        _own_app = std::make_unique<QApplication>(argc, argv);
        app = _own_app.get();
    }
    // Qt could otherwise end the event loop when the user closes the dashboard.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(qs(config::APP_NAME));
    cfg = std::make_unique<config::Settings>(config::load_config());
    // A saved tenant brand is applied here once the brand table exists.
    theme::load_fonts();
    _apply_theme();
    QApplication::setWindowIcon(icons::app_icon());
    // No sign-in gate yet: the start sequence runs at once.
    _start(std::move(make_parts));
}

HovraApp::~HovraApp()
{
    // The engine first: its threads call into the pill until it has stopped.
    engine.reset();
    // The tray icon is a child of app, which would delete it later than tray_menu, and a
    // QSystemTrayIcon does not own its context menu. Deleting it here takes the icon away while
    // the menu still exists.
    delete tray;
    tray = nullptr;
}

void HovraApp::_apply_theme()
{
    theme::apply_to_application(*app);
}

// Reads the setting on each call, so the label follows a hotkey changed while the program runs.
QString HovraApp::_current_binding_label() const
{
    return QString::fromStdString(binding::binding_label(cfg->get("hotkey")));
}

void HovraApp::_start(PartsFactory make_parts)
{
    engine::EngineParts parts;
    // An empty factory is allowed: the engine then gets the platform's desktop services and the
    // default values of the other parts.
    if (make_parts) {
        parts = make_parts();
    } else {
        parts.desktop = platform::create_platform_services();
    }
    engine = std::make_unique<engine::DictationEngine>(*cfg, std::move(parts));
    engine->start();
    // Created on the user-interface thread and so belonging to it, which is what decides where
    // queued signals are delivered.
    _relay = std::make_unique<_MainThreadRelay>(*this);

    overlay = std::make_unique<overlay::Overlay>();
    // The lambdas below keep this bare pointer. It stays valid for them because ~HovraApp destroys
    // the engine before the pill.
    overlay::Overlay* pill = overlay.get();
    // The facade is safe from any thread: these run on the emitting thread.
    QObject::connect(engine.get(), &engine::DictationEngine::state_changed,
                     [pill](const QString& state) { pill->set_state(state); });
    QObject::connect(engine.get(), &engine::DictationEngine::level_changed,
                     [pill](double level) { pill->set_level(level); });
    QObject::connect(engine.get(), &engine::DictationEngine::binding_changed, [pill](const QString& text) {
        pill->set_binding(QString::fromStdString(binding::binding_label(text.toStdString())));
    });
    // Gives the pill its first label from the settings, without waiting for a binding_changed
    // signal.
    overlay->set_binding(_current_binding_label());
    engine::DictationEngine* eng = engine.get();
    overlay->set_menu([this] { open_dashboard(); }, [this] { quit(); },
                      [eng](bool on) { eng->set_audit_mode(on); });
    overlay->set_audit_mode(cfg->on("audit_mode"));

    dashboard = placeholder_dashboard();
    // Comes before the connections below, because the handlers behind them use tray and
    // audit_action without a null check.
    _build_tray();

    _MainThreadRelay* relay = _relay.get();
    // With relay as the context object the lambda runs on the relay's thread, and the connection
    // ends when the relay is destroyed.
    QObject::connect(engine.get(), &engine::DictationEngine::ready_changed, relay,
                     [this](bool ready) { _on_engine_ready(ready); });
    QObject::connect(engine.get(), &engine::DictationEngine::status, relay, &_MainThreadRelay::on_status);
    QObject::connect(engine.get(), &engine::DictationEngine::review_requested, relay,
                     &_MainThreadRelay::show_review_card);
    QObject::connect(engine.get(), &engine::DictationEngine::audit_mode_changed, relay,
                     &_MainThreadRelay::on_audit_mode);
    QObject::connect(engine.get(), &engine::DictationEngine::correction_detected, relay,
                     &_MainThreadRelay::suggest);

    // Both branches start the loading after the connections are in place, so a ready_changed
    // emitted during it reaches the tray.
    if (cfg->on("onboarded")) {
        overlay->show();
        tray->setToolTip(qs(GETTING_READY_TOOLTIP));
        engine->begin_load();
    } else {
        run_onboarding();
    }
}

void HovraApp::_build_tray()
{
    tray = new QSystemTrayIcon(icons::app_icon(), app);
    tray->setToolTip(qs(TRAY_TOOLTIP));
    tray_menu = std::make_unique<QMenu>();
    tray_menu->setStyleSheet(theme::app_stylesheet());

    // tray is the context object of the connections made here, so deleting it also cuts off the
    // lambdas that hold this.
    QObject::connect(tray_menu->addAction("Open Dashboard"), &QAction::triggered, tray,
                     [this] { open_dashboard(); });
    pause_action = tray_menu->addAction("Pause");
    pause_action->setCheckable(true);
    QObject::connect(pause_action, &QAction::toggled, tray, [this](bool paused) { toggle_pause(paused); });
    audit_action = tray_menu->addAction("Audit mode");
    audit_action->setCheckable(true);
    audit_action->setChecked(cfg->on("audit_mode")); // before the connection: building changes nothing
    engine::DictationEngine* eng = engine.get();
    QObject::connect(audit_action, &QAction::toggled, tray, [eng](bool on) { eng->set_audit_mode(on); });
    tray_menu->addSeparator();
    QObject::connect(tray_menu->addAction("Sign out"), &QAction::triggered, tray, [this] { _sign_out(); });
    QObject::connect(tray_menu->addAction("Quit Tolvan"), &QAction::triggered, tray, [this] { quit(); });

    tray->setContextMenu(tray_menu.get());
    QObject::connect(tray, &QSystemTrayIcon::activated, tray,
                     [this](QSystemTrayIcon::ActivationReason reason) { _on_tray_activated(reason); });
    tray->show();
}

// Blocks until the event loop ends and returns its exit code, which is 0 after quit().
int HovraApp::run()
{
    return QApplication::exec();
}

void HovraApp::quit()
{
    QApplication::quit();
}

void HovraApp::open_dashboard()
{
    // show() does nothing for a window that is already visible; the two calls after it bring such
    // a window to the front.
    dashboard->show();
    dashboard->raise();
    dashboard->activateWindow();
}

void HovraApp::run_onboarding()
{
    // Until the onboarding wizard exists: what it ends with, the pill shown,
    // the models loading and the dashboard open.
    overlay->show();
    engine->begin_load();
    open_dashboard();
}

// Called by the action's toggled signal, so the check mark already agrees with paused. The text
// names what the next click will do.
void HovraApp::toggle_pause(bool paused)
{
    engine->set_paused(paused);
    pause_action->setText(paused ? "Resume" : "Pause");
    tray->setIcon(icons::app_icon());
}

void HovraApp::_sign_out()
{
    // The account flows (sign-out wipes the user's files and relaunches) attach here.
    std::cout << "[app] sign-out is not available in this build" << std::endl;
}

void HovraApp::_on_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    // Trigger is a plain click. The other reasons are passed over here, among them Context, for
    // which Qt opens the menu itself.
    if (reason == QSystemTrayIcon::Trigger) {
        open_dashboard();
    }
}

void HovraApp::_on_engine_status(const QString& message)
{
    tray->setToolTip(qs(TOOLTIP_PREFIX) + message);
    const QString lower = message.toLower();
    // Each message reaches the tooltip, but a balloon appears just for those with one of these
    // phrases in any letter case. The lower-case copy serves the test alone, so the balloon shows
    // the message as it came.
    if (lower.contains("audit model") || lower.contains("memory")) {
        tray->showMessage("Tolvan", message, QSystemTrayIcon::Information, STATUS_BALLOON_MS);
    }
}

void HovraApp::_on_engine_ready(bool ready)
{
    if (!ready) {
        tray->setToolTip(qs(GETTING_READY_TOOLTIP));
        return;
    }
    const QString label = _current_binding_label();
    tray->setToolTip(qs(TOOLTIP_PREFIX) + QString("hold %1 to dictate").arg(label));
    tray->showMessage(qs(READY_TITLE), QString("Hold %1 anywhere to start dictating.").arg(label),
                      QSystemTrayIcon::Information, READY_BALLOON_MS);
}

// The mode can be switched from the tray menu and from the pill's menu. This handler brings the
// two back in step whichever one was used.
void HovraApp::_on_audit_mode_changed(bool enabled)
{
    // A changed check state calls the engine back with the mode it already
    // has, which changes nothing there.
    if (audit_action->isChecked() != enabled) {
        audit_action->setChecked(enabled);
    }
    overlay->set_audit_mode(enabled);
}

// A key missing from the payload gives an invalid QVariant, which reads as an empty transcript or
// as 0 seconds.
void HovraApp::_show_review_card(const QVariantMap& payload)
{
    // Until the review card exists the user's own words go in at once, so the
    // dictation is never lost.
    engine->paste_note(payload.value("transcript").toString().toStdString(),
                       payload.value("seconds").toDouble());
}

void HovraApp::_suggest(const QString& /*pasted*/, const QString& /*corrected*/)
{
    // The dictionary-suggestion toast attaches here.
}

} // namespace tolvan::app

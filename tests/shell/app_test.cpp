// The controller on a real desktop (scripts/desktop-session: X server, window
// manager with a tray), with the engine built on the recording desktop fakes
// and a scripted recogniser, so no model and no microphone are needed.
#include "design/theme.h"
#include "engine/engine_fakes.h"
#include "platform/fake/fake_platform.h"
#include "shell/app.h"
#include "shell/data_file.h"
#include "support/temp_folder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace tolvan;

namespace {

// Signals queued from other threads and timers run only while events are processed, so waiting has
// to pump them here. The condition is tested first, so one that already holds returns at once
// without processing anything.
bool wait_for(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class AppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no controller is built
        // without a display.
        ASSERT_NE(std::getenv("DISPLAY"), nullptr)
            << "needs an X server with a tray: run under scripts/desktop-session";
        // Qt picks its platform plugin when the application object is built, so this has to come
        // first.
        qputenv("QT_QPA_PLATFORM", "xcb");
        // One application object for the whole process; the controller uses it.
        static int app_argc = 1;
        // QApplication keeps referring to argc and argv for as long as it lives, hence the
        // statics. The object is built in the first test's SetUp and shared by the later ones.
        static char app_name[] = "tolvan";
        static char* app_argv[] = {app_name, nullptr};
        static QApplication* qapp = new QApplication(app_argc, app_argv);
        (void)qapp;
    }

    // Writes the settings file, then builds the controller on fakes.
    void start(bool onboarded, bool audit = false)
    {
        // Starts from the defaults, so a test depends only on the two settings it passes.
        config::Map map = config::DEFAULTS;
        map["onboarded"] = onboarded;
        map["audit_mode"] = audit;
        ASSERT_TRUE(config::save_config(map));
        recognizer->say("hello");
        controller = std::make_unique<app::HovraApp>(argc, argv, [this] {
            engine::EngineParts p;
            p.desktop = desktop.services();
            // Whatever model is asked for, the engine gets the one scripted recogniser.
            p.load_recognizer = [this](const std::string&) { return recognizer; };
            p.make_recorder = [this](int, engine::AudioCapture::LevelCallback) {
                // The engine owns each recorder it makes, but all share `mic`, through which the
                // test can still count the starts.
                return std::make_unique<test::ScriptedCapture>(mic);
            };
            return p;
        });
    }

    // Ends the controller while the fakes, the data folder and the argv it was given still exist.
    void TearDown() override { controller.reset(); }

    // Separators show as "-", so one list comparison covers the texts, their order and the
    // grouping.
    QStringList menu_texts() const
    {
        QStringList out;
        for (QAction* a : controller->tray_menu->actions()) {
            out << (a->isSeparator() ? QString("-") : a->text());
        }
        return out;
    }

    test::TempDataFolder data;
    platform::fake::FakeDesktop desktop;
    std::shared_ptr<test::ScriptedRecognizer> recognizer = std::make_shared<test::ScriptedRecognizer>();
    std::shared_ptr<test::ScriptedCapture::State> mic = std::make_shared<test::ScriptedCapture::State>();
    int argc = 1;
    char name[7] = "tolvan";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<app::HovraApp> controller;
};

// The texts of the tray balloon on screen (Qt draws its own on an XEmbed tray).
QStringList balloon_texts()
{
    QStringList out;
    // The balloon's class is internal to Qt, so it is recognised by its class name. Hidden
    // balloons and empty labels are left out.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (QString(w->metaObject()->className()) == "QBalloonTip" && w->isVisible()) {
            for (QLabel* label : w->findChildren<QLabel*>()) {
                if (!label->text().isEmpty()) {
                    out << label->text();
                }
            }
        }
    }
    return out;
}

} // namespace

TEST_F(AppTest, ReturningUserGetsThePillTheTrayAndTheReadyTooltip)
{
    start(true);
    app::HovraApp& c = *controller;
    // The program lives on in the tray, so closing its last window must not end it.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(QApplication::font().family(), "Hanken Grotesk");
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    ASSERT_TRUE(wait_for([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    EXPECT_TRUE(c.tray->isVisible());
    EXPECT_EQ(menu_texts(),
              QStringList({"Open Dashboard", "Pause", "Audit mode", "-", "Sign out", "Quit Tolvan"}));
    EXPECT_TRUE(c.pause_action->isCheckable());
    EXPECT_FALSE(c.pause_action->isChecked());
    EXPECT_FALSE(c.audit_action->isChecked());
    EXPECT_EQ(c.tray_menu->styleSheet(), theme::app_stylesheet());
    EXPECT_TRUE(c.overlay->widget()->isVisible());
    EXPECT_FALSE(c.dashboard->isVisible()) << "no window but the pill at launch";
    EXPECT_EQ(c.overlay->widget()->_binding_label, "Right Ctrl");
    EXPECT_EQ(c.tray->toolTip(), QString::fromUtf8("Tolvan — getting ready…")) << "before any status arrives";

    // The tooltip changes only once the engine reports, which needs the event loop, so this waits
    // instead of checking directly.
    ASSERT_TRUE(wait_for([&] {
        return c.tray->toolTip() == QString::fromUtf8("Tolvan — hold Right Ctrl to dictate");
    })) << c.tray->toolTip().toStdString();
    EXPECT_TRUE(wait_for([&] { return c.overlay->widget()->state == "idle"; }));
}

// The same key is pressed while paused and again after resuming, and the number of recorder starts
// tells whether the press got through.
TEST_F(AppTest, PauseRelabelsTheItemAndMakesTheBindingInert)
{
    start(true);
    app::HovraApp& c = *controller;
    ASSERT_TRUE(wait_for([&] { return c.engine->ready(); }));
    c.pause_action->toggle();
    EXPECT_EQ(c.pause_action->text(), "Resume");
    desktop.input->key_down("right ctrl");
    // Lets anything the press may have queued run, so that a count of 0 means more than "not yet".
    QCoreApplication::processEvents();
    desktop.input->key_up("right ctrl");
    EXPECT_EQ(mic->starts, 0) << "paused: no recording";

    c.pause_action->toggle();
    EXPECT_EQ(c.pause_action->text(), "Pause");
    desktop.input->key_down("right ctrl");
    EXPECT_TRUE(wait_for([&] { return c.overlay->widget()->state == "listening"; }))
        << "the pill shows listening while the key is held";
    // Exactly one start: the press made during the pause was not kept for later.
    EXPECT_EQ(mic->starts, 1);
    QCoreApplication::processEvents();
    // Saves a picture of the pill for looking at; the test does not depend on it.
    c.overlay->widget()->grab().save(QDir(ARTEFACT_DIR).filePath("pill-listening-in-program.png"));
    desktop.input->key_up("right ctrl");
}

TEST_F(AppTest, AuditModeStaysInStepBetweenTrayPillAndEngine)
{
    start(true);
    app::HovraApp& c = *controller;
    // From the tray: the engine changes, and its report comes back to the pill.
    c.audit_action->toggle();
    ASSERT_TRUE(wait_for([&] { return c.overlay->widget()->_audit; }));
    EXPECT_TRUE(c.cfg->on("audit_mode"));
    EXPECT_TRUE(c.audit_action->isChecked());

    // From elsewhere (a voice trigger, the pill's menu), on another thread.
    std::thread voice([&] { c.engine->set_audit_mode(false); });
    // The thread has ended before any event is processed, so a report it queued reaches the tray
    // and the pill only in the wait below.
    voice.join();
    ASSERT_TRUE(wait_for([&] { return !c.overlay->widget()->_audit; }));
    EXPECT_FALSE(c.audit_action->isChecked());
    EXPECT_FALSE(c.cfg->on("audit_mode"));
}

TEST_F(AppTest, StatusMessagesReachTheTooltip)
{
    start(true);
    app::HovraApp& c = *controller;
    ASSERT_TRUE(wait_for([&] { return c.engine->ready(); }));
    // Emitted from another thread, as a worker would do it; the tooltip may change only after the
    // event loop has taken the signal over.
    std::thread worker([&] { emit c.engine->status("Model failed to load: no space left"); });
    worker.join();
    ASSERT_TRUE(wait_for([&] {
        return c.tray->toolTip() == QString::fromUtf8("Tolvan — Model failed to load: no space left");
    }));
    EXPECT_FALSE(balloon_texts().contains("Model failed to load: no space left")) << "no balloon for it";
    // This message must also show a balloon, unlike the load failure above, which goes to the
    // tooltip alone.
    emit c.engine->status("Not enough memory for the audit model");
    EXPECT_TRUE(wait_for([] { return balloon_texts().contains("Not enough memory for the audit model"); }));
    emit c.engine->ready_changed(false);
    // No wait here: the signal comes from the test's own thread, and the tooltip must have changed
    // by the time emit returns.
    EXPECT_EQ(c.tray->toolTip(), QString::fromUtf8("Tolvan — getting ready…"));
}

TEST_F(AppTest, FirstRunShowsThePillAndTheTrayClickOpensTheDashboard)
{
    start(false);
    app::HovraApp& c = *controller;
    EXPECT_TRUE(c.overlay->widget()->isVisible());
    // Closed first, so that if it is visible later, the tray click has opened it.
    c.dashboard->close();
    EXPECT_FALSE(c.dashboard->isVisible());
    // Context is the click that asks for the menu and must leave the dashboard closed; Trigger is
    // the plain click that opens it.
    c._on_tray_activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(c.dashboard->isVisible());
    c._on_tray_activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(c.dashboard->isVisible());
}

TEST_F(AppTest, QuitFromTheTrayEndsTheLoopWithStatusZero)
{
    start(true);
    QAction* quit = controller->tray_menu->actions().last();
    ASSERT_EQ(quit->text(), "Quit Tolvan");
    // The timer fires only inside a running event loop, so the item is triggered after run() has
    // entered it. If quitting did not work, run() would not return.
    QTimer::singleShot(200, quit, &QAction::trigger);
    EXPECT_EQ(controller->run(), 0);
}

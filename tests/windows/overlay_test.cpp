// The pill's display state, animation, placement, menu and thread hand-off,
// and its painting per state, rendered off screen.
#include "design/gui_app.h"
#include "design/theme.h"
#include "windows/overlay.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>

using namespace tolvan;
using overlay::_OverlayWidget;
using overlay::Overlay;

namespace {

// Drives the pill through the setters of Overlay and checks what reaches its _OverlayWidget,
// either by reading the widget's fields or by rendering it to an image and comparing pixels with
// theme colours. The fixture builds a new pill for each test and stops its frame timer, so the
// waveform moves when a test calls _tick() itself. Mouse input is made up from events sent
// straight to the widget. The pixel helpers allow for antialiasing, and their probe positions
// repeat the pill's layout, so a change of layout has to be made in both places.
class OverlayTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite. gui_app() comes first because Qt needs its application object
    // before fonts are loaded or a widget is built.
    static void SetUpTestSuite()
    {
        test::gui_app();
        theme::load_fonts();
    }
    void SetUp() override
    {
        pill = std::make_unique<Overlay>();
        w = pill->widget();
        w->_timer->stop(); // frames are stepped by hand
    }

    std::unique_ptr<Overlay> pill;
    // Borrowed from pill and not deleted here; it is fetched again in SetUp, since each test has a
    // new pill.
    _OverlayWidget* w = nullptr;
};

// Gives the top left corner that centres a pill of this width, with 78 px free below its height of
// 46. On an area of 1920 x 1080 at the origin, a width of 240 gives x = 1680 / 2 = 840 and y =
// 1080 - 46 - 78 = 956.
QPoint bottom_center(int width)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    return {area.x() + (area.width() - width) / 2, area.y() + area.height() - 46 - 78};
}

// The local position is worked out from where the widget is now, so it stays right after an
// earlier event has moved the pill. button is the one that caused the event, buttons are those
// held down after it. sendEvent delivers before it returns, so the caller can check the result at
// once.
void send_mouse(
    QWidget* widget, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(widget->mapFromGlobal(global)), QPointF(global), button, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A single jump is enough, because the pill ends up shifted by to - from however many moves lie
// between. A move has no causing button, which is why the left one appears only among those held.
void drag(QWidget* widget, QPoint from, QPoint to)
{
    send_mouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

int colour_distance(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// True when the pixel is closer to the token than to the pill's body colour,
// and near the token itself.
::testing::AssertionResult shows(const QImage& image, int x, int y, const char* token, int tolerance = 40)
{
    const QColor actual = image.pixelColor(x, y);
    const QColor expected = theme::qcolor(token);
    // Only the distance to the token decides. It is summed over three channels, so a tolerance of
    // 40 allows for example 20 + 10 + 10. A caller that must also rule out the body colour checks
    // that separately, as the keycap test does.
    if (colour_distance(actual, expected) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << x << ", " << y << ") is " << actual.name().toStdString()
                                         << ", not " << token << " " << expected.name().toStdString();
}

// How much of a token a thin, antialiased line leaves in the pixels of a small
// box, at most: 0 for the bare body colour, 1 for the token itself.
double share(const QImage& image, QRect box, const char* token)
{
    const QColor body = theme::qcolor("overlay_bg");
    const QColor line = theme::qcolor(token);
    const double dr = line.red() - body.red(), dg = line.green() - body.green(),
                 db = line.blue() - body.blue();
    // The squared distance from body to token, by which the projection below is divided. The token
    // must therefore differ from overlay_bg.
    const double length2 = dr * dr + dg * dg + db * db;
    double best = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const double pr = c.red() - body.red(), pg = c.green() - body.green(),
                         pb = c.blue() - body.blue();
            // Projects the pixel onto the straight line from body to token. With a body of (20,
            // 20, 20) and a token of (220, 20, 20), a pixel of (120, 20, 20) gives 100 * 200 /
            // 40000 = 0.5. The distance from that line, computed next, drops pixels of another hue
            // that would otherwise score.
            const double t = (pr * dr + pg * dg + pb * db) / length2;
            const double off =
                std::sqrt(std::pow(pr - t * dr, 2) + std::pow(pg - t * dg, 2) + std::pow(pb - t * db, 2));
            if (off < 24) {
                best = std::max(best, t);
            }
        }
    }
    return best;
}

QImage paint(_OverlayWidget* widget, const char* artefact)
{
    // grab() renders a widget that is not shown as well, so most tests never call show(). The
    // fixed format keeps the alpha channel that the see-through checks read.
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Kept beside the test for a person to look at.
    image.save(QDir(ARTEFACT_DIR).filePath(QString("pill-%1.png").arg(artefact)));
    return image;
}

// How many pixels of a column range on one row are close to a token.
int count_near(const QImage& image, int y, int x0, int x1, const char* token, int tolerance = 60)
{
    int n = 0;
    // Both ends count, so columns 44 to 142 are 99 pixels.
    for (int x = x0; x <= x1; ++x) {
        n += colour_distance(image.pixelColor(x, y), theme::qcolor(token)) <= tolerance ? 1 : 0;
    }
    return n;
}

bool any_near(const QImage& image, QRect box, const char* token, int tolerance = 60)
{
    for (int y = box.top(); y <= box.bottom(); ++y) {
        if (count_near(image, y, box.left(), box.right(), token, tolerance) > 0) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST_F(OverlayTest, StartsLoadingHiddenAtTheBottomCentreAsAToolWindowWithoutFocus)
{
    EXPECT_EQ(w->W, 240);
    EXPECT_EQ(w->H, 46);
    EXPECT_EQ(w->size(), QSize(240, 46));
    EXPECT_EQ(w->state, "loading");
    EXPECT_EQ(w->_binding_label, "Ctrl");
    EXPECT_FALSE(w->_audit);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->pos(), bottom_center(240));
    EXPECT_EQ(w->parent(), nullptr);
    const Qt::WindowFlags flags = w->windowFlags();
    // The mask is needed because Qt's window types share bits: Qt::Tool contains those of a popup
    // and a dialog, so testing single bits would not tell them apart.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    for (const Qt::WindowType hint :
         {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus}) {
        EXPECT_TRUE(flags.testFlag(hint)) << hint;
    }
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(w->_timer->isSingleShot() == false);
    EXPECT_EQ(w->_timer->interval(), 16);
}

TEST_F(OverlayTest, LevelsAreClampedToTheUnitRange)
{
    // NaN needs its own row because it passes through an ordinary clamp unchanged. The smoothing
    // mixes in the previous sample, so one NaN would then stay in the waveform.
    struct Case
    {
        double level, target;
    } cases[] = {
        {0.42, 0.42}, {1.7, 1.0}, {1.0, 1.0}, {-0.3, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const Case& c : cases) {
        pill->set_level(c.level);
        EXPECT_DOUBLE_EQ(w->_target, c.target) << c.level;
    }
}

TEST_F(OverlayTest, ListeningSmoothsTheTargetIntoAScrollingWaveform)
{
    // Each frame appends 0.4 * the newest sample + 0.6 * the target at index 25. From silence, 0.5
    // gives 0.3, then 1.0 gives 0.12 + 0.6 = 0.72, and a target of 0 leaves 0.288. The 0.9 set
    // between frames leaves no trace.
    pill->set_state("listening");
    pill->set_level(0.5);
    w->_tick();
    EXPECT_DOUBLE_EQ(w->_levels[25], 0.3);
    pill->set_level(1.0);
    w->_tick();
    EXPECT_DOUBLE_EQ(w->_levels[25], 0.4 * 0.3 + 0.6);
    EXPECT_DOUBLE_EQ(w->_levels[24], 0.3) << "older samples move left";
    EXPECT_DOUBLE_EQ(w->_levels[23], 0.0);
    EXPECT_EQ(w->tick, 2);
    // Levels arriving between frames: only the latest counts.
    pill->set_level(0.9);
    pill->set_level(0.0);
    w->_tick();
    EXPECT_DOUBLE_EQ(w->_levels[25], 0.4 * 0.72);
}

TEST_F(OverlayTest, LoadingAndTranscribingBreatheBetweenLimits)
{
    for (const char* state : {"loading", "transcribing"}) {
        pill->set_state(state);
        for (int frame = 0; frame < 40; ++frame) {
            w->_tick();
            for (int i = 0; i < 26; ++i) {
                // The sine is brought into 0 to 1 and scaled by 0.18, which yields the limits 0.18
                // and 0.36 checked below. Neighbouring samples are 0.5 rad apart, so the swell
                // travels along the pill. The counter is read after _tick(), as the samples are
                // computed from its new value.
                const double expected = 0.18 + 0.18 * (std::sin(w->tick * 0.13 + i * 0.5) + 1) / 2;
                ASSERT_DOUBLE_EQ(w->_levels[i], expected) << state << " frame " << frame << " sample " << i;
                ASSERT_GE(w->_levels[i], 0.18);
                ASSERT_LE(w->_levels[i], 0.36);
            }
        }
    }
}

TEST_F(OverlayTest, IdleAndCapturingClearTheWaveformTranscribingKeepsIt)
{
    pill->set_state("listening");
    pill->set_level(0.8);
    for (int i = 0; i < 5; ++i) {
        w->_tick();
    }
    // A copy, so that the comparisons below see the waveform as it was before the state changed.
    const auto recorded = w->_levels;
    pill->set_state("transcribing");
    EXPECT_EQ(w->_levels, recorded) << "kept until the next frame";
    EXPECT_DOUBLE_EQ(w->_target, 0.8);
    w->_tick();
    EXPECT_NE(w->_levels, recorded);

    for (const char* state : {"idle", "capturing"}) {
        // Listening comes first in each round to put a sample and a target in place; without it
        // the second state would pass on the zeros left by the first.
        pill->set_state("listening");
        pill->set_level(0.8);
        w->_tick();
        pill->set_state(state);
        EXPECT_EQ(w->state, state);
        EXPECT_DOUBLE_EQ(w->_target, 0.0);
        for (const double sample : w->_levels) {
            EXPECT_DOUBLE_EQ(sample, 0.0);
        }
        const long long before = w->tick;
        w->_tick();
        EXPECT_EQ(w->tick, before + 1);
        for (const double sample : w->_levels) {
            EXPECT_DOUBLE_EQ(sample, 0.0) << "no animation in " << state;
        }
    }
}

TEST_F(OverlayTest, AuditModeWidensThePillAndKeepsItsPlace)
{
    pill->set_audit_mode(true);
    EXPECT_EQ(w->W, 296);
    EXPECT_EQ(w->size(), QSize(296, 46));
    EXPECT_EQ(w->pos(), bottom_center(296)) << "centred again while not dragged";
    pill->set_audit_mode(false);
    EXPECT_EQ(w->size(), QSize(240, 46));
    EXPECT_EQ(w->pos(), bottom_center(240));

    // Setting the same value again does nothing at all, not even re-placing.
    w->move(50, 60);
    pill->set_audit_mode(false);
    EXPECT_EQ(w->pos(), QPoint(50, 60));

    // Dragged: it widens to the left, keeping its right edge and its top.
    drag(w, QPoint(60, 70), QPoint(160, 270));
    // The press at (60, 70) takes hold of the pill at (50, 60) by the offset (10, 10), so a
    // release at (160, 270) leaves it at (150, 260). From here on the pill counts as placed by the
    // user and is no longer centred.
    EXPECT_TRUE(w->_user_moved);
    EXPECT_EQ(w->pos(), QPoint(150, 260));
    pill->set_audit_mode(true);
    // The right edge stays at 150 + 240 = 390, so the wider pill starts at 390 - 296 = 94.
    EXPECT_EQ(w->pos(), QPoint(150 + 240 - 296, 260));
    pill->set_audit_mode(false);
    EXPECT_EQ(w->pos(), QPoint(150, 260));
}

TEST_F(OverlayTest, OnlyALeftDragMovesThePill)
{
    const QPoint start = w->pos();
    // Neither a plain hover nor a move with the middle button held may shift the pill.
    send_mouse(w, QEvent::MouseMove, start + QPoint(200, 5), Qt::NoButton, Qt::NoButton);
    send_mouse(w, QEvent::MouseMove, start + QPoint(200, 5), Qt::NoButton, Qt::MiddleButton);
    EXPECT_EQ(w->pos(), start);
    EXPECT_FALSE(w->_user_moved);
    drag(w, start + QPoint(10, 10), start + QPoint(-30, -100));
    // _drag holds the point inside the pill that was grabbed. The pill follows the pointer less
    // this offset: (-30, -100) - (10, 10) = (-40, -110).
    EXPECT_EQ(w->_drag, QPoint(10, 10));
    EXPECT_EQ(w->pos(), start + QPoint(-40, -110));
}

TEST_F(OverlayTest, MenuOffersTheGivenActions)
{
    const auto texts = [](QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions()) {
            out << (a->isSeparator() ? QString("-") : a->text());
        }
        return out;
    };
    // The caller owns the menu that _build_menu() returns. With no callbacks set, just the
    // separator is left.
    std::unique_ptr<QMenu> bare(w->_build_menu());
    EXPECT_EQ(texts(bare.get()), QStringList({"-"}));
    EXPECT_EQ(bare->styleSheet(), theme::app_stylesheet());

    int dashboards = 0, quits = 0;
    std::vector<bool> toggles;
    pill->set_menu([&] { ++dashboards; }, [&] { ++quits; }, [&](bool on) { toggles.push_back(on); });
    std::unique_ptr<QMenu> menu(w->_build_menu());
    EXPECT_EQ(texts(menu.get()), QStringList({"Open Dashboard", "Audit mode", "-", "Quit Tolvan"}));
    QAction* audit = menu->actions()[1];
    EXPECT_TRUE(audit->isCheckable());
    EXPECT_FALSE(audit->isChecked());
    menu->actions()[0]->trigger();
    // Triggering a checkable action flips it first, so the callback receives the new value, here
    // true.
    audit->trigger();
    menu->actions()[3]->trigger();
    EXPECT_EQ(dashboards, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(toggles, std::vector<bool>({true}));
    EXPECT_FALSE(w->_audit) << "the pill waits for the engine's report";

    // Built while audit mode shows: checked, and building it calls nothing.
    pill->set_audit_mode(true);
    std::unique_ptr<QMenu> checked(w->_build_menu());
    EXPECT_TRUE(checked->actions()[1]->isChecked());
    // Setting the check mark must not reach the callback, or merely opening the menu would ask for
    // a change of mode.
    EXPECT_EQ(toggles.size(), 1u);
    checked->actions()[1]->trigger();
    EXPECT_EQ(toggles, std::vector<bool>({true, false}));

    // An empty audit callback leaves out its entry while the others stay.
    pill->set_menu([] {}, [] {}, {});
    std::unique_ptr<QMenu> no_audit(w->_build_menu());
    EXPECT_EQ(texts(no_audit.get()), QStringList({"Open Dashboard", "-", "Quit Tolvan"}));
}

TEST_F(OverlayTest, SettersFromAnotherThreadArriveQueuedAndInOrder)
{
    std::vector<Qt::HANDLE> threads;
    // With w as the context object, the slot runs on the thread w lives on. A signal emitted from
    // the engine thread is therefore queued, and the recorded thread ids prove it.
    QObject::connect(pill->bridge(), &overlay::_Bridge::binding_changed, w,
                     [&](const QString&) { threads.push_back(QThread::currentThreadId()); });
    std::thread engine([&] {
        pill->set_state("listening");
        for (int i = 0; i < 200; ++i) {
            pill->set_level(i / 200.0);
            pill->set_binding(QString("F%1").arg(i));
        }
        pill->set_level(0.9);
        pill->set_audit_mode(true);
        pill->set_state("idle"); // clears the target set just before
        pill->set_binding("Right Ctrl");
    });
    // Joining before events are processed means that the calls have all been made while none has
    // been delivered, so the old values must still be there.
    engine.join();
    EXPECT_EQ(w->state, "loading") << "nothing runs on the calling thread";
    EXPECT_EQ(w->_binding_label, "Ctrl");
    QCoreApplication::processEvents();
    EXPECT_EQ(w->state, "idle");
    EXPECT_DOUBLE_EQ(w->_target, 0.0);
    EXPECT_TRUE(w->_audit);
    EXPECT_EQ(w->_binding_label, "Right Ctrl");
    // The 200 labels F0 to F199 plus "Right Ctrl": no call is merged with another or lost.
    ASSERT_EQ(threads.size(), 201u);
    for (const Qt::HANDLE t : threads) {
        EXPECT_EQ(t, QThread::currentThreadId());
    }

    // On the user-interface thread itself the call takes effect at once.
    pill->set_state("listening");
    EXPECT_EQ(w->state, "listening");
}

TEST_F(OverlayTest, TimerRepaintsOnlyWhileAnimated)
{
    // Counts paint events on their way to the widget. Returning false lets them through, so the
    // widget still paints as usual.
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            paints += e->type() == QEvent::Paint ? 1 : 0;
            return false;
        }
    } counter;
    w->installEventFilter(&counter);
    w->_timer->start();
    pill->show();
    const auto run_for = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    };
    pill->set_state("idle");
    run_for(100);
    // The first 100 ms absorb the paints caused by showing the pill and changing its state;
    // counting starts after them.
    counter.paints = 0;
    run_for(300);
    EXPECT_LE(counter.paints, 1) << "idle frames paint nothing";
    pill->set_state("listening");
    run_for(300);
    // At 16 ms a frame, 300 ms has room for about 18 repaints. The low bound leaves slack for a
    // busy machine.
    EXPECT_GE(counter.paints, 5) << "listening frames repaint";
    w->hide();
}

// ---------------------------------------------------------------- painting

TEST_F(OverlayTest, PaintsTheBodyAndItsOutlinePerState)
{
    struct Case
    {
        const char* state;
        const char* outline;
    } cases[] = {{"idle", "line_strong"},
                 {"loading", "line_strong"},
                 {"transcribing", "line_strong"},
                 {"listening", "accent"},
                 {"capturing", "accent"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        pill->set_state(c.state);
        const QImage image = paint(w, c.state);
        EXPECT_EQ(image.size(), QSize(240, 46));
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "see-through outside the pill";
        EXPECT_EQ(image.pixelColor(239, 45).alpha(), 0);
        // On the middle row between the outline and the microphone, where nothing is drawn over
        // the body.
        const QColor body = image.pixelColor(10, 23);
        EXPECT_NEAR(body.alpha(), 235, 2);
        EXPECT_TRUE(shows(image, 10, 23, "overlay_bg", 6));
        // One column at half width and rows 1 to 3, so the thin top line is found whichever row
        // antialiasing favours. The other outline colour is then tested on the same pixels, since
        // a high share of one alone would not exclude a mixture.
        EXPECT_GT(share(image, QRect(120, 1, 1, 3), c.outline), 0.6);
        const char* other = std::string(c.outline) == "accent" ? "line_strong" : "accent";
        EXPECT_LT(share(image, QRect(120, 1, 1, 3), other), 0.3);
    }
}

TEST_F(OverlayTest, PaintsMicWaveformAndKeycapPerState)
{
    // Repeats the widget's layout: the label's width plus 16 px of padding, set 12 px from the
    // right end. Measuring with the same font keeps the probes right whichever font is installed.
    const int keycap_w = QFontMetrics(theme::font("xs", 600, "mono")).horizontalAdvance("Ctrl") + 16;
    const int keycap_left = 240 - keycap_w - 12;
    struct Case
    {
        const char* state;
        const char* mic; // null: no glyph
        bool keycap;
        bool loading_text;
    } cases[] = {
        {"idle", "ink_3", true, false},         {"listening", "accent", true, false},
        {"transcribing", "ink_3", true, false}, {"loading", "ink_3", false, true},
        {"capturing", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        pill->set_state(c.state);
        const QImage image = paint(w, QString("%1-parts").arg(c.state).toUtf8().constData());
        if (c.mic) {
            EXPECT_TRUE(shows(image, 24, 19, c.mic, 30)) << "capsule";
        } else {
            EXPECT_TRUE(shows(image, 24, 19, "overlay_bg", 6));
        }
        // Keycap: filled surface inside, strong line at its right edge.
        EXPECT_EQ(shows(image, 240 - 12 - 4, 16, "surface_2", 4) &&
                      !shows(image, 240 - 12 - 4, 16, "overlay_bg", 4),
                  c.keycap);
        if (c.keycap) {
            EXPECT_GT(share(image, QRect(240 - 13, 23, 3, 1), "line_strong"), 0.45) << "right edge";
            // The box is inset by 4 px on each side so that the keycap's border is not taken for
            // its label.
            EXPECT_TRUE(any_near(image, QRect(keycap_left + 4, 16, keycap_w - 8, 14), "ink", 60)) << "label";
        }
        if (c.loading_text) {
            EXPECT_TRUE(any_near(image, QRect(148, 12, 84, 22), "ink_3", 30));
        }
    }
}

TEST_F(OverlayTest, WaveformIsDottedWhenIdleAndFollowsTheSamplesOtherwise)
{
    pill->set_state("idle");
    const QImage idle = paint(w, "idle-wave");
    const int dots = count_near(idle, 23, 44, 142, "ink_3", 90);
    EXPECT_GT(dots, 15);
    EXPECT_LT(dots, 90) << "a dotted line has gaps";

    // A flat take: one unbroken accent line on the baseline.
    pill->set_state("listening");
    const QImage flat = paint(w, "listening-flat");
    // Silence puts each sample on row 23, so the 99 columns must all be accent. They stop 2 px
    // short of the line's ends at 42 and 144, where antialiasing thins it.
    EXPECT_EQ(count_near(flat, 23, 44, 142, "accent", 60), 99);

    // Full samples: each point swings by sin(tick * 0.12 + i * 0.5) * 12.
    w->_levels.fill(1.0);
    w->tick = 7;
    const QImage loud = paint(w, "listening-loud");
    // 26 points have 25 gaps, so they stand 102 / 25 = 4.08 px apart.
    const double step = (144.0 - 42.0) / 25.0;
    for (int i = 0; i < 26; i += 5) {
        const double x = 42 + i * step;
        const double y = 23 + std::sin(7 * 0.12 + i * 0.5) * 12;
        // For sample 0, y = 23 + sin(0.84) * 12, about 31.9, so the box covers columns 41 to 43
        // and rows 31 to 33. The margin of one pixel takes up rounding and antialiasing.
        EXPECT_GT(share(loud, QRect(int(std::lround(x)) - 1, int(std::lround(y)) - 1, 3, 3), "accent"), 0.8)
            << "sample " << i;
    }
    // A full swing reaches from row 11 to row 35, so row 6 has to stay clear.
    EXPECT_FALSE(shows(loud, 60, 6, "accent", 90)) << "nothing beyond the swing";
}

TEST_F(OverlayTest, AuditChipShowsExceptWhileLoadingOrCapturing)
{
    pill->set_audit_mode(true);
    const int chip_w = QFontMetrics(theme::font("micro", 700, "mono")).horizontalAdvance("AUDIT") + 14;
    // The chip ends 6 px left of the 96 px kept at the right end, at 296 - 96 - 6 = 194.
    const int chip_right = 296 - 96 - 6;
    struct Case
    {
        const char* state;
        bool chip;
    } cases[] = {{"idle", true},
                 {"listening", true},
                 {"transcribing", true},
                 {"loading", false},
                 {"capturing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        pill->set_state(c.state);
        const QImage image = paint(w, QString("audit-%1").arg(c.state).toUtf8().constData());
        EXPECT_EQ(image.width(), 296);
        EXPECT_EQ(shows(image, chip_right - 3, 23, "accent", 30), c.chip) << "chip end";
        if (c.chip) {
            EXPECT_TRUE(any_near(image, QRect(chip_right - chip_w + 6, 17, chip_w - 12, 12), "white", 30))
                << "label";
        }
    }
}

TEST_F(OverlayTest, CapturingShowsOnlyThePrompt)
{
    // Audit mode is on so that the prompt has to be centred in the wider pill, with the chip out
    // of the way.
    pill->set_audit_mode(true);
    pill->set_state("capturing");
    const QImage image = paint(w, "capturing-prompt");
    const int text_w =
        QFontMetrics(theme::font("sm", 600, "sans")).horizontalAdvance("Press any key or mouse button...");
    const int left = (296 - text_w) / 2;
    EXPECT_TRUE(any_near(image, QRect(left, 15, text_w, 16), "ink", 40));
    // The side boxes keep 12 px from the pill's ends and about 4 px from the text, clear of the
    // outline and of soft glyph edges. The wide tolerance of 150 makes these checks stricter, as
    // even a faint trace of ink fails them.
    EXPECT_FALSE(any_near(image, QRect(12, 14, left - 16, 18), "ink", 150)) << "nothing left of the prompt";
    EXPECT_FALSE(any_near(image, QRect(left + text_w + 4, 14, 296 - left - text_w - 16, 18), "ink", 150))
        << "nothing right of the prompt";
}

TEST_F(OverlayTest, LongBindingLabelWidensTheKeycapToTheLeft)
{
    pill->set_state("idle");
    pill->set_binding("Mouse button 5");
    const int keycap_w =
        QFontMetrics(theme::font("xs", 600, "mono")).horizontalAdvance("Mouse button 5") + 16;
    const QImage image = paint(w, "idle-long-binding");
    // The right edge stays 12 px from the pill's end, so the left one lies at 240 - 12 - keycap_w.
    // For a keycap of 110 px that is column 118, and the box covers 117 to 119.
    EXPECT_GT(share(image, QRect(240 - keycap_w - 13, 23, 3, 1), "line_strong"), 0.45) << "left edge";
    EXPECT_GT(share(image, QRect(240 - 13, 23, 3, 1), "line_strong"), 0.45) << "right edge";
    // Probed 7 px further left and on row 16, away from row 23 where the idle dots are drawn.
    EXPECT_LT(share(image, QRect(240 - keycap_w - 20, 16, 3, 1), "line_strong"), 0.2) << "beyond it";
}

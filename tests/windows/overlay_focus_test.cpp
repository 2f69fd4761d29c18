// The pill on a real X server with a window manager (scripts/desktop-session):
// showing it, clicking it and dragging it leave the keyboard focus with the
// window the user is typing into, and typed keys still land there.
#include "design/gui_app.h"
#include "windows/overlay.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace tolvan;

namespace {

void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

bool wait_for(const std::function<bool()>& done, int ms = 3000)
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

// A connection of our own to the X server, as another client would see it.
class XClient
{
public:
    XClient()
        : display_(XOpenDisplay(nullptr))
    {}
    ~XClient()
    {
        if (display_) {
            XCloseDisplay(display_);
        }
    }
    Display* get() const { return display_; }

    Window focus() const
    {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        return window;
    }
    std::vector<unsigned long> property(Window window, const char* name, Atom type) const
    {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 64, False, type,
                               &actual, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            out.assign(values, values + count);
            XFree(data);
        }
        return out;
    }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    void move_pointer(QPoint p)
    {
        XTestFakeMotionEvent(display_, -1, p.x(), p.y(), CurrentTime);
        XSync(display_, False);
    }
    void button(bool down)
    {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void type_key(KeySym sym)
    {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

class OverlayFocus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr)
            << "needs an X server with a window manager: run under scripts/desktop-session";
        test::gui_app(test::Display::real);
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_NE(x.get(), nullptr);

        target = std::make_unique<QWidget>();
        target->setWindowTitle("Dictation target");
        field = new QLineEdit(target.get());
        (new QVBoxLayout(target.get()))->addWidget(field);
        target->setGeometry(100, 100, 400, 120);
        target->show();
        target->activateWindow();
        target->raise();
        field->setFocus();
        ASSERT_TRUE(wait_for([&] { return x.focus() == target->winId() && field->hasFocus(); }))
            << "the target window never got the focus";
    }

    XClient x;
    std::unique_ptr<QWidget> target;
    QLineEdit* field = nullptr;
};

} // namespace

TEST_F(OverlayFocus, PillNeverTakesTheKeyboardFocus)
{
    overlay::Overlay pill;
    pill.set_state("idle");
    const WId id = pill.widget()->winId();

    // What the window manager is told.
    const auto types = x.property(id, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    const auto hints = x.property(id, "WM_HINTS", XA_WM_HINTS);
    ASSERT_GE(hints.size(), 2u);
    EXPECT_TRUE(hints[0] & InputHint);
    EXPECT_EQ(hints[1], 0u) << "the no-input focus model";

    // Shown while another window has the focus.
    pill.show();
    ASSERT_TRUE(wait_for([&] { return pill.widget()->isVisible(); }));
    pump(400);
    EXPECT_EQ(x.focus(), target->winId());
    EXPECT_EQ(QApplication::activeWindow(), target.get());

    // Clicked, then dragged by 60 px, with the real pointer.
    const QPoint centre = pill.widget()->frameGeometry().center();
    x.move_pointer(centre);
    x.button(true);
    x.button(false);
    pump(300);
    EXPECT_EQ(x.focus(), target->winId()) << "a click on the pill";
    const QPoint before = pill.widget()->pos();
    x.move_pointer(centre);
    x.button(true);
    pump(50);
    for (int step = 1; step <= 6; ++step) {
        x.move_pointer(centre + QPoint(-10 * step, -5 * step));
        pump(30);
    }
    x.button(false);
    pump(300);
    EXPECT_TRUE(pill.widget()->_user_moved);
    EXPECT_EQ(pill.widget()->pos(), before + QPoint(-60, -30));
    EXPECT_EQ(x.focus(), target->winId()) << "a drag of the pill";

    // A right-click opens the menu at the pointer, over the pill; closing it
    // leaves the focus where it was.
    int dashboards = 0;
    pill.set_menu([&] { ++dashboards; }, [] {}, [](bool) {});
    const QPoint moved_centre = pill.widget()->frameGeometry().center();
    x.move_pointer(moved_centre);
    // The menu runs modally: it is looked at and closed from within its loop.
    QStringList texts;
    QPoint menu_at;
    const auto look_and_close = [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            menu_at = menu->geometry().topLeft();
            for (QAction* a : menu->actions()) {
                texts << (a->isSeparator() ? QString("-") : a->text());
            }
            menu->actions().first()->trigger();
            menu->close();
        }
    };
    QTimer closer;
    closer.setInterval(100);
    QObject::connect(&closer, &QTimer::timeout, look_and_close);
    closer.start();
    XTestFakeButtonEvent(x.get(), 3, True, CurrentTime);
    XTestFakeButtonEvent(x.get(), 3, False, CurrentTime);
    XSync(x.get(), False);
    ASSERT_TRUE(wait_for([&] { return !texts.isEmpty() && QApplication::activePopupWidget() == nullptr; }))
        << "no menu on a right-click";
    closer.stop();
    EXPECT_EQ(texts, QStringList({"Open Dashboard", "Audit mode", "-", "Quit Tolvan"}));
    EXPECT_LT((menu_at - moved_centre).manhattanLength(), 40);
    EXPECT_EQ(dashboards, 1);
    pump(300);
    EXPECT_EQ(x.focus(), target->winId()) << "after the menu";

    // Keys typed now, with the pointer still over the pill, reach the field.
    pill.set_state("listening");
    x.type_key(XK_o);
    x.type_key(XK_k);
    ASSERT_TRUE(wait_for([&] { return field->text() == "ok"; })) << field->text().toStdString();
    EXPECT_TRUE(field->hasFocus());
}

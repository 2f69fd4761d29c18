#pragma once
// One QApplication per test process. Painting tests render off screen, so they
// give the same pixels with or without an X server; tests of window-system
// behaviour use the real display instead.

#include <QApplication>

#include <cstdlib>

namespace tolvan::test {

enum class Display
{
    offscreen,
    real
};

// Creates the application on first use (later calls return the same one; the
// first call's choice of display wins).
inline QApplication& gui_app(Display display = Display::offscreen)
{
    static QApplication* app = [display] {
        if (display == Display::offscreen) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        } else {
            qputenv("QT_QPA_PLATFORM", "xcb");
        }
        static int argc = 1;
        static char name[] = "tolvan-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

} // namespace tolvan::test

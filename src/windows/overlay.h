#pragma once
// The overlay pill: the small rounded strip that floats above every window
// near the bottom of the primary screen and shows what the engine is doing
// ("loading", "idle", "listening", "transcribing", "capturing"), a waveform
// that follows the voice level, the binding as a keycap and an audit-mode chip.
//
// The window's title names the state it shows ("Tolvan — listening"). Qt
// makes the title the window's accessible name, so a screen reader announces
// each change, and tools outside the process read it from the window.
//
// The pill never takes the keyboard focus: it is a frameless tool window that
// accepts no focus and is shown without activation, so a paste always lands in
// the application the user is dictating into.
//
// Threads: `Overlay`'s setters may be called from any thread. Each one only
// emits a signal of the bridge, which lives on the user-interface thread with
// the widget; Qt queues the call there when it comes from another thread. The
// widget's fields are only ever touched on the user-interface thread.

#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QApplication;

namespace tolvan::overlay {

// Carries the facade's calls to the user-interface thread.
class _Bridge : public QObject
{
    Q_OBJECT
signals:
    void state_changed(const QString& state);
    void level_changed(double level);
    void binding_changed(const QString& label);
    void audit_changed(bool on);
};

// The custom-painted pill. Lives on the user-interface thread.
class _OverlayWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr int WIDTH = 240;
    static constexpr int AUDIT_WIDTH = 296;
    static constexpr int HEIGHT = 46;
    static constexpr int SAMPLES = 26;
    static constexpr int FRAME_MS = 16;
    static constexpr int BOTTOM_GAP = 78;

    _OverlayWidget();

    // Display state; read by tests and the controller, written only here.
    int W = WIDTH;
    const int H = HEIGHT;
    QString state = "loading";
    long long tick = 0;
    std::array<double, SAMPLES> _levels{};
    double _target = 0.0;
    QString _binding_label = "Ctrl";
    bool _audit = false;
    bool _user_moved = false;
    QPoint _drag;
    std::function<void()> _on_open_dashboard;
    std::function<void()> _on_quit;
    std::function<void(bool)> _on_toggle_audit;
    QTimer* _timer = nullptr;

    void set_menu(std::function<void()> on_open_dashboard,
                  std::function<void()> on_quit,
                  std::function<void(bool)> on_toggle_audit);
    // Moves the pill to the bottom centre of the primary screen's free area.
    void place_bottom_center();
    // One animation frame.
    void _tick();
    // The right-click menu, built afresh; the caller owns it.
    QMenu* _build_menu();

public slots:
    void set_state(const QString& new_state);
    void set_level(double level);
    void set_binding(const QString& label);
    void set_audit_mode(bool on);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _paint_mic(QPainter& p, const QColor& colour) const;
    void _paint_waveform(QPainter& p, bool dotted) const;
    void _paint_audit_chip(QPainter& p) const;
    void _paint_keycap(QPainter& p) const;
};

// The facade the controller owns. Construct, show and set_menu on the
// user-interface thread; the four setters from any thread.
class Overlay
{
public:
    // Uses the running application, or creates one when there is none yet.
    Overlay();
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    void show();
    void set_state(const QString& state);
    void set_level(double level);
    void set_binding(const QString& label);
    void set_audit_mode(bool on);
    void set_menu(std::function<void()> on_open_dashboard,
                  std::function<void()> on_quit,
                  std::function<void(bool)> on_toggle_audit = {});

    _OverlayWidget* widget() const { return _widget.get(); }
    _Bridge* bridge() const { return _bridge.get(); }

private:
    std::unique_ptr<QApplication> _own_app;
    QApplication* _app = nullptr;
    std::unique_ptr<_OverlayWidget> _widget;
    std::unique_ptr<_Bridge> _bridge;
};

} // namespace tolvan::overlay

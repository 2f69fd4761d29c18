/*
 * Shows a small floating pill that reports the program's state and offers a menu. Overlay is the
 * outer handle: its setters emit bridge signals connected to the widget's slots, so an update sent
 * from another thread is queued to the widget's own, while show and set_menu call the widget
 * directly and belong on that thread. The widget keeps the state, level, label and audit flag; a
 * timer advances the animation and requests repaints, and paintEvent draws from those fields. Menu
 * callbacks must be set before the menu is opened for their entries to appear.
 */
#include "windows/overlay.h"

#include "design/theme.h"
#include "windows/overlay_native.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tolvan::overlay {

using theme::qcolor;

namespace {

// Geometry of the pill's contents, in pixels from the window's top-left.
constexpr double MID_Y = _OverlayWidget::HEIGHT / 2.0;
constexpr double WAVE_X0 = 42;
// The wave stops this far from the right edge, which leaves room for the keycap, or in audit mode
// for the chip as well.
constexpr int WAVE_RIGHT_GAP = 96;
constexpr int WAVE_RIGHT_GAP_AUDIT = 152;
constexpr double WAVE_SWING = 12;
constexpr int BODY_ALPHA = 235;
constexpr int GLOW_ALPHA = 90;

const QString CAPTURE_PROMPT = QStringLiteral("Press any key or mouse button...");
const QString LOADING_TEXT = QStringLiteral("Loading...");
const QString AUDIT_TEXT = QStringLiteral("AUDIT");

// The window title, which is also the pill's accessible name: the state it shows.
QString title_for(const QString& state)
{
    return QStringLiteral("Tolvan \u2014 ") + state;
}

bool animated(const QString& state)
{
    return state == "listening" || state == "transcribing" || state == "loading";
}

} // namespace

_OverlayWidget::_OverlayWidget()
    : QWidget(nullptr)
{
    // Tool keeps the pill out of the taskbar; together with the attributes and focus policy below,
    // the flags leave keyboard focus with the program the user is working in.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(W, H);
    setWindowTitle(title_for(state));
    _keep_from_focus(*this);

    // Owned by the widget through its parent. It runs in resting states too, where _tick only
    // counts.
    _timer = new QTimer(this);
    _timer->setInterval(FRAME_MS);
    connect(_timer, &QTimer::timeout, this, &_OverlayWidget::_tick);
    _timer->start();
}

void _OverlayWidget::set_state(const QString& new_state)
{
    state = new_state;
    setWindowTitle(title_for(state));
    // A resting state clears the history, so the next listening phase starts from a flat line.
    if (!animated(state)) {
        _target = 0.0;
        _levels.fill(0.0);
    }
    update();
}

// Only stores the target; _tick blends it in at the next frame while listening. The NaN test is
// needed because clamp would let NaN through.
void _OverlayWidget::set_level(double level)
{
    // NaN counts as silence.
    _target = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
}

void _OverlayWidget::set_binding(const QString& label)
{
    _binding_label = label;
    update();
}

void _OverlayWidget::set_audit_mode(bool on)
{
    if (on == _audit) {
        return;
    }
    _audit = on;
    const int width = on ? AUDIT_WIDTH : WIDTH;
    if (_user_moved) {
        // The right edge is taken before W changes and stays fixed: at x = 500, growing from 200
        // to 260 pixels would move the pill to x = 440.
        const int right = x() + W;
        const int top = y();
        W = width;
        setFixedSize(W, H);
        move(right - W, top);
    } else {
        W = width;
        setFixedSize(W, H);
        place_bottom_center();
    }
    update();
}

void _OverlayWidget::set_menu(std::function<void()> on_open_dashboard,
                              std::function<void()> on_quit,
                              std::function<void(bool)> on_toggle_audit)
{
    _on_open_dashboard = std::move(on_open_dashboard);
    _on_quit = std::move(on_quit);
    _on_toggle_audit = std::move(on_toggle_audit);
}

void _OverlayWidget::place_bottom_center()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const int dx = area.width() - W;
    // Rounded down, also for a screen narrower than the pill.
    const int half = dx >= 0 ? dx / 2 : -((-dx + 1) / 2);
    // For dx = -5 half is -3, where plain division would give -2.
    move(area.x() + half, area.y() + area.height() - H - BOTTOM_GAP);
}

void _OverlayWidget::_tick()
{
    ++tick;
    if (state == "listening") {
        // Read before the rotation, which moves the newest sample away from the back. With a
        // steady target of 1 the samples climb 0.6, 0.84, 0.936.
        const double sample = 0.4 * _levels.back() + 0.6 * _target;
        std::rotate(_levels.begin(), _levels.begin() + 1, _levels.end());
        _levels.back() = sample;
        update();
    } else if (state == "loading" || state == "transcribing") {
        // No sound is measured here; a travelling sine keeps the levels between 0.18 and 0.36.
        for (int i = 0; i < SAMPLES; ++i) {
            _levels[static_cast<std::size_t>(i)] =
                0.18 + 0.18 * (std::sin(static_cast<double>(tick) * 0.13 + i * 0.5) + 1.0) / 2.0;
        }
        update();
    }
}

// The menu has no parent, so the caller owns it. Entries hold copies of the callbacks, and a
// callback that is unset gets no entry.
QMenu* _OverlayWidget::_build_menu()
{
    auto* menu = new QMenu;
    menu->setStyleSheet(theme::app_stylesheet());
    if (_on_open_dashboard) {
        QObject::connect(menu->addAction("Open Dashboard"), &QAction::triggered, menu,
                         [callback = _on_open_dashboard] { callback(); });
    }
    if (_on_toggle_audit) {
        QAction* audit = menu->addAction("Audit mode");
        audit->setCheckable(true);
        // Set before the connection, or showing the current mode would already call back as a
        // toggle.
        audit->setChecked(_audit);
        QObject::connect(audit, &QAction::toggled, menu,
                         [callback = _on_toggle_audit](bool on) { callback(on); });
    }
    menu->addSeparator();
    if (_on_quit) {
        QObject::connect(menu->addAction("Quit Tolvan"), &QAction::triggered, menu,
                         [callback = _on_quit] { callback(); });
    }
    return menu;
}

void _OverlayWidget::mousePressEvent(QMouseEvent* event)
{
    const QPoint global = event->globalPosition().toPoint();
    if (event->button() == Qt::LeftButton) {
        _drag = global - frameGeometry().topLeft();
    } else if (event->button() == Qt::RightButton) {
        // exec blocks until the menu closes, then the pointer deletes it; timers and queued
        // updates keep running meanwhile.
        std::unique_ptr<QMenu> menu(_build_menu());
        menu->exec(global);
    }
}

void _OverlayWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) {
        // From now on set_audit_mode keeps the place the user chose.
        _user_moved = true;
        move(event->globalPosition().toPoint() - _drag);
    }
}

void _OverlayWidget::_paint_mic(QPainter& p, const QColor& colour) const
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(21, 15, 6, 11), 3, 3);
    p.setPen(QPen(colour, 1.4));
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counterclockwise from three o'clock: 200 to 340
    // degrees is the cup under the microphone.
    p.drawArc(QRectF(18, 17, 12, 13), 200 * 16, 140 * 16);
    p.drawLine(QPointF(24, 29), QPointF(24, 32));
}

void _OverlayWidget::_paint_waveform(QPainter& p, bool dotted) const
{
    const double x1 = W - (_audit ? WAVE_RIGHT_GAP_AUDIT : WAVE_RIGHT_GAP);
    p.setBrush(Qt::NoBrush);
    if (dotted) {
        QPen pen(qcolor("ink_3"), 1.6, Qt::DotLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(QPointF(WAVE_X0, MID_Y), QPointF(x1, MID_Y));
        return;
    }
    // One gap fewer than samples, so the last point lands on x1.
    const double step = (x1 - WAVE_X0) / (SAMPLES - 1);
    QPainterPath path;
    for (int i = 0; i < SAMPLES; ++i) {
        // The level sets the height, at most 12 pixels for a level of 1, and tick moves the phase.
        const double swing = std::sin(static_cast<double>(tick) * 0.12 + i * 0.5) *
                             (_levels[static_cast<std::size_t>(i)] * WAVE_SWING);
        const QPointF point(WAVE_X0 + i * step, MID_Y + swing);
        if (i == 0) {
            path.moveTo(point);
        } else {
            path.lineTo(point);
        }
    }
    // The wide translucent stroke goes first, so the thin line lies on top of its glow.
    p.setPen(QPen(qcolor("accent", GLOW_ALPHA), 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    p.setPen(QPen(qcolor("accent"), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
}

void _OverlayWidget::_paint_audit_chip(QPainter& p) const
{
    const QFont f = theme::font("micro", 700, "mono");
    const int w = QFontMetrics(f).horizontalAdvance(AUDIT_TEXT) + 14;
    const QRectF chip(W - WAVE_RIGHT_GAP - w - 6, MID_Y - 9, w, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(qcolor("accent"));
    p.drawRoundedRect(chip, 9, 9);
    p.setFont(f);
    p.setPen(qcolor("white"));
    p.drawText(chip, Qt::AlignCenter, AUDIT_TEXT);
}

void _OverlayWidget::_paint_keycap(QPainter& p) const
{
    const QFont f = theme::font("xs", 600, "mono");
    const int w = QFontMetrics(f).horizontalAdvance(_binding_label) + 16;
    // Anchored 12 pixels from the right edge, so a longer label grows to the left.
    const QRectF cap(W - w - 12, MID_Y - 10, w, 20);
    p.setPen(QPen(qcolor("line_strong"), 1));
    p.setBrush(qcolor("surface_2"));
    p.drawRoundedRect(cap, 5, 5);
    p.setFont(f);
    p.setPen(qcolor("ink"));
    p.drawText(cap, Qt::AlignCenter, _binding_label);
}

void _OverlayWidget::paintEvent(QPaintEvent* /*event*/)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QPainterPath body;
    // Inset by 2 pixels so the outline, centred on the path, is not cut off at the window edge.
    body.addRoundedRect(QRectF(2, 2, W - 4, H - 4), H / 2.0, H / 2.0);
    p.fillPath(body, qcolor("overlay_bg", BODY_ALPHA));
    const bool strong = state == "listening" || state == "capturing";
    p.strokePath(body, QPen(qcolor(strong ? "accent" : "line_strong"), strong ? 1.5 : 1.0));

    if (state == "capturing") {
        p.setFont(theme::font("sm", 600, "sans"));
        p.setPen(qcolor("ink"));
        p.drawText(rect(), Qt::AlignCenter, CAPTURE_PROMPT);
        return;
    }

    _paint_mic(p, qcolor(state == "listening" ? "accent" : "ink_3"));
    // "idle", and any state the pill does not know, rest on the dotted line.
    _paint_waveform(p, !animated(state));
    if (state == "loading") {
        p.setFont(theme::font("xs", 500, "sans"));
        p.setPen(qcolor("ink_3"));
        // Takes the place of the keycap, hence the return before chip and keycap.
        p.drawText(QRectF(W - 92, 0, 84, H), Qt::AlignRight | Qt::AlignVCenter, LOADING_TEXT);
        return;
    }
    if (_audit) {
        _paint_audit_chip(p);
    }
    _paint_keycap(p);
}

Overlay::Overlay()
{
    // An application must exist before the first widget; an existing one is reused and not owned.
    _app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (_app == nullptr) {
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char name[] = "tolvan";
        static char* argv[] = {name, nullptr};
        _own_app = std::make_unique<QApplication>(argc, argv);
        _app = _own_app.get();
    }
    _widget = std::make_unique<_OverlayWidget>();
    _bridge = std::make_unique<_Bridge>();
    QObject::connect(_bridge.get(), &_Bridge::state_changed, _widget.get(), &_OverlayWidget::set_state);
    QObject::connect(_bridge.get(), &_Bridge::level_changed, _widget.get(), &_OverlayWidget::set_level);
    QObject::connect(_bridge.get(), &_Bridge::binding_changed, _widget.get(), &_OverlayWidget::set_binding);
    QObject::connect(_bridge.get(), &_Bridge::audit_changed, _widget.get(), &_OverlayWidget::set_audit_mode);
    _widget->place_bottom_center();
}

Overlay::~Overlay() = default;

void Overlay::show()
{
    _widget->show();
}

void Overlay::set_state(const QString& state)
{
    emit _bridge->state_changed(state);
}

void Overlay::set_level(double level)
{
    emit _bridge->level_changed(level);
}

void Overlay::set_binding(const QString& label)
{
    emit _bridge->binding_changed(label);
}

void Overlay::set_audit_mode(bool on)
{
    emit _bridge->audit_changed(on);
}

void Overlay::set_menu(std::function<void()> on_open_dashboard,
                       std::function<void()> on_quit,
                       std::function<void(bool)> on_toggle_audit)
{
    _widget->set_menu(std::move(on_open_dashboard), std::move(on_quit), std::move(on_toggle_audit));
}

} // namespace tolvan::overlay

/*
 * Builds styled widgets for dialogs, reading colours and fonts from the theme tokens. The factory
 * functions bake those values into each widget's own stylesheet, which wins over the application's
 * sheet, so a later token change does not restyle them. Their results have no parent: the caller
 * must put them in a layout or otherwise own them. Switch paints itself and looks its colours up
 * at each repaint, while Segmented keeps a row of checkable buttons in step through _select().
 */
#include "design/widgets.h"

#include "design/icons.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>

namespace tolvan::widgets {

using theme::COLORS;

namespace {

// Looks up tokens only; an unknown one gives an empty string, which leaves the style declaration
// without a value.
QString c(const char* token)
{
    return COLORS.value(token);
}

// The width is the text plus the padding, but not below the minimum: text 9 px wide gives 27 and
// so becomes 30, while 40 px gives 58.
constexpr int KEYCAP_MIN_WIDTH = 30;
constexpr int KEYCAP_PADDING = 18;
constexpr int KEYCAP_HEIGHT = 28;
constexpr double SECTION_LETTER_SPACING = 1.6;

} // namespace

HovraMark::HovraMark(int size, QWidget* parent)
    : QLabel(parent)
{
    // The mark is a finished image in the accent colours of this moment. The label is then fixed
    // to the same logical size, so a layout cannot stretch it.
    setPixmap(icons::flow_mark(size));
    setFixedSize(size, size);
    setStyleSheet("background: transparent;");
}

QLabel* keycap(const QString& text)
{
    auto* label = new QLabel(text);
    const QFont f = theme::font("sm", 500, "mono");
    label->setFont(f);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("QLabel { background: %1; color: %2; border: 1px solid %3; "
                                 "border-bottom: 2px solid %3; border-radius: 6px; padding: 0; }")
                             .arg(c("surface_2"), c("ink"), c("line_strong")));
    // Measured with the same font the label uses. The style sets padding to 0, so the room around
    // the text comes from this sum alone.
    const int width = std::max(KEYCAP_MIN_WIDTH, QFontMetrics(f).horizontalAdvance(text) + KEYCAP_PADDING);
    label->setFixedSize(width, KEYCAP_HEIGHT);
    return label;
}

QWidget* keycaps_row(const QStringList& labels)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    for (const QString& text : labels) {
        // The layout makes the row the parent of each keycap, so deleting the row deletes them as
        // well.
        layout->addWidget(keycap(text));
    }
    return row;
}

QFrame* card()
{
    auto* frame = new QFrame;
    // The name ties the style to this frame. Frames placed inside it do not match "QFrame#card"
    // and stay unstyled by it.
    frame->setObjectName("card");
    // The radius of 14 px here replaces the 16 px that the application's sheet gives to the same
    // name.
    frame->setStyleSheet(QString("QFrame#card { background: %1; border: 1px solid %2; border-radius: 14px; }")
                             .arg(c("surface"), c("line")));
    return frame;
}

QLabel* section_label(const QString& text)
{
    auto* label = new QLabel(text.toUpper());
    QFont f = theme::font("xs", 600, "mono");
    // Absolute spacing adds 1.6 px after each letter whatever the font size.
    f.setLetterSpacing(QFont::AbsoluteSpacing, SECTION_LETTER_SPACING);
    label->setFont(f);
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(c("ink_3")));
    return label;
}

QLabel* text_label(const QString& text,
                   const theme::FontSize& size,
                   int weight,
                   const QString& kind,
                   const QString& color,
                   bool italic,
                   bool wrap)
{
    auto* label = new QLabel(text);
    label->setFont(theme::font(size, weight, kind, italic));
    // The colour must be a token: unlike theme::qcolor(), this lookup does not fall back to
    // reading the text as a colour.
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(COLORS.value(color)));
    label->setWordWrap(wrap);
    return label;
}

QString primary_text(const QString& text, bool arrow)
{
    return arrow ? text + QString::fromUtf8("   \u2192") : text;
}

QPushButton* primary_button(const QString& text, bool arrow, bool large)
{
    auto* button = new QPushButton(primary_text(text, arrow));
    // Both the sheet below and the application's rules select on this name, so changing it drops
    // the accent look.
    button->setObjectName("primary");
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(large ? 44 : 38);
    button->setStyleSheet(QString("QPushButton#primary { background: %1; color: #fff; border: 1px solid %2; "
                                  "border-radius: 9px; padding: 0 20px; font-weight: 650; }"
                                  "QPushButton#primary:hover { background: %3; }")
                              .arg(c("accent"), c("accent_deep"), c("accent_bright")));
    return button;
}

QPushButton* ghost_button(const QString& text, bool arrow_left)
{
    auto* button = new QPushButton(text);
    button->setObjectName("ghost");
    button->setCursor(Qt::PointingHandCursor);
    if (arrow_left) {
        // The arrow is an image drawn once in "ink_2", so it keeps that colour when hovering turns
        // the text to "ink".
        button->setIcon(icons::icon("arrowL", 15, "ink_2"));
        button->setIconSize(QSize(15, 15));
    }
    button->setStyleSheet(
        QString("QPushButton#ghost { background: transparent; color: %1; border: 1px solid %2; "
                "border-radius: 9px; padding: 8px 14px; font-weight: 600; }"
                "QPushButton#ghost:hover { background: %3; color: %4; }")
            .arg(c("ink_2"), c("line"), c("surface_2"), c("ink")));
    return button;
}

Switch::Switch(bool on, QWidget* parent)
    : QWidget(parent)
    , _on(on)
{
    // Must stay in step with the fixed coordinates in paintEvent(): the track ends at x 43 and y
    // 25.
    setFixedSize(46, 28);
    setCursor(Qt::PointingHandCursor);
}

void Switch::setChecked(bool v)
{
    _on = v;
    update();
}

void Switch::mousePressEvent(QMouseEvent* /*event*/)
{
    // The state changes before the signal goes out, so a slot that calls isChecked() already sees
    // the new value.
    _on = !_on;
    update();
    emit toggled(_on);
}

void Switch::paintEvent(QPaintEvent* /*event*/)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The corner radius of 11 used below is half the height of 22, which makes the ends full half
    // circles.
    const QRectF track(1, 3, 42, 22);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::qcolor(_on ? "accent" : "surface_3"));
    p.drawRoundedRect(track, 11, 11);
    if (!_on) {
        p.setPen(QPen(theme::qcolor("line"), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track, 11, 11);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(theme::qcolor(_on ? "white" : "ink_3"));
    // The knob travels 18 px, from x 4 to x 22. It spans y 6 to 22 inside a track from 3 to 25,
    // leaving 3 px above and below.
    p.drawEllipse(QRectF(_on ? 22 : 4, 6, 16, 16));
}

Segmented::Segmented(const std::vector<Option>& options, const QString& current, QWidget* parent)
    : QWidget(parent)
{
    // A plain QWidget subclass does not paint a stylesheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    // Having no selector, this rule also reaches the child buttons; segment_style clears the
    // background and border for them again.
    setStyleSheet(
        QString("background: %1; border: 1px solid %2; border-radius: 9px;").arg(c("surface_2"), c("line")));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(2);
    const QString segment_style =
        QString("QPushButton { background: transparent; color: %1; border: none; border-radius: 6px; "
                "padding: 6px 16px; font-weight: 600; }"
                "QPushButton:checked { background: %2; color: %3; }")
            .arg(c("ink_3"), c("surface"), c("ink"));
    for (const auto& [key, label] : options) {
        auto* button = new QPushButton(label, this);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(segment_style);
        layout->addWidget(button);
        _buttons.emplace_back(key, button);
        // A checkable button flips itself before clicked arrives, so clicking the selected segment
        // would clear it. _select() checks it again, and because setChecked() does not emit
        // clicked, this cannot loop.
        connect(button, &QPushButton::clicked, this, [this, key = key] {
            _select(key);
            emit changed(key);
        });
    }
    // A key that matches no option leaves every segment unchecked, and current() then returns the
    // empty text. Only an empty key selects the first option.
    if (!current.isEmpty()) {
        _select(current);
    } else if (!options.empty()) {
        _select(options.front().first);
    }
}

void Segmented::_select(const QString& key)
{
    // Exclusivity rests on this loop alone, as the buttons are in no button group. Keys must be
    // distinct, or all segments sharing one would be checked together.
    for (const auto& [k, button] : _buttons) {
        button->setChecked(k == key);
    }
}

QPushButton* Segmented::button(const QString& key) const
{
    for (const auto& [k, button] : _buttons) {
        if (k == key) {
            return button;
        }
    }
    return nullptr;
}

QString Segmented::current() const
{
    for (const auto& [k, button] : _buttons) {
        if (button->isChecked()) {
            return k;
        }
    }
    return QString();
}

} // namespace tolvan::widgets

#pragma once
// Ready-styled building blocks for the dialogs: the app mark, keycaps, a card
// frame, labels, primary and ghost buttons, a toggle switch and a segmented
// control. Each carries its own style, taken from the design tokens when it is
// built.
//
// Thread use: user-interface thread only.

#include "design/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <utility>
#include <vector>

namespace tolvan::widgets {

// The five-bar flow mark as a fixed-size, transparent label.
class HovraMark : public QLabel
{
    Q_OBJECT
public:
    explicit HovraMark(int size = 22, QWidget* parent = nullptr);
};

// A key drawn as a keycap: mono text on a raised surface, at least 30 px wide.
QLabel* keycap(const QString& text);
// One keycap per label, left to right, 5 px apart.
QWidget* keycaps_row(const QStringList& labels);
// A frame named "card" with the card style; callers give it a layout.
QFrame* card();
// A small upper-case mono heading.
QLabel* section_label(const QString& text);
// A label in a font from tokens; `color` is a colour token.
QLabel* text_label(const QString& text,
                   const theme::FontSize& size = "base",
                   int weight = 400,
                   const QString& kind = "sans",
                   const QString& color = "ink",
                   bool italic = false,
                   bool wrap = false);
// The main action of a dialog, named "primary".
QPushButton* primary_button(const QString& text, bool arrow = true, bool large = false);
// A primary button's label: the text, with "   →" after it when `arrow`.
QString primary_text(const QString& text, bool arrow = true);
// A quiet secondary action, named "ghost"; optionally with a left arrow icon.
QPushButton* ghost_button(const QString& text, bool arrow_left = false);

// A two-state toggle painted in the accent colours. A press with any mouse
// button flips it and emits toggled; setChecked never emits.
class Switch : public QWidget
{
    Q_OBJECT
public:
    explicit Switch(bool on = false, QWidget* parent = nullptr);

    bool isChecked() const { return _on; }
    void setChecked(bool v);

signals:
    void toggled(bool on);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool _on;
};

// A row of mutually exclusive segments. Clicking a segment selects it and
// emits changed with its key (also when it was already selected).
class Segmented : public QWidget
{
    Q_OBJECT
public:
    using Option = std::pair<QString, QString>; // key, label

    explicit Segmented(const std::vector<Option>& options,
                       const QString& current = QString(),
                       QWidget* parent = nullptr);

    // The segment button of a key, or null.
    QPushButton* button(const QString& key) const;
    // The checked segment's key, or the empty text when none is checked.
    QString current() const;

signals:
    void changed(const QString& key);

private:
    void _select(const QString& key);

    std::vector<std::pair<QString, QPushButton*>> _buttons;
};

} // namespace tolvan::widgets

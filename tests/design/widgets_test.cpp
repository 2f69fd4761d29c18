/*
 * Builds each widget of the kit, checks its plain properties and then draws it into an image to
 * compare single pixels with the colour tokens. Two helpers carry the drawn checks: one sizes and
 * grabs a widget without showing it, the other compares a pixel with a token and allows a small
 * difference. Sample points are picked inside a fill, on a border or in a knob, clear of text and
 * rounded corners. The application and the fonts must be in place first, since text widths and
 * font families are part of what is checked. Widgets from the factory functions come without a
 * parent, so each test owns them through a unique_ptr.
 */
#include "design/gui_app.h"
#include "design/theme.h"
#include "design/widgets.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

using namespace tolvan;
using namespace tolvan::widgets;

namespace {

class Widgets : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        test::gui_app();
        theme::load_fonts();
    }
};

QImage render(QWidget& widget)
{
    // Polishing applies the stylesheet and final font, which the size hint depends on, so it has
    // to come before the resize.
    widget.ensurePolished();
    // WA_Resized is set once a widget has been given a size, so a test's own resize() is kept. A
    // widget nobody sized would otherwise be drawn at Qt's default size instead of its hint.
    if (widget.size().isEmpty() || !widget.testAttribute(Qt::WA_Resized)) {
        widget.resize(widget.sizeHint());
    }
    return widget.grab().toImage();
}

::testing::AssertionResult near(const QColor& actual, const char* token, int tolerance = 8)
{
    const QColor expected = theme::qcolor(token);
    // The distance is the sum of the three channel differences; alpha is ignored. For #14B8A6, a
    // pixel of #16B9A3 is 2 + 1 + 3 = 6 away and passes the default tolerance of 8.
    const int d = std::abs(actual.red() - expected.red()) + std::abs(actual.green() - expected.green()) +
                  std::abs(actual.blue() - expected.blue());
    if (d <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not " << token << " " << expected.name().toStdString();
}

} // namespace

TEST_F(Widgets, MarkShowsTheFlowMarkAtItsSize)
{
    HovraMark mark;
    EXPECT_EQ(mark.size(), QSize(22, 22));
    HovraMark big(26);
    // Equal minimum and maximum sizes mean that a layout can neither stretch nor squeeze the mark.
    EXPECT_EQ(big.minimumSize(), QSize(26, 26));
    EXPECT_EQ(big.maximumSize(), QSize(26, 26));
    // The pixmap has twice the side of the label, 2 x 26 = 52, which leaves detail for
    // high-density screens.
    EXPECT_EQ(big.pixmap().size(), QSize(52, 52));
}

TEST_F(Widgets, KeycapIsAtLeastThirtyWideAndGrowsWithItsText)
{
    // Expected widths are measured with the keycap's font instead of being written as numbers,
    // because the advance depends on the font and its rendering. A change of the keycap's font has
    // to be repeated here.
    const QFontMetrics metrics(theme::font("sm", 500, "mono"));
    struct Case
    {
        QString text;
        // The text's advance plus 18, but at least 30. An advance of 8 would give 26 and be raised
        // to 30, while one of 78 gives 96.
        int width;
    } cases[] = {
        {"A", 30},
        {"Right Ctrl", metrics.horizontalAdvance("Right Ctrl") + 18},
        {"Mouse button 4", metrics.horizontalAdvance("Mouse button 4") + 18},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QLabel> cap(keycap(c.text));
        EXPECT_EQ(cap->width(), c.width) << c.text.toStdString();
        EXPECT_EQ(cap->height(), 28);
        EXPECT_EQ(cap->font().family(), "Geist Mono");
        EXPECT_EQ(cap->alignment(), Qt::AlignCenter);
    }
    std::unique_ptr<QLabel> cap(keycap("Ctrl"));
    const QImage image = render(*cap);
    // Left of the centred text and inside the border, so this is the plain fill.
    EXPECT_TRUE(near(image.pixelColor(3, 4), "surface_2"));
    EXPECT_TRUE(near(image.pixelColor(cap->width() / 2, 0), "line_strong"));
    // The bottom edge is two pixels deep.
    EXPECT_TRUE(near(image.pixelColor(cap->width() / 2, 26), "line_strong"));
    EXPECT_TRUE(near(image.pixelColor(cap->width() / 2, 27), "line_strong"));
    // Row 1 is already fill, which shows that the top edge is one pixel deep, against rows 26 and
    // 27 at the bottom of the 28.
    EXPECT_TRUE(near(image.pixelColor(cap->width() / 2, 1), "surface_2"));
}

TEST_F(Widgets, KeycapsRowHoldsOneKeycapPerLabel)
{
    std::unique_ptr<QWidget> row(keycaps_row({"Ctrl", "Shift", "F9"}));
    auto* layout = qobject_cast<QHBoxLayout*>(row->layout());
    // Stops the test here, because the lines below use the pointer.
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->spacing(), 5);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(layout->count(), 3);
    QStringList texts;
    for (int i = 0; i < layout->count(); ++i) {
        // Relies on the row holding labels and nothing else: a spacer has no widget, and the chain
        // would then follow a null pointer.
        texts << qobject_cast<QLabel*>(layout->itemAt(i)->widget())->text();
    }
    EXPECT_EQ(texts, QStringList({"Ctrl", "Shift", "F9"}));
}

TEST_F(Widgets, LabelsTakeTheirFontAndColourFromTokens)
{
    std::unique_ptr<QLabel> section(section_label("How it works"));
    // The text itself is converted to capitals, so text() no longer returns what the caller passed
    // in.
    EXPECT_EQ(section->text(), "HOW IT WORKS");
    EXPECT_EQ(section->font().pixelSize(), 12);
    EXPECT_EQ(section->font().weight(), 600);
    EXPECT_EQ(section->font().family(), "Geist Mono");
    EXPECT_EQ(section->font().letterSpacingType(), QFont::AbsoluteSpacing);
    // In steps of 1/64, 1.6 becomes 102/64 = 1.594, which the margin of 0.02 accepts.
    EXPECT_NEAR(section->font().letterSpacing(), 1.6, 0.02); // kept in 1/64 px

    std::unique_ptr<QLabel> plain(text_label("Hello"));
    EXPECT_EQ(plain->font().pixelSize(), 14);
    EXPECT_FALSE(plain->wordWrap());
    std::unique_ptr<QLabel> headline(text_label("Welcome", "3xl", 400, "serif", "err", true, true));
    EXPECT_EQ(headline->font().pixelSize(), 44);
    EXPECT_EQ(headline->font().family(), "Instrument Serif");
    EXPECT_TRUE(headline->font().italic());
    EXPECT_TRUE(headline->wordWrap());

    // Rendered: the text pixels carry the colour token.
    std::unique_ptr<QLabel> red(text_label("MMMM", "xl", 700, "sans", "err"));
    const QImage image = render(*red);
    // One matching pixel is enough. The edges of letters blend into the background, so the large
    // bold capitals are there to provide strokes with solid pixels inside, and the search ends at
    // the first of them.
    bool found = false;
    for (int y = 0; y < image.height() && !found; ++y) {
        for (int x = 0; x < image.width() && !found; ++x) {
            found = near(image.pixelColor(x, y), "err", 12);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Widgets, CardIsNamedAndStyled)
{
    std::unique_ptr<QFrame> frame(card());
    EXPECT_EQ(frame->objectName(), "card");
    // An empty card has no content to size it, so it gets a size that puts (60, 40) in the middle
    // of the fill and (60, 0) on the top border.
    frame->resize(120, 80);
    const QImage image = render(*frame);
    EXPECT_TRUE(near(image.pixelColor(60, 40), "surface"));
    EXPECT_TRUE(near(image.pixelColor(60, 0), "line"));
}

TEST_F(Widgets, PrimaryAndGhostButtons)
{
    // The arrow is part of the button's text, set off by three spaces, and passing false leaves it
    // out.
    EXPECT_EQ(primary_text("Continue"), QString::fromUtf8("Continue   \u2192"));
    EXPECT_EQ(primary_text("Add", false), "Add");

    std::unique_ptr<QPushButton> go(primary_button("Continue"));
    EXPECT_EQ(go->text(), QString::fromUtf8("Continue   \u2192"));
    EXPECT_EQ(go->objectName(), "primary");
    EXPECT_EQ(go->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(go->minimumHeight(), 38);
    // The third argument selects the larger button, which raises the minimum height from 38 to 44.
    std::unique_ptr<QPushButton> big(primary_button("Add", false, true));
    EXPECT_EQ(big->text(), "Add");
    EXPECT_EQ(big->minimumHeight(), 44);
    go->resize(160, 38);
    const QImage filled = render(*go);
    // Near the left edge at half height, clear of the centred label.
    EXPECT_TRUE(near(filled.pixelColor(10, 19), "accent"));
    EXPECT_TRUE(near(filled.pixelColor(80, 0), "accent_deep"));

    std::unique_ptr<QPushButton> back(ghost_button("Back", true));
    EXPECT_EQ(back->objectName(), "ghost");
    EXPECT_EQ(back->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(back->icon().isNull());
    EXPECT_EQ(back->iconSize(), QSize(15, 15));
    // The temporary unique_ptr lives until the end of the statement, so the icon is read before
    // the button is deleted.
    EXPECT_TRUE(std::unique_ptr<QPushButton>(ghost_button("Skip"))->icon().isNull());
}

TEST_F(Widgets, SwitchFlipsOnPressAndSetCheckedStaysQuiet)
{
    Switch toggle;
    EXPECT_EQ(toggle.size(), QSize(46, 28));
    EXPECT_FALSE(toggle.isChecked());
    QSignalSpy spy(&toggle, &Switch::toggled);
    // A press with no release already flips the switch, and the right button below does the same
    // as the left.
    QTest::mousePress(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.isChecked());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toBool(), true);
    QTest::mousePress(&toggle, Qt::RightButton);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_EQ(spy.count(), 2);
    // Both calls change the state, yet the count stays at 2: toggled reports presses, and setting
    // the state from code does not echo back to listeners.
    toggle.setChecked(true);
    toggle.setChecked(false);
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_EQ(spy.count(), 2);
    EXPECT_TRUE(Switch(true).isChecked());
}

TEST_F(Widgets, SwitchPaintsTrackAndKnobPerState)
{
    struct Case
    {
        bool on;
        const char* track;
        const char* knob;
        // With the knob at the right when on and at the left when off, the two points swap sides.
        // Both are sampled at y = 14, half of the 28 pixel height.
        int knob_x, free_x; // a point inside the knob, and the other end of the track
    } cases[] = {
        {true, "accent", "white", 30, 12},
        {false, "surface_3", "ink_3", 12, 32},
    };
    for (const Case& c : cases) {
        Switch toggle(c.on);
        const QImage image = render(toggle);
        EXPECT_TRUE(near(image.pixelColor(c.knob_x, 14), c.knob)) << c.on;
        EXPECT_TRUE(near(image.pixelColor(c.free_x, 14), c.track)) << c.on;
    }
    // Off, the track is outlined in the line colour.
    const QImage off = render(*std::make_unique<Switch>(false));
    EXPECT_TRUE(near(off.pixelColor(22, 3), "line", 40));
}

TEST_F(Widgets, SegmentedSelectsOneKeyAtATime)
{
    Segmented control({{"paste", "Paste"}, {"type", "Type"}, {"auto", "Auto"}});
    QSignalSpy spy(&control, &Segmented::changed);
    // With no key passed in, the first segment starts out selected.
    EXPECT_EQ(control.current(), "paste");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(control.button("type")->text(), "Type");
    EXPECT_TRUE(control.button("type")->isCheckable());

    QTest::mouseClick(control.button("type"), Qt::LeftButton);
    EXPECT_EQ(control.current(), "type");
    EXPECT_FALSE(control.button("paste")->isChecked());
    QTest::mouseClick(control.button("type"), Qt::LeftButton);
    EXPECT_TRUE(control.button("type")->isChecked()) << "clicking the selected segment keeps it";
    // The second click changed nothing but still emitted, so code connected to changed() has to
    // cope with being told the same key again.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).toString(), "type");

    Segmented preset({{"a", "A"}, {"b", "B"}}, "b");
    EXPECT_EQ(preset.current(), "b");
    Segmented unknown({{"a", "A"}, {"b", "B"}}, "zzz");
    // An unknown initial key does not fall back to the first segment; nothing is selected.
    EXPECT_EQ(unknown.current(), "");

    auto* layout = control.layout();
    EXPECT_EQ(layout->contentsMargins(), QMargins(3, 3, 3, 3));
    EXPECT_EQ(layout->spacing(), 2);
}

TEST_F(Widgets, SegmentedPaintsTheCheckedSegmentAsASurface)
{
    Segmented control({{"one", "One"}, {"two", "Two"}});
    control.resize(control.sizeHint());
    const QImage image = render(control);
    // Read after rendering, because the layout of a widget that was never shown places its buttons
    // when it is grabbed.
    const QRect checked = control.button("one")->geometry();
    const QRect other = control.button("two")->geometry();
    // Four pixels in from the left edge at half height misses both the label and the rounded
    // corners.
    EXPECT_TRUE(near(image.pixelColor(checked.left() + 4, checked.center().y()), "surface"));
    EXPECT_TRUE(near(image.pixelColor(other.left() + 4, other.center().y()), "surface_2"));
    // The middle of the top row lies in the control's three-pixel margin, so this is its own
    // outline and not a segment.
    EXPECT_TRUE(near(image.pixelColor(control.width() / 2, 0), "line"));
}

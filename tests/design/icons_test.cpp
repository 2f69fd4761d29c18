/*
 * Checks the icon code at two levels: the SVG text built for a name, and the pixels that come out
 * of rendering it. The pixel tests turn a pixmap into an image and probe single points whose place
 * follows from the drawing grid, the requested size and the pixel ratio. Colours come from the
 * process-wide token map, so a test that changes it must put it back. Changing a shape, a default
 * size or a token's colour can therefore move the numbers here.
 */
#include "design/gui_app.h"
#include "design/icons.h"
#include "design/theme.h"

#include <QImage>
#include <QRegularExpression>

#include <cstdlib>
#include <gtest/gtest.h>

using namespace tolvan;

namespace {

class Icons : public ::testing::Test
{
protected:
    // A QPixmap needs a running GUI application, so one is created before the first test; asking
    // again returns the same one.
    static void SetUpTestSuite() { test::gui_app(); }
};

// Copies the whole token map and restores it when the scope ends, also when a failed ASSERT leaves
// the test early. Declare it before the first change.
struct ColorsGuard
{
    theme::TokenMap<QString> saved = theme::COLORS;
    ~ColorsGuard() { theme::COLORS = saved; }
};

// Returns the path texts in document order. A path with an empty d still gives an entry, so a list
// holding one empty text differs from an empty list.
QStringList path_data(const QString& svg)
{
    QStringList out;
    const QRegularExpression path(R"re(<path d="([^"]*)"/>)re");
    for (auto it = path.globalMatch(svg); it.hasNext();) {
        out << it.next().captured(1);
    }
    return out;
}

int opaque_count(const QImage& image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Any alpha above zero counts, so faint antialiased edge pixels are included.
            n += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        }
    }
    return n;
}

// Same colour within a few steps per channel (antialiasing, premultiplication).
::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 8)
{
    // The three differences are added up, so the tolerance is for the channels together: 3 + 3 + 3
    // = 9 already fails at 8. Alpha is not compared and needs a check of its own.
    const int d = std::abs(actual.red() - expected.red()) + std::abs(actual.green() - expected.green()) +
                  std::abs(actual.blue() - expected.blue());
    if (d <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not near " << expected.name().toStdString();
}

} // namespace

TEST_F(Icons, TwentyIconsInTheirOrder)
{
    // The comparison includes the order, so adding or moving an icon means changing this list too.
    EXPECT_EQ(icons::ICONS.keys(),
              QStringList({"mic",      "gear",     "chart",  "clock",   "type",  "bolt",  "shield",
                           "sparkles", "keyboard", "power",  "refresh", "check", "alert", "arrowR",
                           "arrowL",   "download", "cursor", "wand",    "x",     "globe"}));
}

TEST_F(Icons, SvgDocumentHasOnePathPerSubpath)
{
    EXPECT_EQ(icons::_svg("check", "#FFFFFF", 2.6),
              R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#FFFFFF" )"
              R"(stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round">)"
              R"(<path d="M5 12.5 10 17 19 7"/></svg>)");
    // Each move in the icon's data opens a path of its own: five for the keyboard, one for the
    // bolt. An unknown name still gives a document, with one empty path.
    struct Case
    {
        const char* name;
        QStringList paths;
    } cases[] = {
        {"keyboard",
         {"M4 6.5h16a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1Z", "M7 10h.01",
          "M11 10h.01", "M15 10h.01", "M8 14h8"}},
        {"x", {"M6 6l12 12", "M18 6 6 18"}},
        {"bolt", {"M13 2 4.5 13.5H11l-1 8.5L19 10.5h-6.5L13 2Z"}},
        {"no-such-icon", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_data(icons::_svg(c.name, "#000000")), c.paths) << c.name;
    }
    // A whole stroke width is written without decimals, as 2 and not 2.0.
    EXPECT_TRUE(icons::_svg("x", "red", 2).contains(R"(stroke="red" stroke-width="2")"));
}

TEST_F(Icons, PixmapHasTheRequestedSizeColourAndStroke)
{
    const QPixmap tick = icons::pixmap("check", 16, "white", 2.6);
    // No scale is passed, so the default of 2 applies: 16 logical pixels become 32 device pixels.
    EXPECT_EQ(tick.size(), QSize(32, 32));
    EXPECT_DOUBLE_EQ(tick.devicePixelRatio(), 2.0);
    const QImage image = tick.toImage();
    // The tick's corner at (10, 17) of the grid, and an empty corner of the image.
    const QColor corner = image.pixelColor(13, 22);
    EXPECT_GT(corner.alpha(), 200);
    EXPECT_TRUE(near(corner, Qt::white));
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);

    const QImage unknown = icons::pixmap("no-such-icon").toImage();
    // The default size is 18, doubled by the default scale; an unknown name gives a blank image,
    // not a null one.
    EXPECT_EQ(unknown.size(), QSize(36, 36));
    EXPECT_EQ(opaque_count(unknown), 0);

    // Colour tokens and colour texts; the crossing of the x is at the centre.
    EXPECT_TRUE(near(icons::pixmap("x", 24, "accent", 2, 1).toImage().pixelColor(12, 12), QColor("#14B8A6")));
    EXPECT_TRUE(
        near(icons::pixmap("x", 24, "#FF0000", 2, 1).toImage().pixelColor(12, 12), QColor("#FF0000")));
    // A wider stroke must touch more pixels, which shows that the stroke argument reaches the
    // drawing.
    EXPECT_LT(opaque_count(icons::pixmap("x", 24, "ink", 1, 1).toImage()),
              opaque_count(icons::pixmap("x", 24, "ink", 3, 1).toImage()));

    const QIcon one = icons::icon("arrowL", 15, "ink_2");
    EXPECT_EQ(one.pixmap(QSize(15, 15), 2.0).size(), QSize(30, 30));
}

TEST_F(Icons, KeyboardKeyRowIsThreeSeparateDots)
{
    // Size 24 at scale 1 makes one pixel per grid unit, so path coordinates serve as pixel
    // positions. The key at 7 is a line of length 0.01; its round caps at width 1.6 make it a dot
    // from about 6.2 to 7.8, well short of the gap pixel 9.
    const QImage image = icons::pixmap("keyboard", 24, "ink", 1.6, 1).toImage();
    for (const int x : {7, 11, 15}) {
        EXPECT_GT(image.pixelColor(x, 10).alpha(), 100) << "dot at " << x;
    }
    for (const int x : {9, 13}) {
        EXPECT_EQ(image.pixelColor(x, 10).alpha(), 0) << "gap at " << x;
    }
}

TEST_F(Icons, FlowMarkBarsFollowTheGridAndTheAccentTokens)
{
    const QPixmap mark = icons::flow_mark(70);
    EXPECT_EQ(mark.size(), QSize(140, 140));
    EXPECT_DOUBLE_EQ(mark.devicePixelRatio(), 2.0);
    const QImage image = mark.toImage();
    // Middle bar: x 35..42, y 5.83..64.17 logical; 7 by about 58.3 logical pixels.
    int width = 0;
    for (int x = 0; x < image.width(); ++x) {
        // The window from 60 to 94 leaves out the neighbouring bars. At scale 2 the bar runs from
        // 70 to 84, which is 14 pixels; the alpha limit drops edge pixels covered less than half.
        width += (x >= 60 && x < 95 && image.pixelColor(x, 70).alpha() > 127) ? 1 : 0;
    }
    EXPECT_EQ(width, 14);
    int height = 0;
    for (int y = 0; y < image.height(); ++y) {
        height += image.pixelColor(77, y).alpha() > 127 ? 1 : 0;
    }
    // The exact height is no whole number, so a count of 116 or 117 is accepted.
    EXPECT_NEAR(height, 116.7, 1.0);
    EXPECT_TRUE(near(image.pixelColor(77, 70), QColor("#2DD4BF")));
    // Bar 0 in the accent, bar 4 the accent at alpha 150.
    EXPECT_TRUE(near(image.pixelColor(int(3.5 * 70 / 12), 70), QColor("#14B8A6")));
    // 140 device pixels over 24 units is 70 / 12 per unit, so unit 22.2 falls in pixel 129.
    EXPECT_NEAR(image.pixelColor(int(22.2 * 70 / 12), 70).alpha(), 150, 2);
    // Outside the bars: transparent.
    EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
}

TEST_F(Icons, BrandColoursReachTheMarkAndIconsButNotTheAppIcon)
{
    // Taken before any token changes, as the reference for the last check.
    const QImage app_before = icons::app_icon().pixmap(QSize(64, 64)).toImage();
    ColorsGuard guard;
    theme::COLORS.set("accent", "#E95623");
    theme::COLORS.set("accent_bright", "#F0703F");
    const QImage mark = icons::flow_mark(24, 1).toImage();
    // At one pixel per unit, 13 lies in the middle bar and 4 in bar 0, so both accent tokens are
    // tested separately.
    EXPECT_TRUE(near(mark.pixelColor(13, 12), QColor("#F0703F")));
    EXPECT_TRUE(near(mark.pixelColor(4, 12), QColor("#E95623")));
    EXPECT_TRUE(near(icons::pixmap("x", 24, "accent", 2, 1).toImage().pixelColor(12, 12), QColor("#E95623")));
    EXPECT_EQ(icons::app_icon().pixmap(QSize(64, 64)).toImage(), app_before);
}

TEST_F(Icons, AppIconHoldsSevenSizesOfTheGradientSquare)
{
    const QIcon app = icons::app_icon();
    EXPECT_EQ(app.availableSizes(),
              QList<QSize>({{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    const QImage image = app.pixmap(QSize(256, 256)).toImage();
    // The points below are fixed for 256 pixels, so another size must stop the test here.
    ASSERT_EQ(image.size(), QSize(256, 256));
    EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0) << "rounded corner";
    EXPECT_TRUE(near(image.pixelColor(128, 128), Qt::white)) << "middle bar";
    // The colour changes across the square, so this and the next check allow more than the default
    // 8.
    EXPECT_TRUE(near(image.pixelColor(40, 128), QColor("#24C1AF"), 24)) << "gradient, left";
    // Lower right: the deep end of the gradient, below the sheen.
    const QColor deep = image.pixelColor(225, 225);
    EXPECT_TRUE(near(deep, QColor("#0E9488"), 30));
    EXPECT_GT(image.pixelColor(40, 40).lightness(), deep.lightness());
}

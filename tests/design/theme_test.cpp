/*
 * Pins down the design tokens and what is built from them: fonts, colours, the application
 * stylesheet, the palette and the fonts folder. Expected values are written out literally, so a
 * changed token fails here until its expectation is changed as well. The fixture creates the
 * application and loads the fonts once, before the first test, because the font and widget checks
 * depend on both. The colour map, the application's look and the resource root are shared by the
 * whole process, so the tests that alter the map, the sheet or the root put them back before they
 * end.
 */
#include "design/gui_app.h"
#include "design/theme.h"

#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <utility>
#include <vector>

using namespace tolvan;
using theme::COLORS;

namespace {

// Flattens a token map into a vector in iteration order, so that one comparison checks keys,
// values and order together.
template <typename V>
std::vector<std::pair<QString, V>> entries(const theme::TokenMap<V>& map)
{
    return {map.begin(), map.end()};
}

class Theme : public ::testing::Test
{
protected:
    // Runs once for the suite, not once per test. The application comes first because Qt's font
    // database needs a QGuiApplication.
    static void SetUpTestSuite()
    {
        test::gui_app();
        theme::load_fonts();
    }
};

// Restores the colour tokens a test changed.
struct ColorsGuard
{
    // The copy is taken when the guard is constructed, so the guard has to be declared before the
    // first COLORS.set of a test.
    theme::TokenMap<QString> saved = COLORS;
    // Runs on every way out of the test's scope, including the early return of a failed ASSERT, so
    // the next test starts with the saved colours.
    ~ColorsGuard() { COLORS = saved; }
};

} // namespace

// Each map is compared as a complete sequence: a token that is added, dropped, renamed or moved
// fails just like a changed value. A new token therefore needs its entry here at the same position
// as in the map.
TEST_F(Theme, TokenMapsHoldTheirValuesInOrder)
{
    using S = std::vector<std::pair<QString, QString>>;
    using I = std::vector<std::pair<QString, int>>;
    EXPECT_EQ(entries(COLORS),
              (S{{"accent", "#14B8A6"},       {"accent_bright", "#2DD4BF"}, {"accent_deep", "#0E9488"},
                 {"accent_ghost", "#E2F4F1"}, {"accent_line", "#9FE0D7"},   {"bg", "#F4F2EC"},
                 {"bg_sunken", "#EAE7DE"},    {"surface", "#FCFBF7"},       {"surface_2", "#F3F1EA"},
                 {"surface_3", "#EAE7DD"},    {"overlay_bg", "#FCFBF7"},    {"ink", "#211F2A"},
                 {"ink_2", "#54515E"},        {"ink_3", "#807C88"},         {"ink_4", "#A8A4AE"},
                 {"line", "#E3E0D8"},         {"line_2", "#EDEAE2"},        {"line_strong", "#D2CFC6"},
                 {"ok", "#2E9C6E"},           {"warn", "#B5811A"},          {"err", "#D2454B"},
                 {"ok_ghost", "#E2F1EA"},     {"err_ghost", "#F6E2E3"},     {"white", "#FFFFFF"}}));
    EXPECT_EQ(entries(theme::FONTS), (S{{"sans", "Hanken Grotesk"},
                                        {"serif", "Instrument Serif"},
                                        {"mono", "Geist Mono"},
                                        {"sans_fallback", "Segoe UI"},
                                        {"serif_fallback", "Georgia"},
                                        {"mono_fallback", "Consolas"}}));
    EXPECT_EQ(entries(theme::SIZE), (I{{"micro", 11},
                                       {"xs", 12},
                                       {"sm", 13},
                                       {"base", 14},
                                       {"md", 16},
                                       {"lg", 19},
                                       {"xl", 24},
                                       {"2xl", 32},
                                       {"3xl", 44},
                                       {"4xl", 64},
                                       {"5xl", 92}}));
    // The keys are strings, so this order is the map's own: sorting them as text would put "10"
    // and "11" straight after "1".
    EXPECT_EQ(entries(theme::SPACE), (I{{"1", 4},
                                        {"2", 8},
                                        {"3", 12},
                                        {"4", 16},
                                        {"5", 20},
                                        {"6", 24},
                                        {"7", 32},
                                        {"8", 40},
                                        {"9", 56},
                                        {"10", 72},
                                        {"11", 96}}));
    EXPECT_EQ(entries(theme::RADII),
              (I{{"xs", 6}, {"sm", 9}, {"md", 12}, {"lg", 16}, {"xl", 22}, {"2xl", 28}, {"pill", 999}}));
    // Colours must be a hash and six upper-case hex digits. "#14b8a6" and "#FFF" would both fail.
    // Case matters because the stylesheet tests search for these values as plain, case-sensitive
    // text.
    for (const auto& [key, value] : COLORS) {
        EXPECT_TRUE(QRegularExpression("^#[0-9A-F]{6}$").match(value).hasMatch()) << key.toStdString();
    }
}

TEST_F(Theme, FontIsBuiltFromTokens)
{
    // The shipped files registered, so the token families are requested.
    struct Case
    {
        const char* what;
        QFont font;
        int pixels;
        int weight;
        QString family;
        bool italic;
        // True in the rows of the sans kind and false for serif and mono. The "display" row shows
        // that an unknown kind borrows the sans family without getting this flag.
        bool prefers_antialias;
    } cases[] = {
        {"defaults", theme::font(), 14, 400, "Hanken Grotesk", false, true},
        {"unknown size name", theme::font("huge"), 14, 400, "Hanken Grotesk", false, true},
        {"integer size", theme::font(20), 20, 400, "Hanken Grotesk", false, true},
        {"fractional size", theme::font(13.5), 14, 400, "Hanken Grotesk", false, true},
        {"size token", theme::font("3xl", 600, "serif", true), 44, 600, "Instrument Serif", true, false},
        {"bold mono micro", theme::font("micro", 700, "mono"), 11, 700, "Geist Mono", false, false},
        {"unknown kind is sans", theme::font("base", 400, "display"), 14, 400, "Hanken Grotesk", false,
         false},
        {"font-system weight", theme::font("sm", QFont::DemiBold), 13, 600, "Hanken Grotesk", false, true},
    };
    for (const Case& c : cases) {
        // All rows share the same expectation lines, so the trace is what tells which row failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.font.pixelSize(), c.pixels);
        EXPECT_EQ(c.font.weight(), c.weight);
        EXPECT_EQ(c.font.family(), c.family);
        EXPECT_EQ(c.font.italic(), c.italic);
        // The style strategy is a set of bit flags. Masking tests this one bit and leaves the
        // others free.
        EXPECT_EQ((c.font.styleStrategy() & QFont::PreferAntialias) != 0, c.prefers_antialias);
    }
}

// A name may be a token or any colour text Qt understands, and the optional second argument is the
// alpha, 255 when left out. "accent" with 128 gives the channels of #14B8A6 at alpha 128, and
// "red" with 0 stays a valid colour although it is fully transparent.
TEST_F(Theme, QcolorResolvesTokensAndColourTexts)
{
    struct Case
    {
        QColor colour;
        bool valid;
        QRgb rgba;
    } cases[] = {
        {theme::qcolor("accent", 128), true, qRgba(0x14, 0xB8, 0xA6, 128)},
        {theme::qcolor("ink"), true, qRgba(0x21, 0x1F, 0x2A, 255)},
        {theme::qcolor("#123456"), true, qRgba(0x12, 0x34, 0x56, 255)},
        {theme::qcolor("red", 0), true, qRgba(255, 0, 0, 0)},
        {theme::qcolor("no-such-colour"), false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.colour.isValid(), c.valid);
        // An invalid colour has no meaningful channels, so the rgba of such a row is not compared.
        if (c.valid) {
            // HexArgb puts the alpha into the failure message, which the plain name() leaves out.
            EXPECT_EQ(c.colour.rgba(), c.rgba) << c.colour.name(QColor::HexArgb).toStdString();
        }
    }
}

// Order is part of the check because in a Qt stylesheet the later of two equally specific rules
// wins. A button that is hovered and pressed matches both state rules, and the :pressed one
// decides. Rules also add up: #ghost sets just two colours and takes its border and padding from
// QPushButton.
TEST_F(Theme, StylesheetHasItsRulesInOrder)
{
    // Selector -> declarations, whitespace normalised.
    const std::vector<std::pair<QString, QString>> expected = {
        {"QMainWindow, QDialog", "background: #F4F2EC;"},
        {"QLabel", "background: transparent;"},
        {"QPushButton", "background: #F3F1EA; color: #211F2A; border: 1px solid #E3E0D8; border-radius: 9px; "
                        "padding: 8px 16px; font-weight: 600;"},
        {"QPushButton:hover", "background: #EAE7DD;"},
        {"QPushButton:pressed", "background: #EAE7DD;"},
        {"QPushButton:disabled", "color: #A8A4AE;"},
        {"QPushButton#primary", "background: #14B8A6; color: #FFFFFF; border: 1px solid #0E9488;"},
        {"QPushButton#primary:hover", "background: #2DD4BF;"},
        {"QPushButton#ghost", "background: transparent; color: #54515E;"},
        {"QPushButton#ghost:hover", "background: #F3F1EA; color: #211F2A;"},
        {"QComboBox, QLineEdit",
         "background: #F3F1EA; border: 1px solid #E3E0D8; border-radius: 9px; padding: "
         "6px 10px; color: #211F2A;"},
        {"QComboBox:focus, QLineEdit:focus", "border-color: #14B8A6;"},
        {"QFrame#card", "background: #FCFBF7; border: 1px solid #E3E0D8; border-radius: 16px;"},
        {"QScrollBar:vertical", "background: transparent; width: 10px; margin: 0;"},
        {"QScrollBar::handle:vertical", "background: #D2CFC6; border-radius: 5px; min-height: 30px;"},
        {"QScrollBar::add-line, QScrollBar::sub-line", "height: 0;"},
        {"QMenu",
         "background: #FCFBF7; color: #211F2A; border: 1px solid #E3E0D8; border-radius: 12px; padding: "
         "6px;"},
        {"QMenu::item", "color: #211F2A; padding: 7px 22px 7px 12px; border-radius: 6px;"},
        {"QMenu::item:selected", "background: #EAE7DD; color: #211F2A;"},
        {"QMenu::item:disabled", "color: #807C88;"},
        {"QMenu::separator", "height: 1px; background: #E3E0D8; margin: 6px 4px;"},
        {"QToolTip", "background: #211F2A; color: #FCFBF7; border: 0; padding: 6px 8px; border-radius: 6px;"},
    };
    const QString sheet = theme::app_stylesheet();
    std::vector<std::pair<QString, QString>> rules;
    // Captures the text before an opening brace as the selector and the text up to the closing
    // brace as the declarations. This works because the rules are not nested.
    const QRegularExpression rule(R"(([^{}]+)\{([^{}]*)\})");
    for (auto it = rule.globalMatch(sheet); it.hasNext();) {
        const auto m = it.next();
        // simplified() trims the ends and turns each run of whitespace into one space, so line
        // breaks and indentation in the sheet are free while the order of declarations is not.
        rules.emplace_back(m.captured(1).simplified(), m.captured(2).simplified());
    }
    EXPECT_EQ(rules, expected);
    // A font set in a stylesheet takes precedence over setFont(), so a family or size here would
    // override the fonts widgets get from theme::font(). The "font:" check catches the shorthand
    // and still lets "font-weight: 600" through.
    EXPECT_FALSE(sheet.contains("font-family"));
    EXPECT_FALSE(sheet.contains("font-size"));
    EXPECT_FALSE(sheet.contains("font:"));
}

TEST_F(Theme, StylesheetFollowsChangedTokensInPlace)
{
    ColorsGuard guard;
    const QString before = theme::app_stylesheet();
    // Taken before the changes, to show that set() on an existing key replaces the value and
    // leaves the key where it was.
    const QStringList keys = COLORS.keys();
    COLORS.set("accent", "#E95623");
    COLORS.set("surface_2", "#F4F6FA");
    EXPECT_EQ(COLORS.keys(), keys) << "a merge keeps the key order";
    const QString after = theme::app_stylesheet();
    // Shows that the old accent was in the sheet to begin with, without which its absence
    // afterwards would prove nothing.
    EXPECT_TRUE(before.contains("#14B8A6"));
    EXPECT_FALSE(after.contains("#14B8A6"));
    // This searches the raw sheet, so the single spaces around the brace have to match, unlike in
    // the normalised comparison above.
    EXPECT_TRUE(after.contains("QPushButton#primary { background: #E95623;"));
    EXPECT_TRUE(after.contains("QPushButton { background: #F4F6FA;"));
}

TEST_F(Theme, StylesheetStylesTheKitsObjectNames)
{
    // The sheet as Qt reads it: the primary button is filled with the accent.
    QPushButton button("Go");
    button.setObjectName("primary");
    button.setStyleSheet(theme::app_stylesheet());
    // The fixed size gives the sampled point a known place: (60, 6) is centred horizontally, below
    // the one-pixel border and above the label.
    button.resize(120, 40);
    const QImage image = button.grab().toImage();
    // QColor::name() answers in lower case, hence the different spelling from the token.
    EXPECT_EQ(image.pixelColor(60, 6).name(), "#14b8a6");
}

TEST_F(Theme, ApplyingTheThemeSetsFontPaletteAndSheet)
{
    theme::apply_to_application(test::gui_app());
    EXPECT_EQ(QApplication::font().family(), "Hanken Grotesk");
    EXPECT_EQ(QApplication::font().pixelSize(), 14);
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(palette.color(QPalette::WindowText), theme::qcolor("ink"));
    EXPECT_EQ(palette.color(QPalette::Text), theme::qcolor("ink"));
    EXPECT_EQ(palette.color(QPalette::ButtonText), theme::qcolor("ink"));
    EXPECT_EQ(palette.color(QPalette::Window), theme::qcolor("bg"));
    EXPECT_EQ(palette.color(QPalette::Base), theme::qcolor("surface"));
    EXPECT_EQ(test::gui_app().styleSheet(), theme::app_stylesheet());
    // The sheet would otherwise stay on the application and restyle the widgets of later tests.
    // The font and palette set above remain in force.
    test::gui_app().setStyleSheet(QString());
}

TEST_F(Theme, FontsFolderIsUnderTheResourceRoot)
{
    EXPECT_EQ(theme::_assets_dir(), QString(TOLVAN_SOURCE_ROOT "/assets/fonts"));
    theme::set_resource_root("/opt/tolvan");
    EXPECT_EQ(theme::_assets_dir(), "/opt/tolvan/assets/fonts");
    // An empty root brings back the one compiled in, as the next line confirms. Without this,
    // later tests in the process would keep the /opt/tolvan root.
    theme::set_resource_root(QString());
    EXPECT_EQ(theme::resource_root(), QString(TOLVAN_SOURCE_ROOT));
}

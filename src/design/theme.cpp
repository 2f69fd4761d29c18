/*
 * Keeps the design tokens in global maps and derives from them the fonts, colours and stylesheet
 * that the widgets use. Fonts come first: load_fonts() notes which kinds the font database
 * accepted, _family() then picks the token family or its fallback, and font() builds on that
 * choice. apply_to_application() puts the default font, palette and stylesheet on the whole
 * application, using the token values of that moment, so a token changed later reaches them only
 * through another call.
 */
#include "design/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPalette>

#include <algorithm>

#ifndef TOLVAN_SOURCE_ROOT
#define TOLVAN_SOURCE_ROOT ""
#endif

namespace tolvan::theme {

TokenMap<QString> COLORS{
    {"accent", "#14B8A6"},       {"accent_bright", "#2DD4BF"}, {"accent_deep", "#0E9488"},
    {"accent_ghost", "#E2F4F1"}, {"accent_line", "#9FE0D7"},   {"bg", "#F4F2EC"},
    {"bg_sunken", "#EAE7DE"},    {"surface", "#FCFBF7"},       {"surface_2", "#F3F1EA"},
    {"surface_3", "#EAE7DD"},    {"overlay_bg", "#FCFBF7"},    {"ink", "#211F2A"},
    {"ink_2", "#54515E"},        {"ink_3", "#807C88"},         {"ink_4", "#A8A4AE"},
    {"line", "#E3E0D8"},         {"line_2", "#EDEAE2"},        {"line_strong", "#D2CFC6"},
    {"ok", "#2E9C6E"},           {"warn", "#B5811A"},          {"err", "#D2454B"},
    {"ok_ghost", "#E2F1EA"},     {"err_ghost", "#F6E2E3"},     {"white", "#FFFFFF"},
};

TokenMap<QString> FONTS{
    {"sans", "Hanken Grotesk"},    {"serif", "Instrument Serif"}, {"mono", "Geist Mono"},
    {"sans_fallback", "Segoe UI"}, {"serif_fallback", "Georgia"}, {"mono_fallback", "Consolas"},
};

TokenMap<int> SIZE{
    {"micro", 11}, {"xs", 12},  {"sm", 13},  {"base", 14}, {"md", 16},  {"lg", 19},
    {"xl", 24},    {"2xl", 32}, {"3xl", 44}, {"4xl", 64},  {"5xl", 92},
};

TokenMap<int> SPACE{
    {"1", 4},  {"2", 8},  {"3", 12}, {"4", 16},  {"5", 20},  {"6", 24},
    {"7", 32}, {"8", 40}, {"9", 56}, {"10", 72}, {"11", 96},
};

TokenMap<int> RADII{
    {"xs", 6}, {"sm", 9}, {"md", 12}, {"lg", 16}, {"xl", 22}, {"2xl", 28}, {"pill", 999},
};

// Until load_fonts() has run, all three are false and _family() gives the fallback families, so a
// font built too early keeps the fallback name.
TokenMap<bool> _FONTS_LOADED{{"sans", false}, {"serif", false}, {"mono", false}};

TokenMap<QStringList> BRAND_FONT_FILES{};

// The order matters within a kind, because load_fonts() registers the files as listed.
const TokenMap<QStringList> FONT_FILES{
    {"sans", {"HankenGrotesk-var.ttf"}},
    {"serif", {"InstrumentSerif-Regular.ttf", "InstrumentSerif-Italic.ttf"}},
    {"mono", {"GeistMono-var.ttf"}},
};

namespace {

// Used by font() only when SIZE itself has no "base" entry.
constexpr int BASE_PIXELS = 14;

// A static inside a function is created at its first use, so the override is ready even when other
// static objects ask for it during start-up.
QString& root_override()
{
    static QString folder;
    return folder;
}

} // namespace

QString resource_root()
{
    // The override wins without a check that the folder exists or holds assets.
    if (!root_override().isEmpty()) {
        return root_override();
    }
    // The program's folder can be asked for only once an application object exists. A call before
    // that skips this step and gives the source tree.
    if (QCoreApplication::instance() != nullptr) {
        const QString app_dir = QCoreApplication::applicationDirPath();
        if (QFileInfo(QDir(app_dir).filePath("assets")).isDir()) {
            return app_dir;
        }
    }
    return QString::fromUtf8(TOLVAN_SOURCE_ROOT);
}

void set_resource_root(const QString& folder)
{
    root_override() = folder;
}

QString _assets_dir()
{
    return QDir(resource_root()).filePath("assets/fonts");
}

void load_fonts()
{
    // A copy is extended, never FONT_FILES, so repeated calls do not pile up brand files.
    TokenMap<QStringList> lists = FONT_FILES;
    for (const auto& [kind, files] : BRAND_FONT_FILES) {
        // The brand's files go in front of the program's own. A kind that FONT_FILES lacks starts
        // from an empty list and is added at the end.
        lists.set(kind, files + lists.value(kind));
    }
    const QDir folder(_assets_dir());
    for (const auto& [kind, files] : lists) {
        for (const QString& name : files) {
            const QString path = folder.filePath(name);
            if (!QFileInfo(path).isFile()) {
                continue;
            }
            // The font database answers -1 when it rejects a file. One accepted file is enough to
            // turn the kind on: with the serif italic missing, the regular file alone still sets
            // the flag.
            if (QFontDatabase::addApplicationFont(path) != -1) {
                _FONTS_LOADED.set(kind, true);
            }
        }
    }
}

// The flag belongs to the kind, not to a family name. After a change of a name in FONTS, the new
// name is returned as soon as some file of that kind has registered, whatever family the file
// contains, so files and names must change together.
QString _family(const QString& kind)
{
    if (kind == "serif") {
        return _FONTS_LOADED.value("serif") ? FONTS.value("serif") : FONTS.value("serif_fallback");
    }
    if (kind == "mono") {
        return _FONTS_LOADED.value("mono") ? FONTS.value("mono") : FONTS.value("mono_fallback");
    }
    return _FONTS_LOADED.value("sans") ? FONTS.value("sans") : FONTS.value("sans_fallback");
}

QFont font(const FontSize& size, int weight, const QString& kind, bool italic)
{
    // The starting value for whatever matches neither branch below. For example "lg" gives 19, the
    // integer 15 gives 15, and 15.0 or an unknown name gives 14.
    const int base = SIZE.value("base", BASE_PIXELS);
    int pixels = base;
    if (const auto* name = std::get_if<QString>(&size.value)) {
        pixels = SIZE.value(*name, base);
    } else if (const auto* count = std::get_if<int>(&size.value)) {
        pixels = *count;
    }
    QFont f(_family(kind));
    // Qt does not accept a pixel size of zero or less, so such counts become 1.
    f.setPixelSize(std::max(1, pixels));
    // Qt accepts weights from 1 to 1000 only; values outside are moved to the nearer end.
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    f.setItalic(italic);
    if (kind == "sans") {
        f.setStyleStrategy(QFont::PreferAntialias);
    }
    return f;
}

QColor qcolor(const QString& name, std::optional<int> alpha)
{
    // Tokens are tried first, so "white" follows the token map even though it is also a colour
    // name that Qt knows.
    const QString* token = COLORS.find(name);
    QColor c = QColor::fromString(token ? *token : name);
    if (alpha) {
        c.setAlpha(std::clamp(*alpha, 0, 255));
    }
    return c;
}

QString app_stylesheet()
{
    // A token missing from the map yields an empty string here and "0px" in the radius helper
    // below. Nothing reports it, so a renamed token has to be changed in the rules too.
    const auto c = [](const char* token) { return COLORS.value(token); };
    const auto r = [](const char* token) { return QString::number(RADII.value(token)) + "px"; };
    QStringList rules;
    rules << QString("QMainWindow, QDialog { background: %1; }").arg(c("bg"));
    rules << QString("QLabel { background: transparent; }");
    rules << QString("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: %4; "
                     "padding: 8px 16px; font-weight: 600; }")
                 .arg(c("surface_2"), c("ink"), c("line"), r("sm"));
    rules << QString("QPushButton:hover { background: %1; }").arg(c("surface_3"));
    rules << QString("QPushButton:pressed { background: %1; }").arg(c("surface_3"));
    rules << QString("QPushButton:disabled { color: %1; }").arg(c("ink_4"));
    // The name selector outranks the plain QPushButton rules, while padding, radius and font
    // weight still come from them because this rule leaves them out.
    rules << QString("QPushButton#primary { background: %1; color: %2; border: 1px solid %3; }")
                 .arg(c("accent"), c("white"), c("accent_deep"));
    rules << QString("QPushButton#primary:hover { background: %1; }").arg(c("accent_bright"));
    rules << QString("QPushButton#ghost { background: transparent; color: %1; }").arg(c("ink_2"));
    rules << QString("QPushButton#ghost:hover { background: %1; color: %2; }").arg(c("surface_2"), c("ink"));
    rules << QString("QComboBox, QLineEdit { background: %1; border: 1px solid %2; border-radius: %3; "
                     "padding: 6px 10px; color: %4; }")
                 .arg(c("surface_2"), c("line"), r("sm"), c("ink"));
    rules << QString("QComboBox:focus, QLineEdit:focus { border-color: %1; }").arg(c("accent"));
    rules << QString("QFrame#card { background: %1; border: 1px solid %2; border-radius: %3; }")
                 .arg(c("surface"), c("line"), r("lg"));
    rules << QString("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }");
    rules << QString("QScrollBar::handle:vertical { background: %1; border-radius: 5px; min-height: 30px; }")
                 .arg(c("line_strong"));
    // Zero height removes the arrow buttons at the ends of the scroll bar.
    rules << QString("QScrollBar::add-line, QScrollBar::sub-line { height: 0; }");
    rules
        << QString(
               "QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: %4; padding: 6px; }")
               .arg(c("surface"), c("ink"), c("line"), r("md"));
    rules << QString("QMenu::item { color: %1; padding: 7px 22px 7px 12px; border-radius: %2; }")
                 .arg(c("ink"), r("xs"));
    rules << QString("QMenu::item:selected { background: %1; color: %2; }").arg(c("surface_3"), c("ink"));
    rules << QString("QMenu::item:disabled { color: %1; }").arg(c("ink_3"));
    rules << QString("QMenu::separator { height: 1px; background: %1; margin: 6px 4px; }").arg(c("line"));
    rules << QString(
                 "QToolTip { background: %1; color: %2; border: 0; padding: 6px 8px; border-radius: %3; }")
                 .arg(c("ink"), c("surface"), r("xs"));
    return rules.join('\n');
}

void apply_to_application(QApplication& app)
{
    QApplication::setFont(font("base", 400, "sans"));
    // Starting from the current palette keeps the roles that are not set below.
    QPalette palette = QApplication::palette();
    // Without a colour group, setColor() sets the role for active, inactive and disabled widgets
    // alike.
    palette.setColor(QPalette::WindowText, qcolor("ink"));
    palette.setColor(QPalette::Text, qcolor("ink"));
    palette.setColor(QPalette::ButtonText, qcolor("ink"));
    palette.setColor(QPalette::Window, qcolor("bg"));
    palette.setColor(QPalette::Base, qcolor("surface"));
    QApplication::setPalette(palette);
    app.setStyleSheet(app_stylesheet());
}

} // namespace tolvan::theme

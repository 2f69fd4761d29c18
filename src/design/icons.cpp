/*
 * Draws the program's icons from vector data, so they stay sharp at any size. For a named icon,
 * the path data is wrapped into an SVG document, rendered onto a transparent pixmap and, if
 * wanted, put into a QIcon. The application icon is rendered from its own fixed document, and the
 * flow mark is painted bar by bar without SVG. Sizes are in logical pixels, with the device pixel
 * ratio applied when the pixmap is made. As everywhere with QPixmap, the GUI application object
 * must exist before anything is drawn.
 */
#include "design/icons.h"

#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>

#include <cmath>

namespace tolvan::icons {

// Stroke outlines on a 24 x 24 grid, by icon name. _svg splits the data at a space followed by a
// capital M, so a new separate stroke must start exactly that way, with absolute coordinates.
const theme::TokenMap<QString> ICONS{
    {"mic", "M12 2.8a3 3 0 0 0-3 3v5.2a3 3 0 0 0 6 0V5.8a3 3 0 0 0-3-3Z M6 11a6 6 0 0 0 12 0 M12 17.4V21 M9 "
            "21h6"},
    {"gear",
     "M12 15.2a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4Z M19.4 12c0-.5 0-1-.1-1.4l1.6-1.3-1.6-2.8-2 "
     ".8a6.7 6.7 0 0 0-2.4-1.4l-.3-2.1H8.4l-.3 2.1a6.7 6.7 0 0 0-2.4 1.4l-2-.8L2 9.3l1.6 1.3a6.5 6.5 0 "
     "0 0 0 2.8L2 14.7l1.6 2.8 2-.8a6.7 6.7 0 0 0 2.4 1.4l.3 2.1h3.2l.3-2.1a6.7 6.7 0 0 0 2.4-1.4l2 "
     ".8 1.6-2.8-1.6-1.3c.1-.4.1-.9.1-1.4Z"},
    {"chart", "M4 20V10 M10 20V4 M16 20v-6 M22 20H2"},
    {"clock", "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18Z M12 7.5V12l3 2"},
    {"type", "M4 6.5h16 M4 6.5V5h16v1.5 M12 6.5V19 M9.5 19h5"},
    {"bolt", "M13 2 4.5 13.5H11l-1 8.5L19 10.5h-6.5L13 2Z"},
    {"shield", "M12 3 5 6v5.5c0 4.3 3 7.6 7 9 4-1.4 7-4.7 7-9V6l-7-3Z M9.2 12l2 2 3.6-3.8"},
    {"sparkles", "M12 4l1.6 4.4L18 10l-4.4 1.6L12 16l-1.6-4.4L6 10l4.4-1.6L12 4Z"},
    {"keyboard", "M4 6.5h16a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1Z M7 10h.01 M11 "
                 "10h.01 M15 10h.01 M8 14h8"},
    {"power", "M12 3v9 M6.4 6.4a8 8 0 1 0 11.2 0"},
    {"refresh", "M3.5 8a8 8 0 0 1 13.8-2.5L21 9 M20.5 16a8 8 0 0 1-13.8 2.5L3 15 M21 4v5h-5 M3 20v-5h5"},
    {"check", "M5 12.5 10 17 19 7"},
    {"alert", "M12 3 2.5 19.5h19L12 3Z M12 10v4 M12 17.5h.01"},
    {"arrowR", "M5 12h14 M13 6l6 6-6 6"},
    {"arrowL", "M19 12H5 M11 18l-6-6 6-6"},
    {"download", "M12 3v12 M7 11l5 5 5-5 M4 20h16"},
    {"cursor", "M5 3l6.5 16 2-6.5L20 10.5 5 3Z"},
    {"wand", "M15 4V2 M15 10V8 M11.5 6h-2 M20.5 6h-2 M5 21 18 8l-2-2L3 19l2 2Z M14 7l3 3"},
    {"x", "M6 6l12 12 M18 6 6 18"},
    {"globe", "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18Z M3 12h18 M12 3a14 14 0 0 1 0 18 M12 3a14 14 0 0 0 0 18"},
};

// The gloss rectangle follows the body so that it lies on top. The bars are 44 wide, start 64
// apart and are centred on 256 both ways: the middle one spans 234 to 278 across and 156 to 356
// down.
const char* const _APP_ICON_SVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512" fill="none">)svg"
    R"svg(<defs>)svg"
    R"svg(<linearGradient id="body" x1="80" y1="40" x2="440" y2="472" gradientUnits="userSpaceOnUse">)svg"
    R"svg(<stop offset="0" stop-color="#2DD4BF"/><stop offset="1" stop-color="#0E9488"/>)svg"
    R"svg(</linearGradient>)svg"
    R"svg(<linearGradient id="gloss" x1="256" y1="0" x2="256" y2="512" gradientUnits="userSpaceOnUse">)svg"
    R"svg(<stop offset="0" stop-color="#ffffff" stop-opacity="0.18"/>)svg"
    R"svg(<stop offset="0.45" stop-color="#ffffff" stop-opacity="0"/>)svg"
    R"svg(</linearGradient>)svg"
    R"svg(</defs>)svg"
    R"svg(<rect x="0" y="0" width="512" height="512" rx="116" fill="url(#body)"/>)svg"
    R"svg(<rect x="0" y="0" width="512" height="512" rx="116" fill="url(#gloss)"/>)svg"
    R"svg(<g fill="#ffffff">)svg"
    R"svg(<rect x="106" y="214" width="44" height="84" rx="22"/>)svg"
    R"svg(<rect x="170" y="184" width="44" height="144" rx="22"/>)svg"
    R"svg(<rect x="234" y="156" width="44" height="200" rx="22"/>)svg"
    R"svg(<rect x="298" y="184" width="44" height="144" rx="22"/>)svg"
    R"svg(<rect x="362" y="214" width="44" height="84" rx="22"/>)svg"
    R"svg(</g>)svg"
    R"svg(</svg>)svg";

namespace {

// The colour is a theme token name, resolved when the mark is drawn. The bars below are centred on
// y = 12, as with y 5 and height 14: 5 + 7 = 12. Keep y and height in step when changing one.
struct Bar
{
    double x, y, height;
    const char* color;
};

// The flow mark's bars on a 24 x 24 grid; x is the left edge.
constexpr Bar MARK_BARS[] = {
    {3, 9, 6, "accent"},     {7.5, 5, 14, "accent"}, {12, 2, 20, "accent_bright"},
    {16.5, 6, 12, "accent"}, {21, 10, 4, "accent"},
};
constexpr double MARK_BAR_WIDTH = 2.4;
// Half the bar width, which makes the ends full half circles.
constexpr double MARK_BAR_RADIUS = 1.2;
// Out of 255, so roughly 59% opaque.
constexpr int MARK_FADED_ALPHA = 150;

QPixmap transparent_pixmap(int size, double dpr)
{
    // Rounded to whole device pixels and kept at one or more, since a pixmap without pixels can't
    // be painted on: 24 at ratio 1.25 gives 30.
    const int physical = std::max(1, static_cast<int>(std::lround(size * dpr)));
    QPixmap out(physical, physical);
    // With the ratio set, painters on this pixmap work in logical units, so callers draw into size
    // x size whatever the ratio.
    out.setDevicePixelRatio(dpr);
    // A new pixmap's content is undefined until it is filled.
    out.fill(Qt::transparent);
    return out;
}

} // namespace

QString _svg(const QString& name, const QString& color, double stroke)
{
    // An unknown name gives empty data, which still splits into one empty piece: the document is
    // valid but draws nothing.
    const QString* data = ICONS.find(name);
    const QStringList pieces = (data ? *data : QString()).split(" M");
    QString paths;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        // Splitting removes the "M", so it is put back on all pieces but the first: "M6 6l12 12
        // M18 6 6 18" becomes "M6 6l12 12" and "M18 6 6 18".
        const QString d = i == 0 ? pieces[i] : "M" + pieces[i];
        paths += QString(R"(<path d="%1"/>)").arg(d);
    }
    // The three values go in through one arg() call, which fills the places in a single pass and
    // never treats inserted text as a placeholder.
    return QString(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="%1" )"
                   R"(stroke-width="%2" stroke-linecap="round" stroke-linejoin="round">%3</svg>)")
        .arg(color, QString::number(stroke), paths);
}

QPixmap pixmap(const QString& name, int size, const QString& color, double stroke, double dpr)
{
    // A theme token is replaced by its colour; other text is used as given, so a literal such as
    // "#ffffff" works too.
    const QString colour_text = theme::COLORS.value(color, color);
    // The bytes matter here: QSvgRenderer reads a QByteArray as the document itself, but a QString
    // as a file name.
    QSvgRenderer renderer(_svg(name, colour_text, stroke).toUtf8());
    QPixmap out = transparent_pixmap(size, dpr);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // The painter must let go of the pixmap before it is handed on.
    painter.end();
    return out;
}

QIcon icon(const QString& name, int size, const QString& color, double stroke)
{
    // Drawn at ratio 2, so a 16 pixel icon holds 32 x 32 device pixels for dense screens.
    return QIcon(pixmap(name, size, color, stroke, 2));
}

QIcon app_icon()
{
    // Static, so the document is parsed once, on the first call.
    static QSvgRenderer renderer{QByteArray(_APP_ICON_SVG)};
    QIcon out;
    // Each size is rendered from the vector data instead of being scaled from a larger image, and
    // the QIcon picks among them.
    for (const int size : APP_ICON_SIZES) {
        QPixmap image(size, size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        painter.end();
        out.addPixmap(image);
    }
    return out;
}

QPixmap flow_mark(int size, double dpr)
{
    QPixmap out = transparent_pixmap(size, dpr);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Scales the 24-unit grid to the wanted size: at 48 the factor is 2, so the first bar lands at
    // x 6, y 18 and is 4.8 wide and 12 high.
    const double s = size / 24.0;
    for (std::size_t i = 0; i < std::size(MARK_BARS); ++i) {
        const Bar& bar = MARK_BARS[i];
        QColor colour = theme::qcolor(bar.color);
        // Only the last bar is faded, by its position in the table, so a bar added at the end
        // would take over the fading.
        if (i == std::size(MARK_BARS) - 1) {
            colour.setAlpha(MARK_FADED_ALPHA);
        }
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(bar.x * s, bar.y * s, MARK_BAR_WIDTH * s, bar.height * s),
                                MARK_BAR_RADIUS * s, MARK_BAR_RADIUS * s);
    }
    painter.end();
    return out;
}

} // namespace tolvan::icons

#pragma once
// Every symbol the program shows: twenty outline icons drawn through the SVG
// renderer at any size, colour and stroke; the multi-size app icon (fixed
// colours, the same under every brand); and the five-bar flow mark painted in
// the current accent colours.
//
// Thread use: user-interface thread only (they create images).

#include "design/theme.h"

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tolvan::icons {

// Icon name -> SVG path data on a 24 x 24 grid; subpaths are separated by " M".
extern const theme::TokenMap<QString> ICONS;

// The app icon: a rounded square with a diagonal teal gradient, a white sheen
// and five white bars.
extern const char* const _APP_ICON_SVG;

// The sizes app_icon() renders, in pixels.
inline constexpr int APP_ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};

// The SVG document of a line icon stroked in `color` (a colour text) with the
// given width; the empty text for an unknown name.
QString _svg(const QString& name, const QString& color, double stroke = 1.6);

// The icon rendered at `size` logical pixels with device pixel ratio `dpr`.
// `color` is a colour token or a colour text. An unknown name gives a fully
// transparent image of the requested size.
QPixmap
pixmap(const QString& name, int size = 18, const QString& color = "ink", double stroke = 1.6, double dpr = 2);

// A one-image icon made from pixmap(name, size, color, stroke) at ratio 2.
QIcon icon(const QString& name, int size = 18, const QString& color = "ink", double stroke = 1.6);

// The app icon at the seven sizes of APP_ICON_SIZES.
QIcon app_icon();

// The five-bar mark at `size` logical pixels in the current accent tokens.
QPixmap flow_mark(int size = 24, double dpr = 2);

} // namespace tolvan::icons

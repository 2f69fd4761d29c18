// Runs load_fonts in a fresh process (the loaded flags never turn off again)
// and prints what it found:
//
//   font_probe ROOT [files:KIND=FILE,FILE...]... [font:ROLE=FAMILY]...
//
// ROOT becomes the resource root; "files:" entries make up the brand's font
// files and "font:" entries override family names, as a brand does.

#include "design/theme.h"

#include <QApplication>
#include <QFontDatabase>

#include <cstdio>

using namespace tolvan;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: font_probe ROOT [files:KIND=FILE,...] [font:ROLE=FAMILY]\n");
        return 2;
    }
    theme::set_resource_root(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const QString body = arg.section(':', 1);
        const QString key = body.section('=', 0, 0);
        const QString value = body.section('=', 1);
        if (arg.startsWith("files:")) {
            theme::BRAND_FONT_FILES.set(key, value.split(',', Qt::SkipEmptyParts));
        } else if (arg.startsWith("font:")) {
            theme::FONTS.set(key, value);
        }
    }
    theme::load_fonts();
    QStringList registered;
    // Application font ids count up from 0 in registration order.
    for (int id = 0; id < 64; ++id) {
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) {
            registered << families.join('+');
        }
    }
    std::printf("loaded sans=%d serif=%d mono=%d\n", int(theme::_FONTS_LOADED.value("sans")),
                int(theme::_FONTS_LOADED.value("serif")), int(theme::_FONTS_LOADED.value("mono")));
    for (const char* kind : {"sans", "serif", "mono"}) {
        std::printf("family %s=%s\n", kind, qPrintable(theme::_family(kind)));
    }
    std::printf("font micro/700/mono=%s\n", qPrintable(theme::font("micro", 700, "mono").family()));
    std::printf("registered=%s\n", qPrintable(registered.join(',')));
    return 0;
}

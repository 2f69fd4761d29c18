// Tolvan, the desktop program.

#include "shell/config.h"

#include <QGuiApplication>

#include <iostream>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QString::fromUtf8(tolvan::config::APP_NAME.data(),
                                                          static_cast<int>(tolvan::config::APP_NAME.size())));
    tolvan::config::Settings settings = tolvan::config::Settings::load();
    std::cout << "[app] settings loaded from " << tolvan::config::config_path().string() << std::endl;
    return 0;
}

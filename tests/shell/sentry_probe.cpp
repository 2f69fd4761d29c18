// A process that reports to an error-tracking endpoint:
//
//   sentry_probe DSN throw|critical
//
// Both first print a dictated text on standard output (as progress lines may)
// and leave an info record; "throw" then lets an error escape main, "critical"
// logs an error-level record and exits 0 after a flush.
#include "shell/error_tracking.h"
#include "shell/process_setup.h"

#include <QtGlobal>

#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: sentry_probe DSN throw|critical" << std::endl;
        return 2;
    }
    tolvan::app::_init_sentry(argv[1], "tolvan@2.0.0");
    tolvan::app::_install_last_chance_handlers();
    std::cout << "[engine] heard: please wire the Lindqvist payment today" << std::endl;
    qInfo("[engine] take of 2.4 s kept");
    const std::string mode = argv[2];
    if (mode == "throw") {
        throw std::runtime_error("the statistics file vanished");
    }
    qCritical("[models] speech model failed to load");
    tolvan::app::flush_sentry();
    return 0;
}

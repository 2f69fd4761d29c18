// Tolvan, the desktop program.
//
// Start-up, in order: standard output and error go to the log file when the
// process has none (a windowed program), error tracking starts (when the build
// names a project), the last-chance handlers are
// installed, the former program's leftovers are removed, and the
// single-instance lock is taken; a second launch ends here quietly with status
// 0. Then the controller builds the running program and its event loop runs
// until the user quits.

#include "engine/standard_parts.h"
#include "platform/services.h"
#include "shell/app.h"
#include "shell/error_tracking.h"
#include "shell/process_setup.h"
#include "shell/single_instance.h"

int main(int argc, char** argv)
{
    tolvan::app::_ensure_streams();
    tolvan::app::_init_sentry();
    tolvan::app::_install_last_chance_handlers();
    tolvan::app::_cleanup_legacy_hovra();
    if (!tolvan::app::_acquire_single_instance()) {
        return 0;
    }
    tolvan::app::HovraApp controller(argc, argv, [] {
        return tolvan::engine::standard_parts(tolvan::platform::create_platform_services());
    });
    return controller.run();
}

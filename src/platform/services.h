#pragma once
// The desktop capabilities of one operating system, created together.
//
// create_platform_services() is declared here and defined once per system
// (linux/ for X11, win/ for Windows); the build compiles exactly one of them.
// Tests use fake/ instead.
//
// Threads: call the factory on the user-interface thread after the Qt
// application object exists (the X11 clipboard lives on that thread). Each
// capability documents the threads its members and callbacks use.
//
// Ownership: the services are shared; whoever holds a pointer keeps the object
// alive. The input hook stops when its last owner releases it.

#include "platform/clipboard.h"
#include "platform/input_hook.h"
#include "platform/keyboard_output.h"

#include <memory>

namespace tolvan::platform {

struct Services
{
    std::shared_ptr<InputHook> input;
    std::shared_ptr<KeyboardOutput> keyboard;
    std::shared_ptr<Clipboard> clipboard;
};

// The implementation for the system the program was built for. A capability
// the desktop does not offer is still present and reports its failure when
// used (InputHook::start, for instance, fails without a display server).
Services create_platform_services();

} // namespace tolvan::platform

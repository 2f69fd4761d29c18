// Runs the start-up steps in a process of its own:
//
//   streams_probe closed|open|throw|crash
//
// closed: starts as a windowed program does, without standard output and
// error, then prints a progress line and an audio warning; open: the same with
// its streams; throw: an error escapes main; crash: a crash signal.
#include "shell/process_setup.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "closed") {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
    tolvan::app::_ensure_streams();
    tolvan::app::_install_last_chance_handlers();
    std::cout << "[probe] progress line" << std::endl;
    std::cerr << "[audio] stream warning" << std::endl;
    if (mode == "throw") {
        throw std::runtime_error("nothing caught this");
    }
    if (mode == "crash") {
        std::raise(SIGSEGV);
    }
    return 0;
}

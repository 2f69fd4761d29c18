// Takes the single-instance lock in a process of its own:
//
//   instance_probe ATTEMPTS DELAY HOLD_SECONDS
//
// Prints "held" or "busy" at once; when held, keeps the lock for HOLD_SECONDS
// and exits 0 (a held lock that is then dropped by exiting); busy exits 3.
#include "shell/single_instance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: instance_probe ATTEMPTS DELAY HOLD_SECONDS\n");
        return 2;
    }
    const bool held = tolvan::app::_acquire_single_instance(std::atoi(argv[1]), std::atof(argv[2]));
    std::printf("%s\n", held ? "held" : "busy");
    std::fflush(stdout);
    if (!held) {
        return 3;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    tolvan::app::_release_single_instance();
    return 0;
}

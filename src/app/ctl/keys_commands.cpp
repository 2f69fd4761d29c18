// tolvanctl keys: prints every key and mouse-button event the desktop layer
// reports, so a user can find the name to bind push-to-talk to. Keys come as
// "down right ctrl" (bind "key:right ctrl"), buttons as "down mouse x2" (bind
// "mouse:x2"). Runs until Ctrl+C.

#include "app/ctl/command.h"
#include "platform/services.h"

#include <iostream>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#endif

namespace tolvan::ctl {
namespace {

#ifdef _WIN32
HANDLE g_stop = nullptr;
BOOL WINAPI on_console_event(DWORD)
{
    SetEvent(g_stop);
    return TRUE;
}
#endif

// Blocks the calling thread until Ctrl+C (or a request to end). On POSIX the
// signals are blocked first, so every thread started afterwards (the hook's)
// leaves them to this one.
class StopSignal
{
public:
    StopSignal()
    {
#ifdef _WIN32
        g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(on_console_event, TRUE);
#else
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
#endif
    }
    void wait()
    {
#ifdef _WIN32
        WaitForSingleObject(g_stop, INFINITE);
#else
        int signal = 0;
        sigwait(&set_, &signal);
#endif
    }

private:
#ifndef _WIN32
    sigset_t set_{};
#endif
};

} // namespace

void add_keys_commands(Registry& registry)
{
    registry.add({"keys", "", [](const Args& args) {
                      if (!args.empty()) {
                          return usage("keys", "");
                      }
                      StopSignal stop;
                      std::mutex out;
                      auto print = [&out](const std::string& type, const std::string& name) {
                          if (type.empty() || name.empty()) {
                              return; // pointer moves and wheel turns
                          }
                          std::lock_guard lock(out);
                          std::cout << type << " " << name << std::endl;
                      };
                      auto input = platform::create_platform_services().input;
                      const auto started = input->start(
                          [&](const platform::KeyEvent& e) { print(e.type, e.name); },
                          [&](const platform::MouseEvent& e) {
                              print(e.type, e.button.empty() ? std::string() : "mouse " + e.button);
                          });
                      if (!started) {
                          std::cerr << "tolvanctl: " << started.error << "\n";
                          return EXIT_FAILED;
                      }
                      std::cerr << "Press keys or mouse buttons; Ctrl+C ends." << std::endl;
                      stop.wait();
                      input->stop();
                      return EXIT_OK;
                  }});
}

} // namespace tolvan::ctl

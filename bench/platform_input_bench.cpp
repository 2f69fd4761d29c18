// How long a key event takes from XTest to the input hook's handler, on a real
// X server. Run inside the desktop session:
//   scripts/desktop-session build/bench/platform_input_bench

#include "platform/linux/x11_input_hook.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;

void BM_XTestKeyToHandler(benchmark::State& state)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        state.SkipWithError("no X display; run inside scripts/desktop-session");
        return;
    }
    const KeyCode key = XKeysymToKeycode(display, XK_Control_R);
    // Guards seen and at, which the handler writes and the loop reads.
    std::mutex mutex;
    std::condition_variable arrived;
    int seen = 0;
    Clock::time_point at;
    tolvan::platform::x11::X11InputHook hook;
    const auto started = hook.start(
        [&](const tolvan::platform::KeyEvent&) {
            // Read before locking, so time spent waiting for the mutex is not counted as delivery
            // time.
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            at = now;
            ++seen;
            arrived.notify_all();
        },
        {});
    if (!started) {
        state.SkipWithError(started.error.c_str());
        XCloseDisplay(display);
        return;
    }
    std::vector<double> micros;
    bool down = true;
    for (auto _ : state) {
        // Held from before the send until wait_for releases it, so the handler cannot raise seen
        // between the reading of before and the wait.
        std::unique_lock lock(mutex);
        const int before = seen;
        const auto sent = Clock::now();
        // Presses and releases alternate, starting with a press, so each event changes the key's
        // state.
        XTestFakeKeyEvent(display, key, down ? True : False, CurrentTime);
        // Xlib only queues the request; the flush sends it to the server.
        XFlush(display);
        arrived.wait_for(lock, std::chrono::seconds(2), [&] { return seen > before; });
        const double elapsed = std::chrono::duration<double>(at - sent).count();
        state.SetIterationTime(elapsed);
        micros.push_back(elapsed * 1e6);
        down = !down;
    }
    // down is false here when the last event sent was a press. The extra release keeps the key
    // from staying held in the session.
    if (!down) {
        XTestFakeKeyEvent(display, key, False, CurrentTime);
    }
    // Waits until the server has processed the release before the connection closes.
    XSync(display, False);
    hook.stop();
    XCloseDisplay(display);
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        // With 2000 samples this is index 1980 of the sorted list, and the median above is index
        // 1000.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        state.counters["max_us"] = micros.back();
    }
}
BENCHMARK(BM_XTestKeyToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();

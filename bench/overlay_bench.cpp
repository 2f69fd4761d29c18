// Cost of one animation frame of the overlay pill: the frame step and a full
// repaint into an image, per state. Run off screen.
#include "design/theme.h"
#include "windows/overlay.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

using tolvan::overlay::Overlay;

namespace {

// The application is built on the first call and lives until the process ends, so each benchmark
// can call this before it makes a widget.
QApplication& app()
{
    static QApplication* instance = [] {
        // Qt picks its platform plugin while QApplication is constructed, so this has to come
        // first.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they are static and outlive this
        // lambda.
        static int argc = 1;
        static char name[] = "overlay_bench";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        tolvan::theme::load_fonts();
        return a;
    }();
    return *instance;
}

void frame(benchmark::State& state, const char* pill_state, bool audit)
{
    app();
    Overlay pill;
    auto* widget = pill.widget();
    // Leaves the frame step to the loop below, one _tick() per iteration.
    widget->_timer->stop();
    pill.set_audit_mode(audit);
    pill.set_state(pill_state);
    pill.set_level(0.7);
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        widget->_tick();
        // render() paints over what the image holds, so translucent pixels would build up from
        // frame to frame without this.
        image.fill(Qt::transparent);
        widget->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_PillFrameListening(benchmark::State& s)
{
    frame(s, "listening", false);
}
void BM_PillFrameTranscribing(benchmark::State& s)
{
    frame(s, "transcribing", false);
}
void BM_PillFrameIdleAudit(benchmark::State& s)
{
    frame(s, "idle", true);
}

} // namespace

BENCHMARK(BM_PillFrameListening);
BENCHMARK(BM_PillFrameTranscribing);
BENCHMARK(BM_PillFrameIdleAudit);
BENCHMARK_MAIN();

// The baseline of the capture-time benchmark: the page mover of the position route alone, moving a
// pane from its top to its end in the steps the capture loop asks for (a quarter of the view a
// step, a request every 0.07 s), with no frames read and nothing joined.
//   scroll_mover_alone X,Y     (a point in the pane; prints "moved PIXELS ms MS")
#include "quillora/capture/region/AccessibilityReader.h"
#include "quillora/scrolling/controller/PageMovers.h"
#include "quillora/scrolling/controller/ScrollDesktop.h"

#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace cr = quillora::capture::region;
namespace ctl = quillora::scrolling::controller;

int main(int argc, char** argv) {
    double x = 0, y = 0;
    if (argc != 2 || std::sscanf(argv[1], "%lf,%lf", &x, &y) != 2) {
        std::fprintf(stderr, "usage: scroll_mover_alone X,Y\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    auto desktop = ctl::makeX11ScrollDesktop();
    std::optional<cr::TargetWindow> window;
    for (const auto& w : desktop->windows())
        if (w.pid != ::getpid() && w.frame.contains(cr::GPoint{x, y})) window = w;
    if (!window || !desktop->accessibilityTrusted()) return 1;
    const cr::CaptureTarget target = cr::resolveScrollTarget(*window, false, cr::GPoint{x, y}).target;
    auto bar = desktop->scrollPositionOf(target);
    const auto range = bar ? bar->scrollableHeight() : std::nullopt;
    if (!bar || !range || !bar->settable()) return 1;
    bar->setValue(0);
    auto clock = std::make_shared<ctl::QtLoopClock>();
    // The bar's answers come back on this thread, as the capture's come back on the GUI thread.
    ctl::PositionMover mover(bar, *range, 1, clock,
                             [](std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); });
    const double step = 0.25 * target.choice.rect.height;
    const auto began = std::chrono::steady_clock::now();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        mover.move(300, step);
        if (!mover.isBusy() && bar->value().value_or(0) >= 0.9999) app.quit();
    });
    timer.start(70);
    app.exec();
    std::printf("moved %.0f ms %.0f\n", *range, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    return 0;
}

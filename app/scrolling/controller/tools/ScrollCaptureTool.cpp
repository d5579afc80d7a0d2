// quillora-scroll-capture: runs one scrolling capture on a choice given on the command line
// instead of the page selector's, and writes the stitched PNG.
//
//   quillora-scroll-capture (--area X,Y,W,H | --pick X,Y [--whole-window]) [--stage screen] -o OUT.png
//
// --pick acts as a click there: with an accessibility bus, the scroll pane under the point (view
// and bar); without one, the window under it. --stage screen shows the app's stage (dimmed screen,
// ring, live card, pill) instead of the small pill. Log lines go to standard error. Exit status: 0 the
// image was written, 1 cancelled (Escape) or ended with a message, 2 usage.
#include "quillora/capture/region/AccessibilityReader.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/scrolling/controller/CaptureStage.h"
#include "quillora/scrolling/controller/ScrollingCaptureController.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace ctl = quillora::scrolling::controller;
namespace cr = quillora::capture::region;

namespace {

int usage() {
    std::fprintf(stderr, "usage: quillora-scroll-capture (--area X,Y,W,H | --pick X,Y [--whole-window]) [--stage screen] -o OUT.png\n");
    return 2;
}

std::optional<std::vector<double>> numbers(const std::string& text, std::size_t count) {
    std::vector<double> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        try {
            std::size_t used = 0;
            const double v = std::stod(part, &used);
            if (used != part.size()) return std::nullopt;
            out.push_back(v);
        } catch (...) {
            return std::nullopt;
        }
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

// Hands the command line's choice over as the page selector would, once the loop runs.
class GivenChoice final : public ctl::PageSelector {
public:
    GivenChoice(std::shared_ptr<quillora::scrolling::ScrollTargetReceiver> receiver, cr::GRect rect, std::optional<cr::CaptureTarget> target) {
        QTimer::singleShot(0, &context_, [receiver, rect, target] { receiver->targetChosen(rect, target); });
    }
    void close() override {}

private:
    QObject context_;
};

} // namespace

int main(int argc, char** argv) {
    std::optional<std::vector<double>> area, pick;
    bool wholeWindow = false;
    bool screenStage = false; // the app's stage (dimming, ring, live card, pill) instead of the small pill
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--area" && i + 1 < argc) area = numbers(argv[++i], 4);
        else if (a == "--pick" && i + 1 < argc) pick = numbers(argv[++i], 2);
        else if (a == "--whole-window") wholeWindow = true;
        else if (a == "--stage" && i + 1 < argc && std::string(argv[i + 1]) == "screen") screenStage = (++i, true);
        else if (a == "-o" && i + 1 < argc) out = argv[++i];
        else return usage();
    }
    if (out.empty() || (area.has_value() == pick.has_value()) || (wholeWindow && !pick)) return usage();
    if (area && ((*area)[2] <= 0 || (*area)[3] <= 0)) return usage();

    QApplication app(argc, argv);
    auto desktop = ctl::makeX11ScrollDesktop();
    cr::GRect rect;
    std::optional<cr::CaptureTarget> target;
    if (area) {
        rect = cr::GRect{(*area)[0], (*area)[1], (*area)[2], (*area)[3]};
    } else {
        const cr::GPoint point{(*pick)[0], (*pick)[1]};
        std::optional<cr::TargetWindow> window;
        for (const auto& w : desktop->windows())
            if (w.pid != ::getpid() && w.frame.contains(point)) {
                window = w;
                break;
            }
        if (!window) {
            std::fprintf(stderr, "quillora-scroll-capture: no window at %g,%g\n", point.x, point.y);
            return 1;
        }
        if (desktop->accessibilityTrusted()) {
            target = cr::resolveScrollTarget(*window, wholeWindow, point).target;
        } else {
            target = cr::CaptureTarget::ofWindow(*window);
        }
        rect = target->choice.rect;
    }

    ctl::ControllerOptions options;
    options.desktop = desktop;
    options.postToOwner = [](std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); };
    options.ownPid = static_cast<int>(::getpid());
    options.scale = 1;
    options.makeSelector = [rect, target](std::shared_ptr<quillora::scrolling::ScrollTargetReceiver> receiver) {
        return std::make_unique<GivenChoice>(std::move(receiver), rect, target);
    };
    if (screenStage) options.makeStage = ctl::makeScreenStage;
    else options.makeStage = [](cr::GRect area, double, std::function<void()> save, std::function<void()> cancel) -> std::unique_ptr<ctl::ScrollStage> {
        QScreen* screen = QGuiApplication::screenAt(QPoint(int(area.midX()), int(area.midY())));
        if (!screen) screen = QGuiApplication::primaryScreen();
        const QRect g = screen->geometry();
        return std::make_unique<ctl::PillStage>(area, cr::GRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                                                std::move(save), std::move(cancel));
    };
    ctl::ScrollingCaptureController controller(options);
    int status = 1;
    controller.onFinished = [&](const quillora::scrolling::ScrollingCaptureResult& result) {
        try {
            quillora::platform::writeFileAtomically(out, std::string_view(result.png.constData(), static_cast<std::size_t>(result.png.size())));
            std::fprintf(stderr, "written %s %dx%d\n", out.c_str(), result.image.width(), result.image.height());
            status = 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillora-scroll-capture: %s\n", e.what());
            status = 1;
        }
        app.exit(status);
    };
    controller.onCancelled = [&] { app.exit(1); };
    controller.onMessage = [&](const QString& text) {
        std::fprintf(stderr, "quillora-scroll-capture: %s\n", text.toUtf8().constData());
        app.exit(1);
    };
    controller.requestSelection();
    app.exec();
    return status;
}

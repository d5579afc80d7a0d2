#include "quillora/shell/RealNeighbours.h"

#include "quillora/editor/CanvasHosting.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editorcontrols/SettingsDefaultsStore.h"
#include "quillora/scrolling/controller/ScrollingCaptureController.h"
#include "quillora/shell/region/AreaSelection.h"
#include "quillora/shell/region/ScrollingSelection.h"
#include "quillora/tools/TextReading.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <unistd.h>

namespace quillora::shell {
namespace {

// The shell's text-reading job list over the real serial reading queue.
class SharedTextReadQueue final : public tools::TextReadQueue {
public:
    void enqueue(tools::TextReadJob job) override {
        switch (job) {
        case tools::TextReadJob::warmUpTextRecognition:
            tools::text::TextReadQueue::shared()->enqueue([](tools::text::TextRead& read) {
                tools::text::warmUpTextRecognition(read);
            });
            break;
        }
    }
};

// The page selector on every screen, handing the choice to the scrolling capture controller.
class SelectorOnScreens final : public scrolling::controller::PageSelector {
public:
    explicit SelectorOnScreens(std::shared_ptr<scrolling::ScrollTargetReceiver> receiver)
        : selection_(new region::ScrollingSelection(std::move(receiver), region::listOnScreenWindows(false))) {
        selection_->show();
    }
    ~SelectorOnScreens() override { close(); }
    void close() override {
        if (!selection_) return;
        selection_->close();
        selection_->deleteLater();
        selection_ = nullptr;
    }

private:
    QPointer<region::ScrollingSelection> selection_;
};

std::unique_ptr<scrolling::ScrollingCaptureController> makeScrollingCapture() {
    namespace ctl = scrolling::controller;
    static const std::shared_ptr<ctl::ScrollDesktop> desktop = ctl::makeX11ScrollDesktop();
    ctl::ControllerOptions o;
    o.desktop = desktop;
    o.postToOwner = [](std::function<void()> f) {
        if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
    };
    o.ownPid = static_cast<int>(::getpid());
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    o.scale = screen ? screen->devicePixelRatio() : 1;
    o.makeSelector = [](std::shared_ptr<scrolling::ScrollTargetReceiver> receiver) -> std::unique_ptr<ctl::PageSelector> {
        return std::make_unique<SelectorOnScreens>(std::move(receiver));
    };
    o.makeStage = [](capture::region::GRect area, std::function<void()> save, std::function<void()> cancel) -> std::unique_ptr<ctl::ScrollStage> {
        QScreen* on = QGuiApplication::screenAt(QPoint(int(area.midX()), int(area.midY())));
        if (!on) on = QGuiApplication::primaryScreen();
        const QRect g = on ? on->geometry() : QRect(0, 0, 1, 1);
        return std::make_unique<ctl::PillStage>(area, capture::region::GRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                                                std::move(save), std::move(cancel));
    };
    return std::make_unique<ctl::ScrollingCaptureController>(std::move(o));
}

} // namespace

Neighbours makeNeighbours(platform::Settings& settings, std::function<QMenuBar*(QMainWindow*)> makeMenuBar) {
    Neighbours n = makeNullNeighbours(settings);
    editor::EditorWindowOptions options;
    options.defaults = std::make_shared<editorcontrols::SettingsDefaultsStore>(settings);
    auto activation = n.activationPolicy;
    options.onWindowsChanged = [activation] { activation->syncActivationPolicyWithWindows(); };
    options.makeMenuBar = std::move(makeMenuBar);
    options.makeHighlightDetector = editor::makeApplicationHighlightDetector;
    n.editorWindow = std::make_unique<editor::EditorWindowController>(options);
    n.whiteboardWindow = std::make_unique<editor::EditorWindowController>(options);
    n.unifiedViewer = std::make_unique<editor::ViewerController>(options);
    n.editableDocumentStore = std::make_shared<editor::DocumentStoreAdapter>(editor::EditableDocumentStore::shared());
    n.textReadQueue = std::make_shared<SharedTextReadQueue>();
    n.makeScrollingCaptureController = makeScrollingCapture;
    return n;
}

} // namespace quillora::shell

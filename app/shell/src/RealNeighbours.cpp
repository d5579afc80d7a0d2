#include "quillora/shell/RealNeighbours.h"

#include "quillora/editor/CanvasHosting.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editorcontrols/SettingsDefaultsStore.h"
#include "quillora/tools/TextReading.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

namespace quillora::shell {
namespace {

// The text reader's engines (tens of megabytes each) are loaded by the warm-up after a capture and
// by the editors' reads. A minute after the last warm-up or window change, with no editor or
// viewer window open, they are let go on the reading queue (after any read still waiting there).
class EngineRelease final : public QObject {
public:
    EngineRelease() {
        timer_.setSingleShot(true);
        timer_.setInterval(60 * 1000);
        connect(&timer_, &QTimer::timeout, this, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && qobject_cast<QMainWindow*>(w)) return; // a later change asks again
            tools::text::TextReadQueue::shared()->enqueue([](tools::text::TextRead&) {
                tools::text::releaseTextRecognitionEngines();
            });
        });
    }
    void poke() { timer_.start(); }

private:
    QTimer timer_;
};

EngineRelease& engineRelease() {
    static auto* release = new EngineRelease; // lives with the application
    return *release;
}

// The shell's text-reading job list over the real serial reading queue.
class SharedTextReadQueue final : public tools::TextReadQueue {
public:
    void enqueue(tools::TextReadJob job) override {
        switch (job) {
        case tools::TextReadJob::warmUpTextRecognition:
            tools::text::TextReadQueue::shared()->enqueue([](tools::text::TextRead& read) {
                tools::text::warmUpTextRecognition(read);
            });
            engineRelease().poke();
            break;
        }
    }
};

} // namespace

Neighbours makeNeighbours(platform::Settings& settings, std::function<QMenuBar*(QMainWindow*)> makeMenuBar) {
    Neighbours n = makeNullNeighbours(settings);
    editor::EditorWindowOptions options;
    options.defaults = std::make_shared<editorcontrols::SettingsDefaultsStore>(settings);
    auto activation = n.activationPolicy;
    options.onWindowsChanged = [activation] {
        activation->syncActivationPolicyWithWindows();
        engineRelease().poke();
    };
    options.makeMenuBar = std::move(makeMenuBar);
    options.makeHighlightDetector = editor::makeApplicationHighlightDetector;
    n.editorWindow = std::make_unique<editor::EditorWindowController>(options);
    n.whiteboardWindow = std::make_unique<editor::EditorWindowController>(options);
    n.unifiedViewer = std::make_unique<editor::ViewerController>(options);
    n.editableDocumentStore = std::make_shared<editor::DocumentStoreAdapter>(editor::EditableDocumentStore::shared());
    n.textReadQueue = std::make_shared<SharedTextReadQueue>();
    return n;
}

} // namespace quillora::shell

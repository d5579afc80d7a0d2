#include "quillora/shell/RealNeighbours.h"

#include "quillora/editor/CanvasHosting.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editorcontrols/SettingsDefaultsStore.h"
#include "quillora/recordingcore/RecordingShareMirror.h"
#include "quillora/tools/TextReading.h"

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

// Brings every recording folder's manifest up to date with the edits saved in its descriptor.
class ShareMirror final : public exporting::RecordingShareMirror {
public:
    int mirrorAll(const std::filesystem::path& libraryFolder, const std::filesystem::path& recordingsRoot) override {
        return recordingcore::RecordingShareMirror::mirrorAll(libraryFolder, recordingsRoot);
    }
};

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
    n.recordingShareMirror = std::make_shared<ShareMirror>();
    return n;
}

} // namespace quillora::shell

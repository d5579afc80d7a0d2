#include "quillora/viewer/ViewerHosting.h"

#include "quillora/recordingcore/QShowBundle.h"
#include "quillora/viewer/RecordingShare.h"

namespace quillora::viewer {

void installRecordingViewer(editor::EditorWindowOptions& options, RecordingViewer::Options viewerOptions,
                            std::function<void(RecordingViewer&)> configure) {
    options.makeRecordingContent = [viewerOptions, configure](const library::ImageEntry& entry) -> std::unique_ptr<editor::RecordingContent> {
        auto viewer = std::make_unique<RecordingViewer>(entry, viewerOptions);
        if (configure) configure(*viewer);
        return viewer;
    };
    // Ctrl+Shift+S: the export dialog, the save dialog and the exporter, on the viewer's window.
    options.exportRecording = [](QWidget* window, const library::ImageEntry& entry) {
        RecordingShareController::presentForEntry(window, entry.path);
    };
    options.handOffBundleExists = [](const QString& stem) {
        return recordingcore::QShowBundleLocator::bundleExists(stem.toStdString());
    };
}

} // namespace quillora::viewer

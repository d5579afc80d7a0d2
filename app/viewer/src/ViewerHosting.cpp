#include "quillora/viewer/ViewerHosting.h"

namespace quillora::viewer {

void installRecordingViewer(editor::EditorWindowOptions& options, RecordingViewer::Options viewerOptions,
                            std::function<void(RecordingViewer&)> configure) {
    options.makeRecordingContent = [viewerOptions, configure](const library::ImageEntry& entry) -> std::unique_ptr<editor::RecordingContent> {
        auto viewer = std::make_unique<RecordingViewer>(entry, viewerOptions);
        if (configure) configure(*viewer);
        return viewer;
    };
}

} // namespace quillora::viewer

#pragma once
// Hands the unified viewer the recording player: the factory EditorWindowOptions::makeRecordingContent
// takes, making a RecordingViewer for each recording entry shown.
#include "quillora/editor/EditorWindowController.h"
#include "quillora/viewer/RecordingViewer.h"

namespace quillora::viewer {

// `configure` may adjust each viewer before the window builds its content (tools, tests).
void installRecordingViewer(editor::EditorWindowOptions& options, RecordingViewer::Options viewerOptions = {},
                            std::function<void(RecordingViewer&)> configure = {});

} // namespace quillora::viewer

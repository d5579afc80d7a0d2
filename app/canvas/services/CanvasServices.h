#pragma once
// What the shell uses of the annotation canvas: undo, redo and whether there are unsaved changes.
// The real canvas is a widget that also derives from AnnotationCanvasView; the shell recognises it
// by a dynamic_cast of a scroll area's content widget.
#include "quillora/common/ServiceSupport.h"

namespace quillora::canvas {

class AnnotationCanvasView {
public:
    virtual ~AnnotationCanvasView() = default;
    virtual void undo() = 0;
    virtual void redo() = 0;
    // True when the canvas differs from its last saved document.
    virtual bool hasUnsavedChanges() const = 0;
};

class NullAnnotationCanvasView final : public AnnotationCanvasView {
public:
    void undo() override {}
    void redo() override {}
    bool hasUnsavedChanges() const override { return false; }
};

class RecordingAnnotationCanvasView final : public AnnotationCanvasView {
public:
    mutable services::CallLog log;
    bool unsavedChanges = false;

    void undo() override { log.record("undo"); }
    void redo() override { log.record("redo"); }
    bool hasUnsavedChanges() const override {
        log.record("hasUnsavedChanges");
        return unsavedChanges;
    }
};

} // namespace quillora::canvas

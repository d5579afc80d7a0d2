#pragma once
// The annotation that replaces a recognised pen stroke, and the process-wide smart-shape switch.
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/Observable.h"
#include "quillora/recognition/SmartShape.h"

#include <memory>

namespace quillora::recognition {

// The new annotation takes the stroke's colour, width and identifier, so selection and undo
// snapshots that name the stroke keep pointing at its replacement. Recognised rectangles are
// never rounded or filled; arrows start unattached.
editor::AnnotationPtr makeSmartShapeAnnotation(const SmartShape& shape, const editor::PenAnnotation& pen);

// The one switch shared by every editor window (made on first use, thread-safe). Not persisted:
// recognition is on at every launch.
std::shared_ptr<editor::SmartShapePreferences> sharedSmartShapePreferences();

} // namespace quillora::recognition

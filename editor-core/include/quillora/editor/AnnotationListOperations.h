/*
 * Declares free functions that work on an annotation list handed in by the caller, covering
 * cropping, note arrows, colour, copying and the placing of notes. Those that return nothing take
 * the list as const and act on the annotations it refers to, so every other holder of those
 * annotations sees the change. Those that return a list leave the caller to put it to use.
 */
#pragma once
// Operations on a canvas's ordered annotation list (list order is drawing order).
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"

#include <optional>
#include <unordered_set>

namespace quillora::editor {

using UuidSet = std::unordered_set<Uuid>;

UuidSet annotationIDsHiddenByCrop(const AnnotationList& annotations, const Rect& imageRect, const Rect& cropRect);
AnnotationList annotationsInRect(const AnnotationList& annotations, const std::optional<Rect>& rect,
                                 const std::optional<UuidSet>& hiddenIDs);
void reattachNoteArrows(const AnnotationList& annotations);
void detachArrowsFromNote(const Uuid& noteID, const AnnotationList& annotations);
AnnotationList annotationsWithAttachedArrows(const AnnotationList& selection, const AnnotationList& annotations);
void syncNoteArrowColors(const CalloutAnnotation& note, const AnnotationList& annotations);
double arrowStrokeWidthForNote(const CalloutAnnotation* note, const AnnotationList& annotations, double defaultWidth);
void applyColorToAnnotations(const AnnotationList& annotations, const Color& color);
// The given list is const and does not grow, so the duplicates appear on a canvas only once the
// caller adds them.
AnnotationList duplicateAnnotations(const AnnotationList& annotations, Point offset);
// Copies every annotation keeping its identity (an undo snapshot).
AnnotationList copyAnnotations(const AnnotationList& annotations);
Point makeNoteForArrow(CalloutShape shape, const ArrowAnnotation& arrow, Size size, double fontSize);
std::vector<Rect> occupiedRects(const ArrowAnnotation& arrow);
// The result can be empty, so check it before using the rectangle.
std::optional<Rect> placeNoteForArrow(const ArrowAnnotation& arrow, CalloutShape shape,
                                      const std::optional<Rect>& preferredRect, const Rect& visibleRect, Size size,
                                      double fontSize);

} // namespace quillora::editor

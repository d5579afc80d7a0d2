#pragma once
// The painting shared by the drawing overlay and the laser surfaces: fading strokes, the stroke
// being drawn, and the glowing dot that stands in for the hidden pointer.
#include "quillora/recording/session/SessionPorts.h"

#include <QPointF>
#include <QRegion>

#include <functional>

class QPainter;
class QWidget;

namespace quillora::recording::session {

// Seconds since 1 January 2001, UTC: the clock of stroke times.
double strokeNow();

// `dot` in view coordinates (bottom-left origin, y up); drawn with radius max(9 × scale, 1) at
// `opacity` (nothing at 0.001 or below).
void paintStrokeSurface(QPainter& painter, const QWidget& surface, const std::vector<Stroke>& committed,
                        const std::optional<Stroke>& inProgress, double fadeDuration, double now,
                        std::optional<QPointF> dot, double dotOpacity, double dotScale);

// Where a surface draws something (strokes with their glow, the dot), in widget coordinates.
QRegion strokeRegion(const QWidget& surface, const std::vector<Stroke>& committed, const std::optional<Stroke>& inProgress,
                     std::optional<QPointF> dot);

// A surface that cannot be translucent (no compositing manager) is shaped to the pixels `paint`
// covers at least half within `bounds` (its strokeRegion), so no box of its own background shows
// around the strokes and the dot. `paint` draws in widget coordinates.
QRegion paintedShape(const QRegion& bounds, const std::function<void(QPainter&)>& paint);

// Under a shaped, opaque surface the glow's half-covered edge blends into the strokes' red rather
// than the panel's grey; with translucency nothing is filled.
void fillBehindStrokes(QPainter& painter, const QWidget& surface);

} // namespace quillora::recording::session

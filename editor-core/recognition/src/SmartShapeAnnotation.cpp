/*
 * Builds the annotation that replaces a pen stroke once its shape is known, taking colour, stroke
 * width and id from the pen. It also hands out the one preferences object for this feature.
 */
#include "quillora/recognition/SmartShapeAnnotation.h"

namespace quillora::recognition {

editor::AnnotationPtr makeSmartShapeAnnotation(const SmartShape& shape, const editor::PenAnnotation& pen) {
    using namespace editor;
    const auto& p = shape.points;
    AnnotationPtr made;
    switch (shape.kind) {
    case SmartShapeKind::line:
        made = std::make_shared<PenAnnotation>(std::vector<Point>{p[0], p[1]}, pen.color(), pen.strokeWidth());
        break;
    case SmartShapeKind::rectangle:
        // For rectangles and ellipses p[1] holds a width and height, not a second corner.
        made = std::make_shared<RectAnnotation>(p[0], Size{p[1].x, p[1].y}, pen.color(), pen.strokeWidth(), 0,
                                                std::nullopt);
        break;
    case SmartShapeKind::ellipse:
        made = std::make_shared<EllipseAnnotation>(p[0], Size{p[1].x, p[1].y}, pen.color(), pen.strokeWidth());
        break;
    case SmartShapeKind::arrow:
        made = std::make_shared<ArrowAnnotation>(p[0], p[1], std::nullopt, std::nullopt, pen.color(), pen.strokeWidth());
        break;
    case SmartShapeKind::curvedArrow:
        made = std::make_shared<ArrowAnnotation>(p[0], p[1], p[2], std::nullopt, pen.color(), pen.strokeWidth());
        break;
    case SmartShapeKind::bezierArrow:
        made = std::make_shared<ArrowAnnotation>(p[0], p[1], p[2], p[3], pen.color(), pen.strokeWidth());
        break;
    }
    // Taking over the pen's id lets the new annotation stand in for the stroke wherever it is
    // looked up by id.
    made->setId(pen.id());
    return made;
}

// Created on the first call and then shared, so a change made through one holder is seen by the
// others.
std::shared_ptr<editor::SmartShapePreferences> sharedSmartShapePreferences() {
    static const auto shared = std::make_shared<editor::SmartShapePreferences>(true);
    return shared;
}

} // namespace quillora::recognition

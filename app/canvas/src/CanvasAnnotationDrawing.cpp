// Drawing of annotations and the accessibility elements of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- drawing -------------------------------------------------------------------------------------------------

Path CanvasController::annotationOutlinePath(const ShapeAnnotation& annotation) const {
    Path path;
    if (auto arrow = dynamic_cast<const ArrowAnnotation*>(&annotation)) {
        path.moveTo(arrow->startPoint());
        if (auto c = arrow->controlPoint()) {
            if (auto c2 = arrow->controlPoint2()) path.cubicTo(*c, *c2, arrow->endPoint());
            else path.quadTo(*c, arrow->endPoint());
        } else {
            path.lineTo(arrow->endPoint());
        }
    } else if (auto r = dynamic_cast<const RectAnnotation*>(&annotation)) {
        Rect b = Rect(r->origin, r->size).standardized();
        if (r->cornerRadius > 0) path.addRoundedRect(b, r->cornerRadius + r->strokeWidth() / 2);
        else path.addRect(b);
    } else if (auto e = dynamic_cast<const EllipseAnnotation*>(&annotation)) {
        path.addEllipse(Rect(e->origin, e->size).standardized());
    } else if (auto c = dynamic_cast<const CounterAnnotation*>(&annotation)) {
        path.addEllipse(c->bounds());
    } else if (auto pen = dynamic_cast<const PenAnnotation*>(&annotation)) {
        const auto& pts = pen->points();
        if (!pts.empty() && std::all_of(pts.begin(), pts.end(), [&](Point q) { return q == pts.front(); }))
            path.addEllipse(pen->bounds());
        else
            path = pen->smoothedPath();
    } else if (auto note = dynamic_cast<const CalloutAnnotation*>(&annotation)) {
        Rect b = note->bubbleRect().standardized();
        if (note->shape == CalloutShape::plainLabel) path.addRect(b);
        else path.addRoundedRect(b, std::min(std::max(note->fontSize / 2, 4.0), std::min(b.width(), b.height()) / 2));
    } else {
        path.addRect(annotation.bounds());
    }
    return path;
}

void CanvasController::drawAnnotation(const ShapeAnnotation& annotation, Painter& painter, bool forExport,
                                      AnnotationPaintCache* cache) const {
    auto clip = cropClipRect(annotation, forExport);
    painter.save();
    if (clip) painter.clipToRect(*clip);
    // The stroke that a divider preview would replace fades back behind the preview.
    if (!forExport && dividerPreview_ && dividerStrokeID_ == annotation.id()) painter.setAlpha(0.18);
    if (!forExport && morph_ && morph_->id == annotation.id()) {
        double t = std::clamp((now() - morph_->start) / 0.15, 0.0, 1.0);
        painter.save();
        painter.setAlpha(1 - t);
        morph_->ghost->draw(painter, 1);
        painter.restore();
        painter.setAlpha(t);
    }
    if (cache && !forExport)
        cache->paint(annotation, painter, [&annotation](Painter& p) { annotation.draw(p, 1); });
    else
        annotation.draw(painter, 1);
    painter.restore();
}

void CanvasController::drawAnnotations(Painter& painter, const Rect& dirty, bool forExport,
                                       AnnotationPaintCache* cache) const {
    auto visible = visibleAnnotations();
    auto drawPass = [&](auto&& belongs) {
        for (auto& a : visible) {
            if (!belongs(a)) continue;
            Rect b = a->bounds();
            // Notes paint a shadow beyond their bounds; a small margin keeps it.
            Rect grown(b.minX() - 24, b.minY() - 24, b.width() + 48, b.height() + 48);
            if (!dirty.isNull() && !grown.intersects(dirty) && !as<SpotlightAnnotation>(a)) continue;
            drawAnnotation(*a, painter, forExport, cache);
        }
    };
    if (forExport) {
        drawPass([](const AnnotationPtr&) { return true; });
        return;
    }
    drawWhiteboardFrame(painter);
    // Blurs lie under every other annotation, spotlights over blurs, whatever the list order;
    // the arrow being placed is drawn as the preview instead.
    drawPass([](const AnnotationPtr& a) { return as<BlurAnnotation>(a) != nullptr; });
    drawPass([](const AnnotationPtr& a) { return as<SpotlightAnnotation>(a) != nullptr; });
    drawPass([this](const AnnotationPtr& a) {
        return !as<BlurAnnotation>(a) && !as<SpotlightAnnotation>(a) &&
               !(connectionPreview_ && connectionPreview_->id() == a->id());
    });
    drawDividerPreview(painter);
    drawCanvasChrome(painter);
}

std::optional<Rect> CanvasController::selectionChromeRect() const {
    auto selection = selectedAnnotations();
    if (selection.empty()) return std::nullopt;
    Rect r = Rect::null();
    for (auto& a : selection) r = r.united(a->frame());
    return r;
}

double CanvasController::backgroundLuminance(const Rect& rect) const {
    // Beside the image the background is the canvas colour.
    const double canvasLuminance = 0.299 * canvasColor.red + 0.587 * canvasColor.green + 0.114 * canvasColor.blue;
    if (!image_ || imageRect_.isEmpty() || rect.isEmpty()) return canvasLuminance;
    Rect r = rect.standardized().intersection(imageRect_);
    if (r.isNull() || r.isEmpty()) return canvasLuminance;
    double sx = image_->width / imageRect_.width(), sy = image_->height / imageRect_.height();
    int x0 = std::clamp(static_cast<int>((r.minX() - imageRect_.minX()) * sx), 0, image_->width - 1);
    int y0 = std::clamp(static_cast<int>((r.minY() - imageRect_.minY()) * sy), 0, image_->height - 1);
    int x1 = std::clamp(static_cast<int>(std::ceil((r.maxX() - imageRect_.minX()) * sx)), x0 + 1, image_->width);
    int y1 = std::clamp(static_cast<int>(std::ceil((r.maxY() - imageRect_.minY()) * sy)), y0 + 1, image_->height);
    double sr = 0, sg = 0, sb = 0;
    long n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const auto* px = &image_->pixels[(static_cast<size_t>(y) * image_->width + x) * 4];
            sr += px[0];
            sg += px[1];
            sb += px[2];
            ++n;
        }
    if (n == 0) return 1;
    return (0.299 * sr + 0.587 * sg + 0.114 * sb) / (255.0 * n);
}

// --- accessibility ---------------------------------------------------------------------------------------------

std::string CanvasController::accessibilityLabel() const {
    return imageRect_.isEmpty() ? "Whiteboard canvas" : "Annotation canvas";
}

std::vector<AnnotationAccessibility> CanvasController::accessibilityChildren() const {
    std::vector<AnnotationAccessibility> out;
    auto selection = selectedAnnotations();
    for (auto& a : visibleAnnotations()) {
        AnnotationAccessibility e;
        e.id = a->id();
        e.frame = a->frame();
        e.role = a->isSelectable() ? "button" : "image";
        e.selected = findByID(selection, a->id()) != nullptr;
        e.identifier = "annotation-" + upperCased(a->id().toString());
        e.help = a->isSelectable() ? "Select to move with arrow keys or use the annotation controls."
                                   : "Use Undo to remove the most recent annotation.";
        if (auto note = as<CalloutAnnotation>(a)) e.label = "Note: " + note->text;
        else if (as<PenAnnotation>(a)) e.label = "Pen stroke";
        else if (as<RectAnnotation>(a)) e.label = "Rectangle";
        else if (as<EllipseAnnotation>(a)) e.label = "Ellipse";
        else if (as<ArrowAnnotation>(a)) e.label = "Arrow";
        else if (auto c = as<CounterAnnotation>(a)) e.label = "Counter " + std::to_string(c->number);
        else if (as<BlurAnnotation>(a)) e.label = "Blur";
        else if (as<SpotlightAnnotation>(a)) e.label = "Spotlight";
        else e.label = "Highlight";
        out.push_back(std::move(e));
    }
    return out;
}

bool CanvasController::accessibilityPress(const Uuid& id) { return selectAnnotationByID(id, false); }

} // namespace quillora::canvas

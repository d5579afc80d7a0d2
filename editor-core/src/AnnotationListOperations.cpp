/*
 * Works on lists of shared annotations, above all on the link between a note and its arrows. That
 * link is stored only in the arrow, as the note's ID, so every question about it is answered by
 * searching the list passed in. Some functions change the annotations in place, some return a new
 * list holding the same objects, and the copying ones return new objects. The last group finds
 * room for a new note at the start of an existing arrow.
 */
#include "quillora/editor/AnnotationListOperations.h"

#include <unordered_map>

namespace quillora::editor {

// Collects what stays and returns the rest. A crop of 10 or less on either side hides nothing.
UuidSet annotationIDsHiddenByCrop(const AnnotationList& annotations, const Rect& imageRect, const Rect& cropRect) {
    Rect C = cropRect.standardized();
    if (!(C.width() > 10 && C.height() > 10)) return {};
    UuidSet kept;
    for (const auto& a : annotations) {
        Rect b = a->bounds().standardized();
        // Something wholly outside the image stays too: the crop only cuts away what lies on the
        // picture.
        if (as<SpotlightAnnotation>(a) || b.intersects(C) || !b.intersects(imageRect)) kept.insert(a->id());
    }
    // One pass in list order over the linked arrows: a kept arrow brings in its note, otherwise a
    // kept note brings in the arrow.
    for (const auto& a : annotations) {
        auto arrow = as<ArrowAnnotation>(a);
        if (!arrow || !arrow->sourceNoteID()) continue;
        const Uuid& note = *arrow->sourceNoteID();
        if (kept.count(arrow->id())) kept.insert(note);
        else if (kept.count(note)) kept.insert(arrow->id());
    }
    UuidSet hidden;
    for (const auto& a : annotations)
        if (!kept.count(a->id())) hidden.insert(a->id());
    return hidden;
}

AnnotationList annotationsInRect(const AnnotationList& annotations, const std::optional<Rect>& rect,
                                 const std::optional<UuidSet>& hiddenIDs) {
    if (!rect) return annotations;
    Rect r = rect->standardized();
    // A missing rect, or one of at most 1 on a side, means no restriction at all.
    if (r.width() <= 1 || r.height() <= 1) return annotations;
    AnnotationList out;
    for (const auto& a : annotations) {
        // When hiddenIDs is given, anything not in it passes untested, and only the hidden ones
        // must touch the rect.
        if ((hiddenIDs && !hiddenIDs->count(a->id())) || as<SpotlightAnnotation>(a) || a->bounds().intersects(r))
            out.push_back(a);
    }
    return out;
}

namespace {
// Matches callouts only, so an ID that belongs to another kind of annotation gives null.
std::shared_ptr<CalloutAnnotation> findNote(const AnnotationList& annotations, const Uuid& id) {
    for (const auto& a : annotations)
        if (auto note = as<CalloutAnnotation>(a); note && note->id() == id) return note;
    return nullptr;
}
} // namespace

// Moves the start of each linked arrow back onto its note's edge after either has changed. Arrows
// whose note is not in the list are left alone.
void reattachNoteArrows(const AnnotationList& annotations) {
    for (const auto& a : annotations) {
        auto arrow = as<ArrowAnnotation>(a);
        if (!arrow || !arrow->sourceNoteID()) continue;
        auto note = findNote(annotations, *arrow->sourceNoteID());
        if (!note) continue;
        const auto& frame = arrow->sourceLabelFrame();
        // While the bubble still has the recorded frame and the arrow starts on its edge (within
        // 0.001), that start is kept, even if it is not the point the calculation below would
        // choose.
        if (frame && frame->origin == note->bubbleOrigin && frame->size == note->bubbleSize &&
            distance(arrow->startPoint(), note->edgeAttachPoint(arrow->startPoint())) < 0.001)
            continue;
        arrow->setSourceLabelFrame(std::nullopt);
        // Aims at the first control point if there is one, so a curved arrow leaves the note in
        // the direction it bends.
        Point T = arrow->controlPoint().value_or(arrow->endPoint());
        Point p = note->edgeAttachPoint(T);
        if (distance(p, arrow->startPoint()) > 0.0001) arrow->setStartPoint(p);
    }
}

void detachArrowsFromNote(const Uuid& noteID, const AnnotationList& annotations) {
    for (const auto& a : annotations)
        if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID() == noteID)
            arrow->setSourceNoteID(std::nullopt);
}

// Selecting one arrow brings in its note and, through that note, the other arrows linked to it.
// The selection comes first in its own order, then the additions in list order, each ID once.
AnnotationList annotationsWithAttachedArrows(const AnnotationList& selection, const AnnotationList& annotations) {
    UuidSet S;
    for (const auto& a : selection) {
        if (as<CalloutAnnotation>(a)) S.insert(a->id());
        if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID()) S.insert(*arrow->sourceNoteID());
    }
    AnnotationList out;
    UuidSet seen;
    auto add = [&](const AnnotationPtr& a) {
        if (seen.insert(a->id()).second) out.push_back(a);
    };
    for (const auto& a : selection) add(a);
    for (const auto& a : annotations) {
        if (as<CalloutAnnotation>(a) && S.count(a->id())) add(a);
        else if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID() && S.count(*arrow->sourceNoteID()))
            add(a);
    }
    return out;
}

void syncNoteArrowColors(const CalloutAnnotation& note, const AnnotationList& annotations) {
    // A plain label's arrows follow its text colour, those of other shapes the note's own colour.
    Color c = note.shape == CalloutShape::plainLabel ? note.effectiveTextColor() : note.color();
    for (const auto& a : annotations)
        if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID() == note.id()) arrow->setColor(c);
}

// The note's own width wins, then that of the last linked arrow in the list, then the default.
double arrowStrokeWidthForNote(const CalloutAnnotation* note, const AnnotationList& annotations, double defaultWidth) {
    if (!note) return defaultWidth;
    if (note->arrowStrokeWidth) return *note->arrowStrokeWidth;
    std::optional<double> width;
    for (const auto& a : annotations)
        if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID() == note->id())
            width = arrow->strokeWidth();
    return width.value_or(defaultWidth);
}

void applyColorToAnnotations(const AnnotationList& annotations, const Color& color) {
    for (const auto& a : annotations) {
        a->setColor(color);
        // Clears a plain label's text override, so an earlier text colour can't outlive the new
        // one; other shapes keep theirs.
        if (auto note = as<CalloutAnnotation>(a); note && note->shape == CalloutShape::plainLabel)
            note->textColorOverride.reset();
    }
}

AnnotationList copyAnnotations(const AnnotationList& annotations) {
    AnnotationList out;
    out.reserve(annotations.size());
    for (const auto& a : annotations) out.push_back(a->copy());
    return out;
}

AnnotationList duplicateAnnotations(const AnnotationList& annotations, Point offset) {
    std::unordered_map<Uuid, Uuid> newIDs;
    // All new IDs are made before any copying, because an arrow may stand before its note in the
    // list.
    for (const auto& a : annotations) newIDs.emplace(a->id(), Uuid::random());
    AnnotationList out;
    out.reserve(annotations.size());
    for (const auto& a : annotations) {
        AnnotationPtr c = a->copy();
        c->setId(newIDs.at(a->id()));
        if (auto arrow = as<ArrowAnnotation>(c)) {
            std::optional<Uuid> link;
            if (arrow->sourceNoteID()) {
                auto it = newIDs.find(*arrow->sourceNoteID());
                // The link survives only if the note itself was copied; an arrow copied alone
                // comes out unlinked.
                bool noteCopied = it != newIDs.end() && findNote(annotations, *arrow->sourceNoteID()) != nullptr;
                if (noteCopied) link = it->second;
            }
            auto frame = arrow->sourceLabelFrame();
            arrow->setSourceNoteID(link);
            // The frame goes back only together with a link, since a record with a frame but no
            // source note is refused by makeAnnotation.
            if (link) arrow->setSourceLabelFrame(frame);
        }
        c->move(offset.x, offset.y);
        out.push_back(std::move(c));
    }
    // Has to wait until the whole list has moved, when both ends of each link are in their final
    // place.
    reattachNoteArrows(out);
    return out;
}

// Returns the origin for a bubble of this size whose edge meets the arrow's start. A trial note at
// (0, 0) gives the edge point facing the arrow's direction, which is then subtracted: if that is
// (86, 14), a start at (200, 100) gives (114, 86).
Point makeNoteForArrow(CalloutShape shape, const ArrowAnnotation& arrow, Size size, double fontSize) {
    CalloutAnnotation note({0, 0}, size, "", fontSize, Color::black(), std::nullopt, {}, TailStyle::straight, shape);
    Point d = arrow.controlPoint().value_or(arrow.endPoint()) - arrow.startPoint();
    // Falls back from control to end point, then to pointing right, so the direction is never
    // zero.
    if (d.length() < 0.0001) d = arrow.endPoint() - arrow.startPoint();
    if (d.length() < 0.0001) d = {1, 0};
    Point e = note.edgeAttachPoint({size.width / 2 + d.x, size.height / 2 + d.y});
    return arrow.startPoint() - e;
}

std::vector<Rect> occupiedRects(const ArrowAnnotation& arrow) {
    double w = arrow.strokeWidth();
    ArrowCurve c = arrow.curve();
    auto square = [](Point centre, double half) { return Rect(centre.x - half, centre.y - half, 2 * half, 2 * half); };
    std::vector<Rect> out{square(arrow.startPoint(), 12), square(c.pointAt(0.5), 12), square(arrow.endPoint(), 12)};
    // Room for the arrow head, growing with the stroke: width 4 gives hypot(12, 8.8) + 2, about
    // 16.9 each way.
    out.push_back(square(arrow.endPoint(), std::hypot(std::max(3 * w, 10.0), std::max(2.2 * w, 7.0)) + 2));
    // The curve is covered by 64 small boxes, each widened by half the stroke plus 2, and by at
    // least 3.
    double grow = std::max(w / 2 + 2, 3.0);
    for (int i = 1; i <= 64; ++i)
        out.push_back(rectSpanning(c.pointAt((i - 1) / 64.0), c.pointAt(i / 64.0)).insetBy(-grow, -grow));
    return out;
}

std::optional<Rect> placeNoteForArrow(const ArrowAnnotation& arrow, CalloutShape shape,
                                      const std::optional<Rect>& preferredRect, const Rect& visibleRect, Size size,
                                      double fontSize) {
    Rect inset = visibleRect.insetBy(4, 4);
    // The start must be visible and an 86 x 28 slot must fit inside the margin, so the clamping
    // below can't cross its own limits.
    if (!visibleRect.contains(arrow.startPoint()) || inset.isNull() || inset.width() < 86 || inset.height() < 28)
        return std::nullopt;
    Rect candidate = preferredRect ? *preferredRect : Rect(makeNoteForArrow(shape, arrow, size, fontSize), size);
    // A wish that fits is taken as it is, without testing it against the arrow.
    if (inset.contains(candidate)) return candidate;
    Point s = arrow.startPoint();
    // Besides the wish and the borders, these put the slot 16 clear of the start on either side
    // (102 = 86 + 16, 44 = 28 + 16) or centred on it (43 and 14 are half its size). 16 clears the
    // 12 kept free around the start.
    const double lefts[] = {candidate.minX(), s.x - 102, s.x + 16, s.x - 43, inset.minX(), inset.maxX() - 86};
    const double tops[] = {candidate.minY(), s.y - 44, s.y + 16, s.y - 14, inset.minY(), inset.maxY() - 28};
    auto occupied = occupiedRects(arrow);
    std::optional<Rect> best;
    double bestDistance = 0;
    for (double x0 : lefts) {
        for (double y0 : tops) {
            double x = std::max(inset.minX(), std::min(x0, inset.maxX() - 86));
            double y = std::max(inset.minY(), std::min(y0, inset.maxY() - 28));
            Rect slot(x, y, 86, 28);
            if (!inset.contains(slot)) continue;
            bool free = true;
            for (const Rect& o : occupied)
                if (slot.intersects(o)) {
                    free = false;
                    break;
                }
            if (!free) continue;
            // The nearest free slot to the wish wins, and on a tie the first one tried. If all are
            // blocked, the result is empty.
            double d = distance(slot.center(), candidate.center());
            if (!best || d < bestDistance) {
                best = slot;
                bestDistance = d;
            }
        }
    }
    return best;
}

} // namespace quillora::editor

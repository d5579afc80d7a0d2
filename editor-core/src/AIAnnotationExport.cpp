/*
 * Describes the notes in an exported picture as JSON, in that picture's own pixels. make works out
 * again which part of the canvas the picture covers, refuses if the given pixel size disagrees,
 * then turns each fully visible note and the points it refers to into pixel coordinates. Notes
 * that fail a visibility test are only counted. The image's hash goes into the result, so the text
 * can be matched to one exact file; encoded then writes it out.
 */
#include "quillora/editor/AIAnnotationExport.h"

#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/Sha256.h"

#include <cmath>

namespace quillora::editor {

namespace {
[[noreturn]] void noExport() { throw EditableImageError(); }

// Whitespace and line breaks at both ends, as the note's text would be trimmed for emptiness.
bool isBlank(const std::string& text) {
    // Steps over one whole UTF-8 space at a time and stops at the first other character; empty
    // text counts as blank.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++i;
            continue;
        }
        // U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        std::string_view rest(text.data() + i, text.size() - i);
        static const char* spaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                       "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool matched = false;
        for (const char* s : spaces)
            if (rest.starts_with(s)) {
                i += std::string_view(s).size();
                matched = true;
                break;
            }
        // U+2000 to U+200A differ only in their last byte, so a range test does for all eleven.
        if (!matched && rest.size() >= 3 && (unsigned char)rest[0] == 0xE2 && (unsigned char)rest[1] == 0x80 &&
            (unsigned char)rest[2] >= 0x80 && (unsigned char)rest[2] <= 0x8A) {
            i += 3;
            matched = true;
        }
        if (!matched) return false;
    }
    return true;
}
} // namespace

AIAnnotationExport AIAnnotationExport::make(const EditableImageDocument& document, int imageWidth, int imageHeight,
                                            const Bytes& imageBytes) {
    AnnotationList live;
    live.reserve(document.annotations.size());
    // live[i] must stay the counterpart of document.annotations[i], because the covering test
    // below uses one index for both. An invalid record throws here.
    for (const auto& record : document.annotations) live.push_back(record.makeAnnotation());

    // IDs stored in the document win over a fresh calculation; either way, nothing counts as
    // hidden without a crop.
    std::optional<UuidSet> H;
    if (document.croppedAnnotationIDs) H = UuidSet(document.croppedAnnotationIDs->begin(), document.croppedAnnotationIDs->end());
    else if (document.cropRect) H = annotationIDsHiddenByCrop(live, document.imageRect, *document.cropRect);
    auto hidden = [&](const Uuid& id) { return document.cropRect && H && H->count(id) > 0; };

    editor::Rect B = document.cropRect ? document.cropRect->standardized() : document.imageRect;
    // An empty base is replaced by the null rect, so if no annotation adds an area the null check
    // below refuses the export.
    editor::Rect U = B.isEmpty() ? editor::Rect::null() : B;
    for (const auto& a : live) {
        if (as<SpotlightAnnotation>(a) || hidden(a->id())) continue;
        editor::Rect b = a->bounds();
        if (!b.isEmpty() && !b.isNull()) U = U.united(b.standardized());
    }
    if (U.isNull()) noExport();
    // The margin is added only when something sticks out of the base. With a base of 800 x 600 and
    // a note reaching x = 850, the union grows to -20..870 by -20..620, and a 900 x 700 canvas
    // clips that to 870 x 620.
    if (B.isEmpty() || !(U == B)) U = U.insetBy(-20, -20);
    editor::Rect C = U.intersection(editor::Rect(0, 0, document.canvasSize.width, document.canvasSize.height));
    if (C.isEmpty() || C.isNull()) noExport();

    double S = document.pixelScale;
    // Pixels per point come from the original image if its header can be read, otherwise from
    // pixelScale.
    if (document.originalImageData && document.imageRect.width() > 0) {
        if (auto info = readImageInfo(*document.originalImageData)) S = info->width / document.imageRect.width();
    }
    // Must round as the picture's renderer does, since the sizes are compared exactly: 870.3
    // points at scale 2 is 1740.6, so 1741 pixels are expected.
    double expectedWidth = std::ceil(C.width() * S), expectedHeight = std::ceil(C.height() * S);
    if (!std::isfinite(expectedWidth) || !std::isfinite(expectedHeight) || expectedWidth != double(imageWidth) ||
        expectedHeight != double(imageHeight))
        noExport();

    std::vector<editor::Rect> blurs;
    for (const auto& r : document.annotations)
        if (r.kind == AnnotationRecord::Kind::blur) blurs.push_back(r.rect);
    auto inBlur = [&](editor::Point p) {
        for (const auto& b : blurs)
            if (b.contains(p)) return true;
        return false;
    };

    AIAnnotationExport out;
    out.imageSHA256 = sha256HexString(sha256(imageBytes.data(), imageBytes.size()));
    out.width = imageWidth;
    out.height = imageHeight;
    for (size_t i = 0; i < document.annotations.size(); ++i) {
        const auto& note = document.annotations[i];
        if (note.kind != AnnotationRecord::Kind::callout) continue;
        const editor::Rect& R = note.rect;
        bool noteHidden = hidden(note.id);
        // A note must have text of at most 16,000 bytes, lie wholly inside the picture, and have
        // an opaque colour and text colour (the last component is alpha). One hidden by the crop
        // passes only if the crop rect still contains it whole.
        bool omit = isBlank(note.text) || note.text.size() > 16'000 || !C.contains(R) ||
                    (noteHidden && !(document.cropRect && document.cropRect->contains(R))) || note.color.empty() ||
                    note.color.back() != 1 || (note.textColor && !note.textColor->empty() && note.textColor->back() != 1);
        // Only annotations later in the list count as covering the note, and its own arrows are
        // exempt.
        for (size_t j = i + 1; !omit && j < document.annotations.size(); ++j) {
            const auto& later = document.annotations[j];
            if (later.kind == AnnotationRecord::Kind::arrow && later.sourceNoteID == note.id) continue;
            editor::Rect visible = live[j]->bounds();
            if (hidden(later.id)) visible = visible.intersection(*document.cropRect);
            if (visible.intersects(R)) omit = true;
        }
        // Blurs count wherever they stand in the list, even before the note.
        for (const auto& b : blurs)
            if (!omit && b.intersects(R)) omit = true;
        if (omit) {
            ++out.omittedNotes;
            continue;
        }
        std::vector<editor::Point> targets;
        for (editor::Point t : note.tailTargets)
            if (!noteHidden || document.cropRect->contains(t)) targets.push_back(t);
        // Searches the whole list, because a linked arrow may stand before its note.
        for (size_t j = 0; j < document.annotations.size(); ++j) {
            const auto& arrow = document.annotations[j];
            if (arrow.kind != AnnotationRecord::Kind::arrow || arrow.sourceNoteID != note.id) continue;
            // Index 1 is the arrow's end; it exists because makeAnnotation has already refused
            // arrows without two or three points.
            editor::Point end = arrow.points[1];
            if (!hidden(arrow.id) || document.cropRect->contains(end)) targets.push_back(end);
        }
        Note n;
        // Numbered by notes written, so omitted ones leave no gap.
        n.id = "note-" + std::to_string(out.notes.size() + 1);
        n.text = note.text;
        // With the picture starting at (100, 100) and S = 2, a note at (150, 120) lands on pixel
        // (100, 40).
        n.rect = {(R.x() - C.minX()) * S, (R.y() - C.minY()) * S, std::abs(R.width()) * S, std::abs(R.height()) * S};
        // A target outside the picture or under a blur is dropped, but the note stays.
        for (editor::Point t : targets)
            if (C.contains(t) && !inBlur(t)) n.targets.push_back({(t.x - C.minX()) * S, (t.y - C.minY()) * S});
        out.notes.push_back(std::move(n));
    }
    return out;
}

std::string AIAnnotationExport::encoded() const {
    // Keeps the keys in insertion order. dump throws if a text is not valid UTF-8.
    nlohmann::ordered_json j;
    j["version"] = version;
    j["imageSHA256"] = imageSHA256;
    j["width"] = width;
    j["height"] = height;
    j["coordinates"] = coordinates;
    // Made an array at once, so that no notes is written as [] and not as null.
    nlohmann::ordered_json notesJSON = nlohmann::ordered_json::array();
    for (const auto& n : notes) {
        nlohmann::ordered_json note;
        note["id"] = n.id;
        note["text"] = n.text;
        note["rect"] = {{"x", n.rect.x}, {"y", n.rect.y}, {"width", n.rect.width}, {"height", n.rect.height}};
        nlohmann::ordered_json targets = nlohmann::ordered_json::array();
        for (const auto& t : n.targets) targets.push_back({{"x", t.x}, {"y", t.y}});
        note["targets"] = std::move(targets);
        notesJSON.push_back(std::move(note));
    }
    j["notes"] = std::move(notesJSON);
    j["omittedNotes"] = omittedNotes;
    return j.dump();
}

} // namespace quillora::editor

// Editable documents and unsaved changes of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- documents ---------------------------------------------------------------------------------------------

EditableImageDocument CanvasController::makeEditableDocument(double pixelScale, std::optional<Bytes> originalImageData) {
    settlePendingShape();
    commitTextEditing(0);
    // Nothing half made goes into the file: a note arrow being placed and the tool's own gesture are
    // dropped, and arrows follow their notes as they stand now.
    cancelPendingArrowPlacement();
    if (directEditTool_) directEditTool_->cancel(*this);
    else currentTool_->cancel(*this);
    reattachNoteArrows(annotations_);
    EditableImageDocument doc;
    doc.pixelScale = pixelScale;
    doc.originalImageData = std::move(originalImageData);
    doc.imageRect = imageRect_;
    doc.canvasSize = canvasSize_;
    doc.backgroundColor = colorComponents(canvasColor);
    // Written standardised: a crop dragged up or to the left has a negative size, which no reader of
    // the file should have to turn round (the same rectangle either way).
    doc.cropRect = cropRect_ ? std::optional<Rect>(cropRect_->standardized()) : std::nullopt;
    for (auto& a : annotations_) doc.annotations.emplace_back(*a);
    // Annotations deleted since the crop was applied leave the set: the file names only what it
    // holds. A set not worked out yet stays absent (it is worked out from the file's own content).
    if (croppedAnnotationIDs_) {
        UuidSet live;
        for (const auto& a : annotations_)
            if (croppedAnnotationIDs_->count(a->id())) live.insert(a->id());
        doc.croppedAnnotationIDs = std::move(live);
    }
    return doc;
}

void CanvasController::restore(const EditableImageDocument& document) {
    document.validate();
    AnnotationList list;
    for (auto& r : document.annotations) list.push_back(r.makeAnnotation());
    rollBackInputTransaction();
    discardTextEditor();
    discardPendingShape();
    clearSelection();
    canvasSize_ = document.canvasSize;
    imageRect_ = document.imageRect;
    savedPixelScale_ = document.pixelScale;
    canvasColor = colorFromComponents(document.backgroundColor);
    setAnnotations(std::move(list));
    reattachNoteArrows(annotations_);
    setPendingCropRect(std::nullopt);
    setCropRect(document.cropRect);
    croppedAnnotationIDs_ = document.croppedAnnotationIDs;
    undoStack_.clear();
    redoStack_.clear();
    cropUndo_.clear();
    cropRedo_.clear();
    convertedOriginals_.clear();
    publishUndoAvailability();
    markSaved();
    setNeedsDisplay();
}

std::optional<UuidSet> CanvasController::liveCropSet(const AnnotationList& list) const {
    auto set = cropSetFor(list, cropRect_, croppedAnnotationIDs_);
    if (!set) return set;
    UuidSet live;
    for (const auto& a : list)
        if (set->count(a->id())) live.insert(a->id());
    return live;
}

void CanvasController::markSaved() {
    std::vector<AnnotationRecord> records;
    for (auto& a : annotations_) {
        try {
            records.emplace_back(*a);
        } catch (const std::exception&) {
            savedRecords_.reset();
            return;
        }
    }
    savedRecords_ = std::move(records);
    savedCrop_ = cropRect_;
    savedCroppedIDs_ = cropRect_ && croppedAnnotationIDs_ ? liveCropSet(annotations_) : std::nullopt;
    savedColor_ = colorComponents(canvasColor);
}

namespace {
// Whether UTF-8 text holds nothing but white space, the wide kinds too (no-break, ideographic and
// the other Unicode spaces a keyboard or a paste can bring). Bytes that are not UTF-8 are text.
bool onlyWhiteSpace(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        std::size_t n = 0;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                           c == 0x3000;
        if (!space) return false;
        i += n;
    }
    return true;
}
} // namespace

bool CanvasController::hasUnsavedChanges() const {
    // Typed text counts once it holds more than white space, and for a note only when it differs.
    if (textEditor_) {
        const std::string& text = textEditor_->text;
        const bool blank = onlyWhiteSpace(text);
        if (!blank) {
            auto note = editingAnnotation_ ? as<CalloutAnnotation>(editingAnnotation_) : nullptr;
            if (!note || text != note->text) return true;
        }
    }
    // A pending crop is a change when applying it would change something.
    if (pendingCropRect_) {
        if (!cropRect_ || !(pendingCropRect_->standardized() == cropRect_->standardized())) return true;
        UuidSet all;
        for (const auto& a : annotations_) all.insert(a->id());
        if (!croppedAnnotationIDs_ || *croppedAnnotationIDs_ != all) return true;
    }
    AnnotationList list = annotations_;
    if (editingAnnotation_) {
        const size_t at = std::min(editingAnnotationIndex_.value_or(list.size()), list.size());
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), editingAnnotation_);
    }
    if (!savedRecords_) return !list.empty() || cropRect_.has_value();
    if (savedRecords_->size() != list.size() || !optionalRectsEqual(savedCrop_, cropRect_)) return true;
    for (size_t i = 0; i < list.size(); ++i) {
        try {
            if (!(AnnotationRecord(*list[i]) == (*savedRecords_)[i])) return true;
        } catch (const std::exception&) {
            return true;
        }
    }
    std::optional<UuidSet> cropped;
    if (croppedAnnotationIDs_) {
        cropped.emplace();
        for (const auto& a : list)
            if (croppedAnnotationIDs_->count(a->id())) cropped->insert(a->id());
    }
    if (cropped != savedCroppedIDs_) return true;
    return colorComponents(canvasColor) != savedColor_;
}

} // namespace quillora::canvas

#pragma once
// The notes sidecar that AI apps read beside a saved image: the note texts with their bubbles
// and targets in the saved image's pixels.
#include "quillora/editor/EditableImageDocument.h"

namespace quillora::editor {

struct AIAnnotationExport {
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
    };
    struct Point {
        double x = 0, y = 0;
    };
    struct Note {
        std::string id;
        std::string text;
        Rect rect;
        std::vector<Point> targets;
    };

    int version = 1;
    std::string imageSHA256;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string coordinates = "pixels-top-left";
    std::vector<Note> notes;
    std::int64_t omittedNotes = 0;

    // Throws EditableImageError when there is no faithful export for this save.
    static AIAnnotationExport make(const EditableImageDocument& document, int imageWidth, int imageHeight,
                                   const Bytes& imageBytes);
    std::string encoded() const;
};

} // namespace quillora::editor

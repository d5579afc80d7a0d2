/*
 * Checks how annotated documents turn into the sidecar's notes, first through
 * AIAnnotationExport::make and last through the files that EditableDocumentStore leaves on disk.
 * Documents are laid out in points and the expected values are pixels: subtract the content's
 * origin, then multiply by pixelScale. The image size passed in must agree with the content, so a
 * change to a crop, a scale or an annotation's position can mean changing those numbers too. The
 * order of d.annotations is the drawing order, on which covering by a rectangle depends.
 */
#include "quillora/editor/AIAnnotationExport.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/Sha256.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quillora::editor;
using quillora::editor::testing::solidImage;
using quillora::editor::testing::TempFolder;
namespace fs = std::filesystem;

namespace {
AnnotationRecord noteRecord(Rect bubble, std::string text, std::vector<Point> targets = {}) {
    CalloutAnnotation note(bubble.origin, bubble.size, std::move(text), 18, defaultAnnotationRed, std::nullopt,
                           std::move(targets), TailStyle::straight, CalloutShape::rounded);
    return AnnotationRecord(note);
}
AnnotationRecord rectRecord(Rect r) { return AnnotationRecord(RectAnnotation(r.origin, r.size, Color::black(), 2, 0, std::nullopt)); }
// The link is the note's id, so the record passed here has to be the one that goes into the
// document.
AnnotationRecord arrowFrom(const AnnotationRecord& note, Point start, Point end) {
    ArrowAnnotation arrow(start, end, std::nullopt, std::nullopt, defaultAnnotationRed, 2);
    arrow.setSourceNoteID(note.id);
    return AnnotationRecord(arrow);
}
AnnotationRecord blurRecord(Rect r) {
    BlurAnnotation blur(r);
    blur.pixelatedImage = std::make_shared<const quillora::platform::RgbaImage>(solidImage(2, 2, 5, 5, 5));
    return AnnotationRecord(blur);
}

// A 2x capture of 1000 x 800 points cropped to (100, 50, 400, 300): an 800 x 600 pixel image.
EditableImageDocument croppedDocument() {
    EditableImageDocument d;
    d.pixelScale = 2;
    d.imageRect = Rect(0, 0, 1000, 800);
    d.canvasSize = {3000, 3000};
    d.backgroundColor = {0, 0, 0, 1};
    d.cropRect = Rect(100, 50, 400, 300);
    return d;
}

const Bytes imageBytes{1, 2, 3};
} // namespace

TEST(AIAnnotationExport, ConvertsToPixelsOfTheCroppedImage) {
    EditableImageDocument d = croppedDocument();
    auto note = noteRecord(Rect(150, 80, 100, 40), "  leading spaces kept", {{300, 200}});
    // Ends at (900, 700), outside the crop, which spans x 100 to 500 and y 50 to 350.
    auto away = arrowFrom(note, {250, 100}, {900, 700});
    d.annotations = {note, arrowFrom(note, {250, 100}, {400, 300}), away};
    d.croppedAnnotationIDs = std::unordered_set<Uuid>{away.id}; // cut by the crop, so it does not widen the content
    auto e = AIAnnotationExport::make(d, 800, 600, imageBytes);
    ASSERT_EQ(e.notes.size(), 1u);
    const auto& n = e.notes[0];
    EXPECT_EQ(n.id, "note-1");
    EXPECT_EQ(n.text, "  leading spaces kept");
    // The bubble at (150, 80) becomes ((150 - 100) * 2, (80 - 50) * 2) = (100, 60), and its 100 x
    // 40 size doubles to 200 x 80.
    EXPECT_DOUBLE_EQ(n.rect.x, 100);
    EXPECT_DOUBLE_EQ(n.rect.y, 60);
    EXPECT_DOUBLE_EQ(n.rect.width, 200);
    EXPECT_DOUBLE_EQ(n.rect.height, 80);
    ASSERT_EQ(n.targets.size(), 2u); // the arrow ending outside the content lost its target
    // The note's own target comes first: (300, 200) gives (400, 300). The end of the linked arrow
    // follows: (400, 300) gives (600, 500).
    EXPECT_DOUBLE_EQ(n.targets[0].x, 400);
    EXPECT_DOUBLE_EQ(n.targets[0].y, 300);
    EXPECT_DOUBLE_EQ(n.targets[1].x, 600);
    EXPECT_DOUBLE_EQ(n.targets[1].y, 500);
    EXPECT_EQ(e.imageSHA256, sha256HexString(sha256(imageBytes.data(), imageBytes.size())));
    EXPECT_EQ(e.coordinates, "pixels-top-left");
    // The crop needs 400 * 2 = 800 pixels across, so a width of 799 is refused by exception.
    EXPECT_THROW(AIAnnotationExport::make(d, 799, 600, imageBytes), EditableImageError);
}

TEST(AIAnnotationExport, OmissionRules) {
    EditableImageDocument d = croppedDocument();
    auto blank = noteRecord(Rect(110, 60, 50, 20), " \n\t ");
    auto faint = noteRecord(Rect(170, 60, 50, 20), "faint");
    // Half opacity in color is enough to leave the note out, and so is half opacity in textColor
    // alone, tried next.
    faint.color[3] = 0.5;
    auto faintText = noteRecord(Rect(230, 60, 50, 20), "faint text");
    faintText.textColor = std::vector<double>{0, 0, 0, 0.5};
    auto covered = noteRecord(Rect(110, 100, 50, 20), "covered");
    auto underBlur = noteRecord(Rect(170, 100, 50, 20), "blurred");
    auto coveredBefore = noteRecord(Rect(230, 100, 50, 20), "rectangle below me");
    auto withArrow = noteRecord(Rect(290, 100, 50, 20), "arrow over me is mine");
    // The blur added last spans (370, 240) to (390, 260), so it hides the first target and not the
    // second; the note itself stays.
    auto targetBlurred = noteRecord(Rect(350, 100, 50, 20), "target in blur", {{380, 250}, {450, 250}});
    // The two lengths sit on either side of the limit: 16,000 characters are kept, 16,001 are not.
    auto tooLong = noteRecord(Rect(110, 140, 50, 20), std::string(16'001, 'x'));
    auto justFits = noteRecord(Rect(170, 140, 50, 20), std::string(16'000, 'y'));
    d.annotations = {
        blurRecord(Rect(160, 95, 20, 10)), // overlaps "blurred" although it comes first
        rectRecord(Rect(225, 95, 20, 20)), // drawn before the note: does not cover it
        blank, faint, faintText, covered, underBlur, coveredBefore, withArrow, targetBlurred, tooLong, justFits,
        rectRecord(Rect(115, 105, 10, 10)), // drawn after "covered"
        arrowFrom(withArrow, {300, 110}, {320, 112}),
        blurRecord(Rect(370, 240, 20, 20)),
    };
    auto e = AIAnnotationExport::make(d, 800, 600, imageBytes);
    std::vector<std::string> texts;
    for (const auto& n : e.notes) texts.push_back(n.text.size() > 40 ? "long" : n.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"rectangle below me", "arrow over me is mine", "target in blur", "long"}));
    // Left out are blank, faint, faintText, covered, underBlur and tooLong; a lost target does not
    // count as a lost note.
    EXPECT_EQ(e.omittedNotes, 6);
    // Ids count the kept notes only: justFits is the tenth note in the document but the fourth one
    // exported.
    EXPECT_EQ(e.notes[3].id, "note-4");
    ASSERT_EQ(e.notes[2].targets.size(), 1u);
    EXPECT_DOUBLE_EQ(e.notes[2].targets[0].x, (450 - 100) * 2.0);
}

TEST(AIAnnotationExport, ContentGrowsAroundAnnotationsBeyondTheImage) {
    EditableImageDocument d;
    d.pixelScale = 1;
    d.imageRect = Rect(100, 100, 200, 100);
    d.canvasSize = {1000, 1000};
    d.backgroundColor = {0, 0, 0, 1};
    d.annotations = {noteRecord(Rect(50, 120, 60, 20), "sticks out")};
    // Union (50, 100)-(300, 200) grown by 20: (30, 80, 290, 140).
    auto e = AIAnnotationExport::make(d, 290, 140, imageBytes);
    ASSERT_EQ(e.notes.size(), 1u);
    // At scale 1 only the origin shifts: 50 - 30 = 20 and 120 - 80 = 40.
    EXPECT_DOUBLE_EQ(e.notes[0].rect.x, 20);
    EXPECT_DOUBLE_EQ(e.notes[0].rect.y, 40);
    EditableImageDocument none = d;
    none.annotations.clear();
    // With no annotation there is no margin of 20 either: the content is the 200 x 100 image
    // rectangle.
    auto empty = AIAnnotationExport::make(none, 200, 100, imageBytes);
    EXPECT_TRUE(empty.notes.empty());
    EXPECT_NE(empty.encoded().find("\"notes\":[]"), std::string::npos);
}

TEST(AIAnnotationExport, StoreWritesDeletesAndNamesTheSidecar) {
    TempFolder temp;
    fs::path image = temp.path() / "shot.png";
    EditableDocumentStore store(temp.path() / "editable",
                                [](const Bytes& b, const fs::path& u) { writeOwnerOnlyFileAtomically(u, b); });
    EditableImageDocument d = croppedDocument();
    d.annotations = {noteRecord(Rect(150, 80, 100, 40), "hello")};
    store.save(d, solidImage(800, 600, 40, 40, 40), image);
    fs::path sidecar = temp.path() / "shot.png.annotations.json";
    ASSERT_TRUE(fs::exists(sidecar));
    auto json = nlohmann::json::parse(quillora::platform::readFile(sidecar));
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["width"], 800);
    std::string bytes = quillora::platform::readFile(image);
    // The hash covers the PNG file as it lies on disk, not the pixels handed to save, so the file
    // has to be read back.
    EXPECT_EQ(json["imageSHA256"], sha256HexString(sha256(bytes.data(), bytes.size())));
    // One pixel narrower than the content needs: no sidecar, and the stale one goes.
    store.save(d, solidImage(799, 600, 40, 40, 40), image);
    EXPECT_FALSE(fs::exists(sidecar));
    store.save(d, solidImage(799, 600, 41, 40, 40), image); // nothing there to delete: still fine
    EXPECT_FALSE(fs::exists(sidecar));
}

/*
 * Exercises saving an edited image together with a document that lets it be edited again, then
 * finding that document from the image. The document item is named after the SHA-256 of the saved
 * image bytes, so the image and its item have to stay in step through every failure. The store
 * writes both through replaceable callbacks, which tests use to record the order of writes or to
 * make one fail. StoreFixture gives each test a fresh temporary folder, and richDocument supplies
 * a valid document that tests then vary.
 */
#include "quillora/editor/AIAnnotationExport.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/Sha256.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/PngCodec.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace quillora::editor;
using quillora::editor::testing::solidImage;
using quillora::editor::testing::TempFolder;
namespace fs = std::filesystem;
namespace platform = quillora::platform;

namespace {
// The mask keeps the permission bits and drops the file type that st_mode also carries.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string readAll(const fs::path& p) { return platform::readFile(p); }

// A document holding every kind of annotation, a crop and a background colour.
EditableImageDocument richDocument() {
    // Built first because the arrow below links to its identity and bubble rectangle.
    auto note = std::make_shared<CalloutAnnotation>(Point{20, 20}, Size{120, 40}, "Look here", 18, defaultAnnotationRed,
                                                    Color::white(), std::vector<Point>{{300, 200}}, TailStyle::elbow,
                                                    CalloutShape::rounded);
    // These two are set after construction, so the round trip has to store them as well.
    note->textAlignment = NoteAlignment::center;
    note->arrowStrokeWidth = 5;
    auto arrow = std::make_shared<ArrowAnnotation>(Point{140, 40}, Point{250, 150}, Point{200, 40}, Point{240, 90},
                                                   defaultAnnotationRed, 4);
    arrow->setSourceNoteID(note->id());
    arrow->setSourceLabelFrame(note->bubbleRect());
    auto pen = std::make_shared<PenAnnotation>(std::vector<Point>{{10, 10}, {30, 40}, {60, 20}}, Color::black(), 3);
    // The negative height, like the negative width of the rectangle below, checks that signed
    // sizes are stored as drawn and not normalised.
    auto blur = std::make_shared<BlurAnnotation>(Rect(200, 10, 40, -20));
    blur->pixelatedImage = std::make_shared<const platform::RgbaImage>(solidImage(4, 2, 10, 20, 30));
    // Tests refer to these by index: 1 is the rectangle and 4 the arrow linked to the note.
    AnnotationList live{
        pen,
        std::make_shared<RectAnnotation>(Point{50, 50}, Size{-30, 40}, Color::srgb(0, 0.478, 1), 2, 6,
                                         Color::srgb(1, 1, 0, 0.5)),
        std::make_shared<EllipseAnnotation>(Point{80, 80}, Size{40, 20}, Color::srgb(0.2, 0.78, 0.35), 5),
        note,
        arrow,
        std::make_shared<CounterAnnotation>(Point{100, 180}, 7, defaultAnnotationAmber, 2, 14),
        blur,
        std::make_shared<SpotlightAnnotation>(Rect(10, 150, 60, 30), Size{400, 300}, Color::srgb(0, 0, 0, 0.5)),
        std::make_shared<HighlightAnnotation>(std::vector<Rect>{Rect(10, 200, 100, 12), Rect(10, 214, 80, 12)},
                                              Color::srgb(1, 0.8, 0), HighlightBlendMode::darkBg),
        std::make_shared<HighlightStrokeAnnotation>(std::vector<Point>{{0, 250}, {100, 255}}, Color::srgb(1, 0.8, 0),
                                                    14, HighlightBlendMode::lightBg),
    };
    EditableImageDocument d;
    d.pixelScale = 1;
    d.imageRect = Rect(0, 0, 400, 300);
    d.canvasSize = {400, 300};
    d.backgroundColor = {30 / 255.0, 30 / 255.0, 32 / 255.0, 1};
    // Matches the 380 by 290 images that the tests save along with this document.
    d.cropRect = Rect(0, 0, 380, 290);
    d.originalImageData = platform::encodePng(solidImage(400, 300, 200, 200, 200));
    for (const auto& a : live) d.annotations.emplace_back(*a);
    // An empty set differs from no set, and that difference has to survive saving.
    d.croppedAnnotationIDs = std::unordered_set<Uuid>{};
    return d;
}

// Members are initialised in the order written: the paths need temp, and the store needs root.
// SetUp creates the image folder but not root, so tests can tell whether a save got as far as
// creating it.
struct StoreFixture : ::testing::Test {
    TempFolder temp;
    fs::path root = temp.path() / "home" / ".quillora" / "editable";
    fs::path image = temp.path() / "shots" / "shot.png";
    EditableDocumentStore store{root, [](const Bytes& b, const fs::path& u) { writeOwnerOnlyFileAtomically(u, b); }};
    void SetUp() override { fs::create_directories(image.parent_path()); }
    // The extension is compared exactly, so "keep.QLDOC" is not counted. Directory order is
    // unspecified, so taking the first item makes sense just while there is a single one.
    std::vector<fs::path> items() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(store.documentURL(image)))
            if (e.path().extension() == ".qldoc") out.push_back(e.path());
        return out;
    }
};
} // namespace

TEST_F(StoreFixture, SaveAndReopenEveryKindWithCropAndBackground) {
    EditableImageDocument d = richDocument();
    store.save(d, solidImage(380, 290, 1, 2, 3), image);
    auto loaded = store.load(image);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, d);
    // Records rebuild the same annotations.
    for (size_t i = 0; i < d.annotations.size(); ++i) {
        // Goes from record to live annotation and back, which catches a field that is stored but
        // not used when rebuilding.
        auto a = loaded->annotations[i].makeAnnotation();
        EXPECT_EQ(AnnotationRecord(*a), d.annotations[i]) << i;
    }
    // Both the picture and its document may hold private content, so files are open to the owner
    // alone and so are the folders.
    EXPECT_EQ(modeOf(image), 0600u);
    EXPECT_EQ(modeOf(items()[0]), 0600u);
    EXPECT_EQ(modeOf(store.documentURL(image)), 0700u);
    EXPECT_EQ(modeOf(root), 0700u);
    // The name is the hash of the file as it lies on disk, so the bytes that were hashed must be
    // the very bytes written.
    EXPECT_EQ(items()[0].filename().string(), sha256HexString(sha256(readAll(image).data(), readAll(image).size())) + ".qldoc");
}

TEST_F(StoreFixture, PruningKeepsNewestOlderItemAndOtherExtensions) {
    EditableImageDocument d = richDocument();
    store.save(d, solidImage(380, 290, 1, 1, 1), image);
    std::string firstItem = items()[0].filename();
    store.save(d, solidImage(380, 290, 1, 1, 1), image); // identical bytes: same item name
    EXPECT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].filename(), firstItem);
    // Pruning must leave alone whatever it did not write, including a name that differs in letter
    // case alone.
    std::ofstream(store.documentURL(image) / "keep.QLDOC") << "x";
    std::ofstream(store.documentURL(image) / "keep.txt") << "x";
    // Each shade yields new bytes and so a new item. Without pruning there would be four; the
    // current one and one older item remain.
    for (int shade = 2; shade < 5; ++shade) store.save(d, solidImage(380, 290, shade, 0, 0), image);
    EXPECT_EQ(items().size(), 2u);
    EXPECT_TRUE(fs::exists(store.documentURL(image) / "keep.QLDOC"));
    EXPECT_TRUE(fs::exists(store.documentURL(image) / "keep.txt"));
    ASSERT_TRUE(store.load(image));
}

TEST_F(StoreFixture, ChangedOrMovedImageFindsNothing) {
    store.save(richDocument(), solidImage(380, 290, 5, 5, 5), image);
    // The copy has identical bytes, so a miss here shows that the path takes part in the lookup as
    // well as the hash.
    fs::path moved = image.parent_path() / "moved.png";
    fs::copy_file(image, moved);
    EXPECT_FALSE(store.load(moved));
    std::string bytes = readAll(image);
    // Flipping one bit keeps the path but changes the hash, so the old edits are not applied to a
    // picture they were not made for.
    bytes[bytes.size() / 2] ^= 1;
    platform::writeFileAtomically(image, bytes);
    EXPECT_FALSE(store.load(image));
}

TEST_F(StoreFixture, UnreadableImageWithExistingFolderIsAnError) {
    store.save(richDocument(), solidImage(380, 290, 5, 5, 5), image);
    // The document folder is still there, so a missing image is reported as an error. A path that
    // was never saved has no such folder and just gives an empty result.
    fs::remove(image);
    EXPECT_THROW(store.load(image), std::exception);
    EXPECT_FALSE(store.load(temp.path() / "never-saved.png"));
}

TEST_F(StoreFixture, InvalidDocumentsAreRefusedBeforeAnythingIsWritten) {
    // Each entry breaks one rule in an otherwise valid document, so a refusal can be put down to
    // that rule.
    struct Case {
        const char* name;
        std::function<void(EditableImageDocument&)> change;
    } cases[] = {
        {"schema 0", [](auto& d) { d.schemaVersion = 0; }},
        {"schema 4", [](auto& d) { d.schemaVersion = 4; }},
        {"pixelScale 0", [](auto& d) { d.pixelScale = 0; }},
        {"pixelScale 8.5", [](auto& d) { d.pixelScale = 8.5; }},
        {"10001 annotations",
         [](auto& d) {
             // Every record gets a fresh identity, because repeated ones would be refused for that
             // reason before the count was tested.
             AnnotationRecord r(EllipseAnnotation({0, 0}, {1, 1}, Color::black(), 1));
             for (int i = 0; d.annotations.size() < 10'001; ++i) {
                 r.id = Uuid::random();
                 d.annotations.push_back(r);
             }
         }},
        {"duplicate identity", [](auto& d) { d.annotations.push_back(d.annotations[0]); }},
        {"zero-width crop", [](auto& d) { d.cropRect = Rect(0, 0, 0, 10); }},
        {"unknown cropped identity", [](auto& d) { d.croppedAnnotationIDs = std::unordered_set<Uuid>{Uuid::random()}; }},
        {"arrow linked to a rectangle", [](auto& d) { d.annotations[4].sourceNoteID = d.annotations[1].id; }},
        {"original bytes not an image", [](auto& d) { d.originalImageData = Bytes{1, 2, 3, 4}; }},
        {"bad background", [](auto& d) { d.backgroundColor = {0, 0, 0}; }},
        {"zero canvas", [](auto& d) { d.canvasSize = {0, 10}; }},
    };
    for (const auto& c : cases) {
        EditableImageDocument d = richDocument();
        c.change(d);
        EXPECT_THROW(store.save(d, solidImage(8, 8, 0, 0, 0), image), EditableImageError) << c.name;
        // Neither the image nor the store's root may exist, which shows that validation comes
        // before even the folders are created.
        EXPECT_FALSE(fs::exists(image)) << c.name;
        EXPECT_FALSE(fs::exists(root)) << c.name;
    }
    // The limits themselves are allowed: scale 8 and exactly 10,000 annotations pass, against 8.5
    // and 10,001 in the table above.
    EditableImageDocument edge = richDocument();
    edge.pixelScale = 8;
    AnnotationRecord r(EllipseAnnotation({0, 0}, {1, 1}, Color::black(), 1));
    while (edge.annotations.size() < 10'000) {
        r.id = Uuid::random();
        edge.annotations.push_back(r);
    }
    EXPECT_NO_THROW(edge.validate());
}

TEST_F(StoreFixture, DocumentIsWrittenBeforeImageSoAFailedImageWriteKeepsOriginalPixels) {
    EditableImageDocument d = richDocument();
    store.save(d, solidImage(380, 290, 9, 9, 9), image);
    std::string original = readAll(image);
    std::vector<std::string> order;
    // Records its turn before throwing, so the order is known even though the write fails.
    EditableDocumentStore failing(root, [&](const Bytes&, const fs::path&) {
        order.push_back("image");
        throw FileSystemError("disk went away", EIO);
    });
    // Records the call and then does the real write, so the new item does reach the disk.
    failing.writeDocument = [&](const std::string& bytes, const fs::path& url) {
        order.push_back("document");
        writeDocumentItem(bytes, url);
    };
    // Makes the new document differ from the stored one.
    d.annotations.pop_back();
    // The pixels are new, so the new document goes under a new name beside the old one. If the
    // image write then fails, the old image still has its own item.
    EXPECT_THROW(failing.save(d, solidImage(380, 290, 10, 10, 10), image), FileSystemError);
    EXPECT_EQ(order, (std::vector<std::string>{"document", "image"}));
    EXPECT_EQ(readAll(image), original); // the original pixels are never lost
    ASSERT_TRUE(store.load(image));      // and the document for them still opens
    EXPECT_EQ(items().size(), 2u);       // old item kept, new item written, nothing pruned

    EditableDocumentStore docFails(root, [&](const Bytes& b, const fs::path& u) { writeOwnerOnlyFileAtomically(u, b); });
    // Now the first of the two writes fails, so the image must not be touched at all.
    docFails.writeDocument = [](const std::string&, const fs::path&) { throw FileSystemError("no space", ENOSPC); };
    // The exception object itself is needed for the message, which EXPECT_THROW would not hand
    // over.
    try {
        docFails.save(d, solidImage(380, 290, 11, 11, 11), image);
        FAIL() << "expected a failure";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(imageSaveErrorMessage(e), "There is not enough free space to save this image. Free up some storage, "
                                             "then try again. Your edits are still open.");
    }
    EXPECT_EQ(readAll(image), original);
}

// Equal pixels encode to equal bytes and so to the same item name. Writing the document first
// would replace the one item that matches the file before the image write had succeeded, so here
// the order is turned round.
TEST_F(StoreFixture, UnchangedImageBytesAreRewrittenFirst) {
    EditableImageDocument d = richDocument();
    store.save(d, solidImage(380, 290, 9, 9, 9), image);
    std::vector<std::string> order;
    EditableDocumentStore tracing(root, [&](const Bytes& b, const fs::path& u) {
        order.push_back("image");
        writeOwnerOnlyFileAtomically(u, b);
    });
    tracing.writeDocument = [&](const std::string& bytes, const fs::path& url) {
        order.push_back("document");
        writeDocumentItem(bytes, url);
    };
    tracing.save(d, solidImage(380, 290, 9, 9, 9), image);
    EXPECT_EQ(order, (std::vector<std::string>{"image", "document"}));
}

TEST_F(StoreFixture, JpegChosenByExtensionInAnyCase) {
    // The upper-case extension has to select JPEG just as a lower-case one would.
    fs::path jpeg = image.parent_path() / "photo.JPEG";
    // No annotations and no original bytes are set, and the document is still valid to save.
    EditableImageDocument plain;
    plain.imageRect = Rect(0, 0, 380, 290);
    plain.canvasSize = {380, 290};
    store.save(plain, solidImage(380, 290, 90, 60, 30), jpeg);
    std::string bytes = readAll(jpeg);
    ASSERT_GE(bytes.size(), 3u);
    // FF D8 is the marker that every JPEG file starts with.
    EXPECT_EQ((unsigned char)bytes[0], 0xFF);
    EXPECT_EQ((unsigned char)bytes[1], 0xD8);
    // The suffix is added to the full file name, extension included, so pictures that differ in
    // extension alone do not share this file.
    EXPECT_TRUE(fs::exists(image.parent_path() / "photo.JPEG.annotations.json"));
    EXPECT_TRUE(store.load(jpeg));
}

TEST(ImageWriting, EncodingPermissionsAndMessages) {
    auto png = encodeImageData(solidImage(3, 3, 1, 2, 3), false);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");
    // An image without pixels cannot be encoded and must throw instead of giving empty bytes.
    EXPECT_THROW(encodeImageData(quillora::platform::RgbaImage(), false), ImageWriteError);
    TempFolder temp;
    // The file exists beforehand with mode 0644, so the write has to tighten the permissions and
    // not inherit them.
    fs::path file = temp.path() / "wide.png";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
    writeImageFile(solidImage(3, 3, 1, 2, 3), file, false);
    EXPECT_EQ(modeOf(file), 0600u);
    // The message depends on the exception type and, for file errors, on the error code. ENOSPC
    // gives the same text from either file error class, and a type with no case of its own gets
    // the general message.
    struct Case {
        std::function<void()> raise;
        std::string expected;
    } cases[] = {
        {[] { throw EditableImageError(); }, "The editable notes could not be saved. Your edits are still open."},
        {[] { throw ImageWriteError(ImageWriteError::Case::originalUnavailable); },
         "The original image is unavailable. Restore the file and try again."},
        {[] { throw ImageWriteError(ImageWriteError::Case::encodingFailed); },
         "The image could not be prepared. Your edits are still open."},
        {[] { throw FileSystemError("denied", EACCES); },
         "Quillora cannot write to this folder. Check its access, then try again. Your edits are still open."},
        {[] { throw quillora::platform::FileWriteError("cannot replace", ENOSPC); },
         "There is not enough free space to save this image. Free up some storage, then try again. Your edits are still open."},
        {[] { throw std::runtime_error("other"); }, "The image could not be saved. Your edits are still open. Try saving again."},
    };
    int lines = 0;
    // Counts lines by level, category and prefix, so unrelated logging does not disturb the
    // result.
    quillora::platform::Logger::setSink([&](auto level, auto&, auto& category, auto& line) {
        if (level == quillora::platform::LogLevel::error && category == "ImageSave" && line.rfind("Image save failed: ", 0) == 0)
            ++lines;
    });
    for (const auto& c : cases) {
        try {
            // Throwing for real and catching by reference keeps the concrete type, which the
            // message is chosen from.
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(imageSaveErrorMessage(e), c.expected);
        }
    }
    // The sink refers to a local counter, so it has to be removed before the test returns.
    quillora::platform::Logger::setSink(nullptr);
    // Asking for the message also logs the failure, once for each of the six cases.
    EXPECT_EQ(lines, 6);
}

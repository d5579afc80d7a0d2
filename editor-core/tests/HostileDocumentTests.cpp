// Documents whose embedded images declare more than the canvas could ever have made: refused
// from the declared sizes, before any decode, cheaply.
#include "quillora/editor/EditableImageDocument.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/Sha256.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/testing/PeakMemory.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quillora::editor;
using quillora::editor::testing::solidImage;
using quillora::editor::testing::TempFolder;
using quillora::testing::measureWork;
namespace fs = std::filesystem;
namespace platform = quillora::platform;

namespace {
const fs::path fixtures = fs::path(QUILLORA_FIXTURES) / "hostile";
constexpr std::size_t budget = 50u << 20;

AnnotationRecord blurRecord(const Rect& rect, const platform::RgbaImage& bitmap) {
    AnnotationRecord r;
    r.id = Uuid::random();
    r.kind = AnnotationRecord::Kind::blur;
    r.color = {0, 0, 0, 0};
    r.rect = rect;
    r.bitmap = encodeImageData(bitmap, false);
    return r;
}

EditableImageDocument documentOf(Size canvas, std::vector<AnnotationRecord> records) {
    EditableImageDocument d;
    d.schemaVersion = 2;
    d.pixelScale = 2;
    d.imageRect = Rect(0, 0, canvas.width, canvas.height);
    d.canvasSize = canvas;
    d.backgroundColor = {1, 1, 1, 1};
    d.annotations = std::move(records);
    return d;
}
} // namespace

// The committed fixture, stored as the document of an image and opened through the store the
// way the viewer opens it: a clear refusal, cheap in memory.
TEST(HostileDocument, FixtureIsRefusedByTheStore) {
    TempFolder folder;
    EditableDocumentStore store{folder.path() / "editable", [](const Bytes& b, const fs::path& u) { writeOwnerOnlyFileAtomically(u, b); }};
    const fs::path image = folder.path() / "capture.png";
    const Bytes png = encodeImageData(solidImage(64, 48, 200, 100, 50), false);
    writeOwnerOnlyFileAtomically(image, png);
    const fs::path item = store.documentURL(image) / (sha256HexString(sha256(png.data(), png.size())) + ".qldoc");
    fs::create_directories(item.parent_path());
    fs::copy_file(fixtures / "document-blur-16384.qldoc", item);

    const auto cost = measureWork([&] { EXPECT_THROW(store.load(image), EditableImageError); });
    RecordProperty("seconds", std::to_string(cost.seconds));
    EXPECT_LT(cost.peakGrowthBytes, budget);
}

// A blur's bitmap is checked against the document's canvas at the largest pixel scale, and
// against the canvas's own pixelation cap, before it is decoded.
TEST(HostileDocument, BlurBitmapBounds) {
    struct Case {
        const char* what;
        Size canvas;
        int bitmapWidth, bitmapHeight;
        bool accepted;
    };
    const Case cases[] = {
        {"a patch at scale 2", {100, 80}, 60, 40, true},
        {"the whole canvas at the largest scale", {20, 10}, 161, 81, true},
        {"wider than the canvas at the largest scale", {20, 10}, 162, 10, false},
        {"taller than the canvas at the largest scale", {20, 10}, 10, 82, false},
    };
    for (const Case& c : cases) {
        const auto record = blurRecord(Rect(2, 2, 10, 5), solidImage(c.bitmapWidth, c.bitmapHeight, 1, 2, 3));
        const auto document = documentOf(c.canvas, {record});
        if (c.accepted) {
            EXPECT_NO_THROW(document.validate()) << c.what;
        } else {
            EXPECT_THROW(document.validate(), EditableImageError) << c.what;
        }
        EXPECT_NO_THROW(record.makeAnnotation()) << c.what << ": without a document only the pixel cap applies";
    }
    EXPECT_TRUE(blurBitmapFits(8192, 8192));
    EXPECT_FALSE(blurBitmapFits(8193, 8192)) << "more pixels than the canvas pixelates at once";
    EXPECT_FALSE(blurBitmapFits(0, 10));
}

// An original image whose header declares more than the decoders accept makes the document
// invalid from the header alone.
TEST(HostileDocument, OriginalImageBeyondTheCapsIsRefused) {
    std::ifstream in(fixtures / "png-width-268435456.png", std::ios::binary);
    Bytes huge{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(huge.empty());
    auto document = documentOf({64, 48}, {});
    document.originalImageData = huge;
    EXPECT_THROW(document.validate(), EditableImageError);
    document.originalImageData = encodeImageData(solidImage(64, 48, 1, 2, 3), false);
    EXPECT_NO_THROW(document.validate());
}

// The editor on a real (private) display: open a library capture, pick tools by key or by clicking
// the tool row's buttons, draw with the mouse, change colour through a pinned slot (by its number
// key or by clicking it in the colour well), crop (by key or with the crop bar's Crop button),
// save; the file, the editable document and the sidecar are checked and reopening restores every
// annotation.
#include "EditorTestSupport.h"
#include "ToolKeyAgain.h"
#include "quillora/canvas/BubbleTextEdit.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/CapturePhase.h"
#include "quillora/capture/OutOfCaptures.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/editorcontrols/ColorWell.h"
#include "quillora/editorcontrols/CropBar.h"
#include "quillora/editorcontrols/ZoomControl.h"

#include <cmath>
#include <QFile>
#include <QImageReader>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextEdit>
#include <QThreadPool>
#include <QTest>
#include <QToolBar>
#include <QWheelEvent>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <nlohmann/json.hpp>

namespace quillora::editor {
namespace {

using testing::ScriptedDialogs;
namespace fs = std::filesystem;

class EditorWindowTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    fs::path editableRoot = fs::path(root.path().toStdString()) / "editable";
    EditableDocumentStore store{editableRoot,
                                [](const Bytes& b, const fs::path& url) { writeOwnerOnlyFileAtomically(url, b); }};
    DocumentStoreAdapter adapter{store};
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<EditorWindowController> editor;
    std::atomic<int> saves{0}; // counted on the save thread
    // A folder the save cannot write into: a write to a file in it fails as the file system would.
    std::optional<fs::path> unwritableFolder;
    // Documents read as heavy ones are read on the thread pool; the threads that read are noted.
    std::atomic<bool> heavyDocuments{false};
    std::mutex readersLock;
    std::vector<std::thread::id> readers;

    void SetUp() override {
        EditorWindowOptions options;
        options.dialogs = dialogs;
        options.loadDocument = [this](const fs::path& image) {
            {
                std::lock_guard guard(readersLock);
                readers.push_back(std::this_thread::get_id());
            }
            return store.load(image);
        };
        options.documentLoadIsHeavy = [this](const fs::path&) { return heavyDocuments.load(); };
        editor = std::make_unique<EditorWindowController>(options);
        // What the shell does for a library image: the document and the image over its file (on
        // the editor's save thread).
        editor->onSave = [this](const QImage& image, const EditableImageDocument& document,
                                const std::optional<fs::path>& file) {
            const fs::path target = file.value_or(fs::path(root.path().toStdString()) / "new.png");
            if (unwritableFolder && target.parent_path() == *unwritableFolder)
                throw FileSystemError("read-only folder", EROFS);
            adapter.save(document, image, target);
            ++saves;
            return target;
        };
    }

    void openLibraryImage(const QString& path) {
        editor->setSourceURL(fs::path(path.toStdString()));
        editor->setHasSourceImage(true);
        editor->showAnnotationWindow(QImage(path));
        ASSERT_NE(editor->annotationWindow(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor->annotationWindow()));
        QTest::qWait(0); // the first fit runs on the next turn
        QCoreApplication::processEvents();
    }

    // A save writes on the save thread while the window waits; this waits for its landing.
    bool saveLands() {
        return QTest::qWaitFor([&] { return !editor->isSavingInBackground(); }, 30000);
    }

    void key(int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(editor->canvas(), Qt::Key(k), m);
    }

    // A drag between two points of the image (of the canvas on a whiteboard).
    void drag(Point from, Point to) {
        auto* c = editor->canvas();
        QWidget* v = c->viewport();
        const Point o = c->controller().imageRect().origin;
        const QPoint a = c->toViewport(from + o).toPoint(), b = c->toViewport(to + o).toPoint();
        QTest::mousePress(v, Qt::LeftButton, Qt::NoModifier, a);
        for (int i = 1; i <= 4; ++i) QTest::mouseMove(v, a + (b - a) * i / 4);
        QTest::mouseRelease(v, Qt::LeftButton, Qt::NoModifier, b);
    }
};

TEST_F(EditorWindowTest, DrawRecolourCropSaveAndReopenRestoresEveryAnnotation) {
    const QString file = testing::writeCapture(root.path() + "/images/shot.png", 400, 300, QColor(20, 60, 200));
    openLibraryImage(file);
    auto* canvas = editor->canvas();
    auto& c = canvas->controller();
    ASSERT_EQ(editor->annotationWindow()->windowTitle(), "Annotation");

    key(Qt::Key_R);
    EXPECT_EQ(c.state().currentToolType(), ToolType::rect);
    drag({40, 40}, {160, 120});
    ASSERT_EQ(c.annotations().size(), 1u);

    // Pinned slot 2 becomes the colour of the next shape.
    const Color slot2 = c.state().pinnedSlots().at(1);
    key(Qt::Key_C);
    EXPECT_EQ(c.state().currentToolType(), ToolType::ellipse);
    c.clearSelection();
    key(Qt::Key_2);
    QTest::qWait(0); // the canvas takes a new colour on the next turn
    EXPECT_TRUE(c.state().currentColor() == slot2);
    drag({200, 150}, {300, 220});
    ASSERT_EQ(c.annotations().size(), 2u);
    EXPECT_TRUE(c.annotations()[1]->color() == slot2);

    key(Qt::Key_X);
    EXPECT_EQ(c.state().currentToolType(), ToolType::crop);
    drag({20, 20}, {340, 260});
    ASSERT_TRUE(c.pendingCropRect().has_value());
    key(Qt::Key_Return);
    ASSERT_TRUE(c.cropRect().has_value());
    EXPECT_TRUE(canvas->hasUnsavedChanges());

    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_EQ(saves.load(), 1);
    EXPECT_EQ(editor->annotationWindow(), nullptr) << "a successful save closes the window";

    // The file is the flattened crop; the document keeps both shapes, the crop and the original.
    const QImage saved(file);
    const Rect crop = *store.load(fs::path(file.toStdString()))->cropRect;
    EXPECT_EQ(saved.width(), int(std::ceil(crop.width())));
    EXPECT_EQ(saved.height(), int(std::ceil(crop.height())));
    const auto document = store.load(fs::path(file.toStdString()));
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->annotations.size(), 2u);
    ASSERT_TRUE(document->originalImageData.has_value());
    EXPECT_EQ(decodeImage(*document->originalImageData)->width, 400);
    const fs::path sidecar = sidecarURL(fs::path(file.toStdString()));
    ASSERT_TRUE(fs::exists(sidecar));
    std::ifstream in(sidecar);
    const auto json = nlohmann::json::parse(in);
    EXPECT_EQ(json.at("width").get<int>(), saved.width());
    EXPECT_EQ(json.at("height").get<int>(), saved.height());

    // Reopening restores the shapes and the crop over the original pixels.
    openLibraryImage(file);
    auto& reopened = editor->canvas()->controller();
    ASSERT_EQ(reopened.annotations().size(), 2u);
    EXPECT_TRUE(as<RectAnnotation>(reopened.annotations()[0]) != nullptr);
    EXPECT_TRUE(reopened.annotations()[1]->color() == slot2);
    ASSERT_TRUE(reopened.cropRect().has_value());
    EXPECT_EQ(reopened.backgroundImage()->width, 400);
    EXPECT_FALSE(editor->canvas()->hasUnsavedChanges());
}

// A shape from before the crop deleted after it, and one drawn past the crop afterwards: the save
// goes through, the image reaches the new shape, and reopening brings back the crop.
TEST_F(EditorWindowTest, DeletingAShapeFromBeforeTheCropStillSavesAndReopensWithTheCrop) {
    const QString file = testing::writeCapture(root.path() + "/images/crop.png", 400, 300, QColor(20, 60, 200));
    openLibraryImage(file);
    auto& c = editor->canvas()->controller();
    key(Qt::Key_R);
    drag({40, 40}, {120, 100});
    drag({200, 150}, {300, 220});
    ASSERT_EQ(c.annotations().size(), 2u);
    const Uuid gone = c.annotations()[0]->id(), kept = c.annotations()[1]->id();

    key(Qt::Key_X);
    drag({20, 20}, {320, 240});
    key(Qt::Key_Return);
    ASSERT_TRUE(c.cropRect().has_value());
    ASSERT_TRUE(c.selectAnnotationByID(gone, true));
    key(Qt::Key_Backspace);
    ASSERT_EQ(c.annotations().size(), 1u);
    key(Qt::Key_R);
    drag({330, 250}, {380, 280}); // past the crop's corner
    ASSERT_EQ(c.annotations().size(), 2u);
    const Rect past = c.annotations()[1]->bounds().standardized();

    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    EXPECT_TRUE(dialogs->alerts.empty()) << (dialogs->alerts.empty() ? "" : dialogs->alerts[0].informativeText.toStdString());
    ASSERT_EQ(saves.load(), 1);
    const auto document = store.load(fs::path(file.toStdString()));
    ASSERT_TRUE(document.has_value());
    ASSERT_TRUE(document->croppedAnnotationIDs.has_value());
    EXPECT_EQ(*document->croppedAnnotationIDs, (UuidSet{kept}));
    // The crop widened to the shape drawn past it, and 20 pt beyond.
    ASSERT_TRUE(document->cropRect.has_value());
    const Rect crop = document->cropRect->standardized();
    const Rect widened = crop.united(past).insetBy(-20, -20);
    const QImage saved(file);
    EXPECT_GT(saved.width(), int(std::ceil(crop.width())));
    EXPECT_GT(saved.height(), int(std::ceil(crop.height())));
    EXPECT_EQ(saved.width(), int(std::ceil(widened.width())));
    EXPECT_EQ(saved.height(), int(std::ceil(widened.height())));

    openLibraryImage(file);
    auto& reopened = editor->canvas()->controller();
    EXPECT_EQ(reopened.annotations().size(), 2u);
    ASSERT_TRUE(reopened.cropRect().has_value());
    EXPECT_EQ(reopened.cropRect()->standardized(), crop);
    EXPECT_FALSE(editor->canvas()->hasUnsavedChanges());
}

// Everything through the window's own controls: tool buttons, a colour slot, the crop bar.
TEST_F(EditorWindowTest, ToolButtonsColourSlotAndCropBarDriveADrawingThatSavesAndReopens) {
    const QString file = testing::writeCapture(root.path() + "/images/clicks.png", 400, 300, QColor(20, 60, 200));
    openLibraryImage(file);
    auto* window = editor->annotationWindow();
    auto& c = editor->canvas()->controller();
    // The row is rebuilt when what it shows changes, so its buttons are looked up for each click.
    auto toolbar = [&] {
        auto* row = window->findChild<editorcontrols::AnnotationToolbar*>();
        EXPECT_NE(row, nullptr);
        return row;
    };
    auto clickTool = [&](ToolType tool) {
        const QString name = QStringLiteral("toolbar.tool.") + QString::fromUtf8(toString(tool).data());
        QAbstractButton* button = nullptr;
        for (auto* b : toolbar()->toolButtons())
            if (b->objectName() == name) button = b;
        ASSERT_NE(button, nullptr) << name.toStdString();
        ASSERT_TRUE(button->isVisible()) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        EXPECT_EQ(c.state().currentToolType(), tool);
        EXPECT_TRUE(button->isChecked());
    };

    editorcontrols::ColorWellView* well = toolbar()->colorWell();
    ASSERT_NE(well, nullptr);
    ASSERT_GE(well->slotButtons().size(), 4);
    auto clickSlot = [&](int index) {
        editorcontrols::SlotButton* slot = toolbar()->colorWell()->slotButtons().at(index);
        ASSERT_TRUE(slot->isVisible());
        QTest::mouseClick(slot, Qt::LeftButton, Qt::NoModifier, slot->rect().center());
        QTest::qWait(0); // the canvas takes a new colour on the next turn
        EXPECT_TRUE(c.state().currentColor() == c.state().pinnedSlots().at(index));
        EXPECT_TRUE(toolbar()->colorWell()->slotButtons().at(index)->isSlotSelected());
    };
    const Color slot3 = c.state().pinnedSlots().at(2), slot4 = c.state().pinnedSlots().at(3);
    ASSERT_FALSE(slot3 == c.state().currentColor()) << "each slot must change the colour for the checks to mean anything";
    ASSERT_FALSE(slot3 == slot4);

    clickTool(ToolType::rect);
    drag({40, 40}, {160, 120});
    ASSERT_EQ(c.annotations().size(), 1u);
    ASSERT_TRUE(as<RectAnnotation>(c.annotations()[0]) != nullptr);
    const Rect rectBounds = c.annotations()[0]->bounds().standardized();
    // A slot picked right after drawing colours the shape just drawn, and what comes next.
    clickSlot(2);
    EXPECT_TRUE(c.annotations()[0]->color() == slot3);

    clickTool(ToolType::ellipse);
    drag({200, 150}, {300, 220});
    ASSERT_EQ(c.annotations().size(), 2u);
    ASSERT_TRUE(as<EllipseAnnotation>(c.annotations()[1]) != nullptr);
    EXPECT_TRUE(c.annotations()[1]->color() == slot3);
    clickSlot(3);
    EXPECT_TRUE(c.annotations()[1]->color() == slot4);
    EXPECT_TRUE(c.annotations()[0]->color() == slot3) << "only the shape just drawn takes the new colour";

    clickTool(ToolType::crop);
    drag({20, 20}, {340, 260});
    ASSERT_TRUE(c.pendingCropRect().has_value());
    const Rect pending = c.pendingCropRect()->standardized();
    editorcontrols::CropBarView* bar = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        bar = editor->canvas() ? editor->canvas()->chrome().cropBarView() : nullptr;
        return bar && bar->isVisible() && bar->button("crop.apply") && bar->button("crop.apply")->isVisible();
    })) << "the crop bar shows under a drawn crop";
    editorcontrols::StyledButton* apply = bar->button("crop.apply");
    EXPECT_EQ(apply->accessibleName(), "Crop");
    QTest::mouseClick(apply, Qt::LeftButton, Qt::NoModifier, apply->rect().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.cropRect().has_value() && !c.pendingCropRect(); }));
    const Rect crop = c.cropRect()->standardized();
    EXPECT_EQ(crop, pending);
    EXPECT_TRUE(editor->canvas()->hasUnsavedChanges());

    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    EXPECT_TRUE(dialogs->alerts.empty());
    ASSERT_EQ(saves.load(), 1);
    EXPECT_EQ(editor->annotationWindow(), nullptr) << "a successful save closes the window";

    // The file: the crop, flattened, with the ellipse in the slot's colour inside it.
    const QImage saved(file);
    ASSERT_EQ(saved.size(), QSize(int(std::ceil(crop.width())), int(std::ceil(crop.height()))));
    const QColor wanted = QColor::fromRgbF(float(slot4.red), float(slot4.green), float(slot4.blue));
    int inSlotColour = 0;
    for (int y = 0; y < saved.height(); ++y)
        for (int x = 0; x < saved.width(); ++x) {
            const QColor p = saved.pixelColor(x, y);
            if (std::abs(p.red() - wanted.red()) + std::abs(p.green() - wanted.green()) +
                    std::abs(p.blue() - wanted.blue()) <
                12)
                ++inSlotColour;
        }
    EXPECT_GT(inSlotColour, 100) << "the ellipse's stroke is in the file";

    // The editable document: both shapes, the crop and the uncropped original.
    const auto document = store.load(fs::path(file.toStdString()));
    ASSERT_TRUE(document.has_value());
    ASSERT_EQ(document->annotations.size(), 2u);
    ASSERT_TRUE(document->cropRect.has_value());
    EXPECT_EQ(document->cropRect->standardized(), crop);
    ASSERT_TRUE(document->originalImageData.has_value());
    const auto original = decodeImage(*document->originalImageData);
    ASSERT_TRUE(original);
    EXPECT_EQ(original->width, 400);
    EXPECT_EQ(original->height, 300);

    // The sidecar describes the saved file.
    const fs::path sidecar = sidecarURL(fs::path(file.toStdString()));
    ASSERT_TRUE(fs::exists(sidecar));
    std::ifstream in(sidecar);
    const auto json = nlohmann::json::parse(in);
    EXPECT_EQ(json.at("width").get<int>(), saved.width());
    EXPECT_EQ(json.at("height").get<int>(), saved.height());

    // Reopening restores both shapes with their kinds, places and colours, and the crop.
    openLibraryImage(file);
    auto& reopened = editor->canvas()->controller();
    ASSERT_EQ(reopened.annotations().size(), 2u);
    ASSERT_TRUE(as<RectAnnotation>(reopened.annotations()[0]) != nullptr);
    ASSERT_TRUE(as<EllipseAnnotation>(reopened.annotations()[1]) != nullptr);
    EXPECT_EQ(reopened.annotations()[0]->bounds().standardized(), rectBounds);
    EXPECT_TRUE(reopened.annotations()[0]->color() == slot3);
    EXPECT_TRUE(reopened.annotations()[1]->color() == slot4);
    ASSERT_TRUE(reopened.cropRect().has_value());
    EXPECT_EQ(reopened.cropRect()->standardized(), crop);
    EXPECT_EQ(reopened.backgroundImage()->width, 400);
    EXPECT_FALSE(editor->canvas()->hasUnsavedChanges());
}

// The toolbar's Remove Crop reaches the canvas through the window's shared state.
TEST_F(EditorWindowTest, ToolbarRemoveCropRemovesTheAppliedCrop) {
    const QString file = testing::writeCapture(root.path() + "/images/uncrop.png", 400, 300, QColor(20, 60, 200));
    openLibraryImage(file);
    auto& c = editor->canvas()->controller();
    c.setToolType(ToolType::crop);
    drag({20, 20}, {340, 260});
    ASSERT_TRUE(c.applyPendingCrop());
    ASSERT_TRUE(c.state().canRemoveCrop());
    QAbstractButton* remove = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto* row = editor->annotationWindow()->findChild<editorcontrols::AnnotationToolbar*>();
        remove = row ? row->removeCropButton() : nullptr;
        return remove && remove->isVisible();
    })) << "the toolbar offers Remove Crop for an applied crop";
    QTest::mouseClick(remove, Qt::LeftButton, Qt::NoModifier, remove->rect().center());
    EXPECT_FALSE(c.cropRect().has_value());
    EXPECT_FALSE(c.state().canRemoveCrop());
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(c.cropRect().has_value()) << "undo brings the crop back";
}

TEST_F(EditorWindowTest, WhiteboardOpensDrawsAndSavesANewCapture) {
    editor->showWhiteboard(std::nullopt);
    ASSERT_NE(editor->annotationWindow(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor->annotationWindow()));
    EXPECT_EQ(editor->annotationWindow()->windowTitle(), "Whiteboard");
    auto& c = editor->canvas()->controller();
    EXPECT_TRUE(c.canvasColor == Color::white());
    // Blur, spotlight and crop have no letter on the whiteboard.
    key(Qt::Key_B);
    EXPECT_NE(c.state().currentToolType(), ToolType::blur);
    key(Qt::Key_R);
    editor->centerImage();
    const Point centre{1500, 1500};
    drag(centre, {centre.x + 120, centre.y + 80});
    ASSERT_EQ(c.annotations().size(), 1u);
    // A new whiteboard has no density of its own: it takes the screen's the window is on.
    const double density = editor->annotationWindow()->devicePixelRatioF();
    const auto bounds = canvasContentBounds(c);
    ASSERT_TRUE(bounds);
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    EXPECT_TRUE(dialogs->alerts.empty());
    const QImage saved(root.path() + "/new.png");
    ASSERT_FALSE(saved.isNull());
    EXPECT_GE(saved.width(), 120);
    EXPECT_EQ(saved.size(), QSize(int(std::ceil(density * bounds->width())), int(std::ceil(density * bounds->height()))));
    EXPECT_EQ(saved.pixelColor(2, 2), QColor(Qt::white));
    const auto document = store.load(fs::path(root.path().toStdString()) / "new.png");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->pixelScale, density);
}

TEST_F(EditorWindowTest, EmptyWhiteboardSaveSaysSoAndKeepsTheWindow) {
    editor->showWhiteboard(std::nullopt);
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor->annotationWindow()));
    editor->save();
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "Could not save image");
    EXPECT_EQ(dialogs->alerts[0].informativeText, "The image could not be prepared. Your edits are still open.");
    EXPECT_EQ(dialogs->alerts[0].buttons, QStringList{"Keep Editing"});
    EXPECT_NE(editor->annotationWindow(), nullptr);
    EXPECT_EQ(saves.load(), 0);
}

TEST_F(EditorWindowTest, OpeningAnotherImageWithUnsavedEditsAsksFirst) {
    const QString first = testing::writeCapture(root.path() + "/images/a.png", 300, 200, Qt::red);
    const QString second = testing::writeCapture(root.path() + "/images/b.png", 300, 200, Qt::green);
    openLibraryImage(first);
    key(Qt::Key_R);
    drag({20, 20}, {120, 90});
    ASSERT_TRUE(editor->canvas()->hasUnsavedChanges());

    // Cancel keeps the edited window; "Save" writes the open image to its own file first.
    dialogs->answers = {2};
    editor->setSourceURL(fs::path(second.toStdString()));
    editor->showAnnotationWindow(QImage(second));
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "Save your work?");
    EXPECT_EQ(dialogs->alerts[0].buttons, (QStringList{"Save", "Don't Save", "Cancel"}));
    ASSERT_NE(editor->canvas(), nullptr);
    EXPECT_EQ(editor->canvas()->controller().annotations().size(), 1u);
    EXPECT_EQ(editor->sourceURL(), fs::path(first.toStdString()));

    dialogs->answers = {0};
    editor->setSourceURL(fs::path(second.toStdString()));
    editor->showAnnotationWindow(QImage(second));
    ASSERT_TRUE(saveLands());
    EXPECT_EQ(saves.load(), 1);
    EXPECT_EQ(store.load(fs::path(first.toStdString()))->annotations.size(), 1u);
    EXPECT_FALSE(store.load(fs::path(second.toStdString())).has_value());
    EXPECT_EQ(editor->sourceURL(), fs::path(second.toStdString()));
    ASSERT_NE(editor->canvas(), nullptr);
    EXPECT_TRUE(editor->canvas()->controller().annotations().empty());
}

namespace {

// A HEIC photo of one colour, written by libheif's own HEVC encoder; false when it has none.
bool writeHeic(const QString& path, int width, int height, QColor colour) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    heif_image_handle* handle = nullptr;
    bool ok = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok;
    if (ok) {
        heif_encoder_set_lossy_quality(encoder, 95);
        ok = heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok &&
             heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code == heif_error_Ok;
    }
    if (ok) {
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* px = plane + std::ptrdiff_t(y) * stride + x * 3;
                px[0] = std::uint8_t(colour.red()), px[1] = std::uint8_t(colour.green()), px[2] = std::uint8_t(colour.blue());
            }
        ok = heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok &&
             heif_context_write_to_file(context, QFile::encodeName(path).constData()).code == heif_error_Ok;
    }
    if (handle) heif_image_handle_release(handle);
    if (image) heif_image_release(image);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(context);
    return ok;
}

} // namespace

// Open Image (Ctrl+O) opens the picture the user chose: a PNG, and a HEIC photo as phones and
// tablets take them (Qt reads no HEIC here); a file that is no picture says so and leaves the
// open image as it was.
TEST_F(EditorWindowTest, OpenImageReadsPngAndHeicPhotosAndSaysWhenAFileIsNoPicture) {
    openLibraryImage(testing::writeCapture(root.path() + "/images/a.png", 300, 200, Qt::red));
    const QString heic = root.path() + "/photo.heic";
    if (!writeHeic(heic, 320, 240, QColor(40, 160, 90))) GTEST_SKIP() << "libheif has no HEVC encoder on this machine";
    const QString png = testing::writeCapture(root.path() + "/b.png", 200, 120, Qt::blue);
    const QString notAPicture = root.path() + "/notes.heic";
    {
        QFile f(notAPicture);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a picture at all");
    }
    struct Case {
        const char* name;
        QString file;
        QSize size; // empty: not opened
        QColor colour;
    };
    const Case cases[] = {
        {"a HEIC photo", heic, QSize(320, 240), QColor(40, 160, 90)},
        {"a PNG", png, QSize(200, 120), QColor(Qt::blue)},
        {"a file that is no picture", notAPicture, QSize(), QColor()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shownBefore = editor->canvas()->controller().backgroundImage();
        const std::size_t alertsBefore = dialogs->alerts.size();
        dialogs->imageChoice = fs::path(c.file.toStdString());
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor->annotationWindow()));
        key(Qt::Key_O, Qt::ControlModifier);
        QCoreApplication::processEvents();
        ASSERT_NE(editor->canvas(), nullptr);
        const auto shown = editor->canvas()->controller().backgroundImage();
        ASSERT_TRUE(shown);
        if (c.size.isEmpty()) {
            ASSERT_EQ(dialogs->alerts.size(), alertsBefore + 1);
            EXPECT_EQ(dialogs->alerts.back().message, "Could not open image");
            EXPECT_EQ(dialogs->alerts.back().informativeText, "Choose a readable image file, such as a PNG or JPEG.");
            EXPECT_EQ(shown, shownBefore) << "the open image stays";
            continue;
        }
        EXPECT_EQ(dialogs->alerts.size(), alertsBefore);
        EXPECT_EQ(QSize(shown->width, shown->height), c.size);
        EXPECT_FALSE(editor->sourceURL()) << "a chosen picture is a new capture, not a library file";
        const std::uint8_t* middle = shown->row(shown->height / 2) + std::size_t(shown->width / 2) * 4;
        EXPECT_NEAR(middle[0], c.colour.red(), 6);
        EXPECT_NEAR(middle[1], c.colour.green(), 6);
        EXPECT_NEAR(middle[2], c.colour.blue(), 6);
    }
}

TEST_F(EditorWindowTest, InvalidAnnotationRecordIsTreatedAsAnUnreadableDocument) {
    const QString file = testing::writeCapture(root.path() + "/images/bad.png", 200, 100, Qt::gray);
    openLibraryImage(file);
    key(Qt::Key_R);
    drag({20, 20}, {120, 80});
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    ASSERT_EQ(saves.load(), 1);
    // Damage the stored record: an unknown kind.
    const fs::path folder = store.documentURL(fs::path(file.toStdString()));
    fs::path item;
    for (auto& e : fs::directory_iterator(folder)) item = e.path();
    std::ifstream in(item);
    auto json = nlohmann::json::parse(in);
    in.close();
    auto& record = json.at("annotations").at(0);
    for (auto it = record.begin(); it != record.end(); ++it)
        if (it.value().is_string() && it.key() != "id") it.value() = "no such kind";
    writeDocumentItem(json.dump(), item);
    const std::string before = json.dump();

    editor->setSourceURL(fs::path(file.toStdString()));
    editor->setHasSourceImage(true);
    editor->showAnnotationWindow(QImage(file));
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].informativeText,
              "The editable version could not be opened. Your saved image has not been changed.");
    EXPECT_EQ(editor->annotationWindow(), nullptr) << "nothing opens that a save could overwrite";
    std::ifstream again(item);
    EXPECT_EQ(nlohmann::json::parse(again).dump(), before);
}

// A stored record that reads as JSON and as a record, but cannot make an annotation (a colour
// component outside 0...1): the document is unreadable, the window does not open, nothing changes.
TEST_F(EditorWindowTest, RecordThatReadsButMakesNoAnnotationIsAnUnreadableDocument) {
    const QString file = testing::writeCapture(root.path() + "/images/odd.png", 200, 100, Qt::gray);
    openLibraryImage(file);
    key(Qt::Key_R);
    drag({20, 20}, {120, 80});
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    ASSERT_EQ(saves.load(), 1);
    const fs::path folder = store.documentURL(fs::path(file.toStdString()));
    fs::path item;
    for (auto& e : fs::directory_iterator(folder)) item = e.path();
    std::ifstream in(item);
    auto json = nlohmann::json::parse(in);
    in.close();
    json.at("annotations").at(0)["color"] = {2.0, 0.0, 0.0, 1.0};
    writeDocumentItem(json.dump(), item);
    const std::string before = json.dump();
    ASSERT_NO_THROW(decodeDocument(before)) << "the damage is past reading: the record itself decodes";

    editor->setSourceURL(fs::path(file.toStdString()));
    editor->setHasSourceImage(true);
    editor->showAnnotationWindow(QImage(file));
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].informativeText,
              "The editable version could not be opened. Your saved image has not been changed.");
    EXPECT_EQ(editor->annotationWindow(), nullptr);
    std::ifstream again(item);
    EXPECT_EQ(nlohmann::json::parse(again).dump(), before);
}

// A document the size probe calls heavy is read on the thread pool: a placeholder window shows
// meanwhile, the GUI thread stays free, and the editor then opens with the stored annotations.
TEST_F(EditorWindowTest, HeavyDocumentIsReadOffTheGuiThreadBehindAPlaceholder) {
    const QString file = testing::writeCapture(root.path() + "/images/heavy.png", 200, 100, Qt::gray);
    openLibraryImage(file);
    key(Qt::Key_R);
    drag({20, 20}, {120, 80});
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    ASSERT_EQ(saves.load(), 1);
    {
        std::lock_guard guard(readersLock);
        readers.clear();
    }

    heavyDocuments = true;
    editor->setSourceURL(fs::path(file.toStdString()));
    editor->setHasSourceImage(true);
    editor->showAnnotationWindow(QImage(file));
    EXPECT_EQ(editor->annotationWindow(), nullptr) << "nothing to edit before the document is read";
    ASSERT_NE(editor->loadingWindow(), nullptr);
    EXPECT_TRUE(editor->loadingWindow()->isVisible());
    EXPECT_EQ(editor->loadingWindow()->windowTitle(), "Annotation");

    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->annotationWindow() != nullptr; }, 30000));
    EXPECT_EQ(editor->loadingWindow(), nullptr);
    {
        std::lock_guard guard(readersLock);
        ASSERT_EQ(readers.size(), 1u);
        EXPECT_NE(readers[0], std::this_thread::get_id());
    }
    ASSERT_NE(editor->canvas(), nullptr);
    EXPECT_EQ(editor->canvas()->controller().annotations().size(), 1u);
    EXPECT_TRUE(dialogs->alerts.empty());
}

TEST_F(EditorWindowTest, HeavyUnreadableDocumentIsRefusedWithoutOpeningAWindow) {
    const QString file = testing::writeCapture(root.path() + "/images/heavybad.png", 200, 100, Qt::gray);
    openLibraryImage(file);
    key(Qt::Key_R);
    drag({20, 20}, {120, 80});
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    ASSERT_EQ(saves.load(), 1);
    const fs::path folder = store.documentURL(fs::path(file.toStdString()));
    fs::path item;
    for (auto& e : fs::directory_iterator(folder)) item = e.path();
    writeDocumentItem("{\"not\": \"a document\"", item);

    heavyDocuments = true;
    editor->setSourceURL(fs::path(file.toStdString()));
    editor->setHasSourceImage(true);
    editor->showAnnotationWindow(QImage(file));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->alerts.empty(); }, 30000));
    EXPECT_EQ(dialogs->alerts[0].informativeText,
              "The editable version could not be opened. Your saved image has not been changed.");
    EXPECT_EQ(editor->annotationWindow(), nullptr);
    EXPECT_EQ(editor->loadingWindow(), nullptr);
}

// A second opening while a heavy document is still being read wins; the first read opens nothing.
TEST_F(EditorWindowTest, ALaterOpeningDropsTheDocumentStillBeingRead) {
    const QString first = testing::writeCapture(root.path() + "/images/first.png", 200, 100, Qt::gray);
    const QString second = testing::writeCapture(root.path() + "/images/second.png", 300, 150, Qt::darkGray);
    heavyDocuments = true;
    editor->setSourceURL(fs::path(first.toStdString()));
    editor->setHasSourceImage(true);
    editor->showAnnotationWindow(QImage(first));
    ASSERT_NE(editor->loadingWindow(), nullptr);

    heavyDocuments = false;
    openLibraryImage(second);
    EXPECT_EQ(editor->loadingWindow(), nullptr);
    AnnotationWindow* shown = editor->annotationWindow();
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->annotationWindow(), shown) << "the earlier read opened nothing";
    EXPECT_EQ(editor->canvas()->controller().imageRect().width(), 300);
}

// While an input method composes text in a note, Return and Escape belong to the composition:
// the window's key handling lets them through to the text field, and the note stays open; once
// the composition is committed, Return closes the note with the composed text.
TEST_F(EditorWindowTest, KeysWhileAnInputMethodComposesReachTheNoteNotTheWindow) {
    const QString file = testing::writeCapture(root.path() + "/images/compose.png", 300, 200, Qt::gray);
    openLibraryImage(file);
    auto& c = editor->canvas()->controller();
    auto note = std::make_shared<CalloutAnnotation>(Point{40, 40}, Size{120, 40}, "Look", 18, Color::white(), std::nullopt,
                                                    std::vector<Point>{}, TailStyle::straight, CalloutShape::rounded);
    c.appendAnnotation(note);
    c.selectAnnotation(note);
    c.editSelectedText(); // what a double-click on the note does
    QCoreApplication::processEvents();
    ASSERT_TRUE(c.textEditor().has_value());
    auto* field = editor->canvas()->findChild<canvas::BubbleTextEdit*>();
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTextCursor end = field->textCursor();
    end.movePosition(QTextCursor::End);
    field->setTextCursor(end);

    for (const Qt::Key k : {Qt::Key_Return, Qt::Key_Escape}) {
        QInputMethodEvent composing(QStringLiteral("ka"), {});
        QCoreApplication::sendEvent(field, &composing);
        ASSERT_TRUE(field->hasComposingText());
        QTest::keyClick(field, k);
        EXPECT_TRUE(c.textEditor().has_value()) << "a key of the composition closed the note: " << k;
    }
    QInputMethodEvent composing(QStringLiteral("ka"), {});
    QCoreApplication::sendEvent(field, &composing);

    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("\u304b"));
    QCoreApplication::sendEvent(field, &commit);
    EXPECT_FALSE(field->hasComposingText());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(c.textEditor().has_value()) << "Return after the composition commits the note";
    ASSERT_FALSE(c.annotations().empty());
    auto* written = dynamic_cast<CalloutAnnotation*>(c.annotations().back().get());
    ASSERT_NE(written, nullptr);
    EXPECT_NE(written->text.find("\u304b"), std::string::npos) << written->text;
}

QAction* toolbarItem(QWidget* window, const char* toolbar, const char* id) {
    auto* bar = window ? window->findChild<QToolBar*>(toolbar) : nullptr;
    if (!bar) return nullptr;
    for (QAction* a : bar->actions())
        if (a->objectName() == id) return a;
    return nullptr;
}

// Ctrl+C: the Copy item shows its tick and "Copied" is announced only when the clipboard took it.
TEST_F(EditorWindowTest, CopyShowsTheToolbarTickOnlyWhenTheClipboardTookIt) {
    const QString file = testing::writeCapture(root.path() + "/images/copy.png", 200, 100, Qt::gray);
    for (const bool took : {false, true}) {
        SCOPED_TRACE(took ? "taken" : "refused");
        int copies = 0;
        editor->onCopy = [&](const QImage&) {
            ++copies;
            return took;
        };
        openLibraryImage(file);
        QAction* copy = toolbarItem(editor->annotationWindow(), "AnnotationToolbar", "copy");
        ASSERT_NE(copy, nullptr);
        key(Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(copies, 1);
        EXPECT_EQ(editorcontrols::ToolbarCopyConfirmation::attached(copy) != nullptr, took);
    }
}

// The window's canvas as a user meets it: a small capture opens centred; a notch of the wheel
// keeps it there while the view may otherwise be panned past its edges; shrinking the window keeps
// the same point in the middle and the zoom control's lower end follows the canvas's new fit.
TEST_F(EditorWindowTest, TheCanvasOpensCentredPansFreelyAndFollowsTheWindowsSize) {
    const QString small = testing::writeCapture(root.path() + "/images/small.png", 120, 80, Qt::gray);
    openLibraryImage(small);
    auto* canvas = editor->canvas();
    auto middle = [&] {
        const QSize v = canvas->viewport()->size();
        return canvas->toCanvas(QPointF(v.width() / 2.0, v.height() / 2.0));
    };
    const Rect image = canvas->controller().imageRect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(middle().x - image.midX()) <= 1; }, 5000));
    EXPECT_NEAR(middle().y, image.midY(), 1);
    canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->minimum());
    EXPECT_NEAR(middle().x, 0, 1) << "free panning brings the canvas's edge to the middle";
    const QPointF at(10, 10);
    QWheelEvent notch(at, canvas->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas->viewport(), &notch);
    // The working area around the small image is larger than the view: the notch's classic limits
    // bring the view back inside it.
    const double halfView = canvas->viewport()->width() / 2.0 / canvas->magnification();
    EXPECT_NEAR(middle().x, halfView, 1) << "a wheel notch keeps the view inside the canvas";

    const QString large = testing::writeCapture(root.path() + "/images/large.png", 4000, 3000, Qt::gray);
    openLibraryImage(large);
    canvas = editor->canvas();
    auto* binding = static_cast<editorcontrols::ZoomBinding*>(editor->zoomBinding());
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->magnification() < 1; }, 5000));
    canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + 40);
    const Point before = middle();
    QWidget* window = editor->annotationWindow();
    window->resize(window->width() - 150, window->height() - 120);
    ASSERT_TRUE(QTest::qWaitFor([&] { return binding->minMagnification() == canvas->minimumMagnification(); }, 5000));
    EXPECT_LT(binding->minMagnification(), 0.25) << "the window fits the whole image below 25 %";
    EXPECT_NEAR(middle().x, before.x, 2 / canvas->magnification());
    EXPECT_NEAR(middle().y, before.y, 2 / canvas->magnification());
}

// A zoom chosen on the window's zoom control right after a wheel notch is not held to the notch's
// short limits: they end at once, and the zoom runs on the ease-out curve.
TEST_F(EditorWindowTest, TheZoomControlEndsTheWheelNotchsLimit) {
    const QString small = testing::writeCapture(root.path() + "/images/small.png", 120, 80, Qt::gray);
    openLibraryImage(small);
    auto* canvas = editor->canvas();
    auto* binding = static_cast<editorcontrols::ZoomBinding*>(editor->zoomBinding());
    const QPointF at(10, 10);
    QWheelEvent notch(at, canvas->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas->viewport(), &notch);
    ASSERT_TRUE(canvas->wheelLimitInForce());
    const double before = canvas->magnification();
    binding->zoomIn();
    EXPECT_FALSE(canvas->wheelLimitInForce()) << "the control's zoom ends the limit at once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return binding->magnification() > before + 1e-3; }, 5000)) << "the zoom lands";
    EXPECT_FALSE(canvas->wheelLimitInForce());
}

// The key of the tool in use pressed again drops what the tool was doing and builds it anew; the
// stroke just drawn stays the one the colour and width controls change, still waiting to become a
// line.
TEST_F(EditorWindowTest, TheCurrentToolsKeyAgainRebuildsTheToolAndKeepsTheLastShapesTurn) {
    const QString file = testing::writeCapture(root.path() + "/images/again.png", 400, 300, QColor(20, 60, 200));
    openLibraryImage(file);
    testing::pressTheCurrentToolsKeyAgain(*editor->canvas(), [&](Qt::Key k) { key(k); });
}

// A rectangle dragged past the capture's edge goes into the working area around it, and the saved
// picture grows to hold it whole.
TEST_F(EditorWindowTest, AShapeDrawnPastTheCapturesEdgeIsSavedWhole) {
    const QString file = testing::writeCapture(root.path() + "/images/edge.png", 400, 300, QColor(20, 60, 200));
    openLibraryImage(file);
    auto& c = editor->canvas()->controller();
    const Rect image = c.imageRect();
    EXPECT_EQ(c.canvasSize(), (Size{3000, 3000}));
    key(Qt::Key_R);
    ASSERT_EQ(c.state().currentToolType(), ToolType::rect);
    editor->canvas()->centreOn(image.origin + Point{400, 300});
    drag({300, 200}, {500, 380});
    ASSERT_EQ(c.annotations().size(), 1u);
    const Rect drawn = c.annotations()[0]->bounds().standardized();
    EXPECT_GT(drawn.maxX(), image.maxX() + 90) << "the rectangle reaches past the image";
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    EXPECT_TRUE(dialogs->alerts.empty());
    const QImage saved(file);
    EXPECT_GE(saved.width(), 500 + 20) << "the picture holds the rectangle and a margin";
    EXPECT_GE(saved.height(), 380 + 20);
}

// On a whiteboard, Copy and Save come as soon as the first note has text, before it is committed.
TEST_F(EditorWindowTest, TypingAWhiteboardsFirstNoteOffersCopyAtOnce) {
    editor->showWhiteboard(std::nullopt);
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor->annotationWindow()));
    auto& c = editor->canvas()->controller();
    QAction* copy = editor->toolbarAction("copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isEnabled()) << "an empty whiteboard has nothing to copy";
    c.setToolType(ToolType::text);
    editor->centerImage();
    const QSize v = editor->canvas()->viewport()->size();
    QTest::mouseClick(editor->canvas()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(v.width() / 2, v.height() / 2));
    ASSERT_TRUE(c.isTextEditing());
    EXPECT_FALSE(copy->isEnabled());
    auto* text = editor->canvas()->findChild<QTextEdit*>("bubbleTextEditor");
    ASSERT_NE(text, nullptr);
    QTest::keyClicks(text, "Hi");
    ASSERT_TRUE(c.isTextEditing());
    EXPECT_TRUE(copy->isEnabled()) << "the typed note is content already";
    if (QAction* download = editor->toolbarAction("download")) {
        EXPECT_TRUE(download->isEnabled());
    }
}

} // namespace
} // namespace quillora::editor

namespace quillora::editor {
namespace {

// Caps Lock counts among the modifiers of the editor's keys: Ctrl+C and Ctrl+Backspace, which ask
// for exactly Ctrl, do not match with Caps Lock on (the key passes on, to the menus) and act with
// it off. The key events carry the X server's lock bit as a real key press would.
TEST_F(EditorWindowTest, CapsLockKeepsTheExactCtrlKeysFromMatching) {
    const QString file = testing::writeCapture(root.path() + "/images/caps.png", 200, 150, QColor(20, 60, 200));
    openLibraryImage(file);
    int copies = 0, deletes = 0;
    editor->onCopy = [&](const QImage&) {
        ++copies;
        return true;
    };
    editor->onDelete = [&] { ++deletes; };
    constexpr quint32 lockMask = 0x2, controlMask = 0x4;
    const struct {
        const char* chord;
        int key;
        const char* text;
        int* count;
    } keys[] = {{"Ctrl+C", Qt::Key_C, "c", &copies}, {"Ctrl+Backspace", Qt::Key_Backspace, "", &deletes}};
    for (const auto& k : keys)
        for (const bool capsLock : {true, false}) {
            SCOPED_TRACE(std::string(k.chord) + (capsLock ? " with Caps Lock" : ""));
            const int before = *k.count;
            QKeyEvent press(QEvent::KeyPress, k.key, Qt::ControlModifier, 0, 0,
                            controlMask | (capsLock ? lockMask : 0), QString::fromLatin1(k.text));
            QApplication::sendEvent(editor->canvas(), &press);
            EXPECT_EQ(*k.count - before, capsLock ? 0 : 1);
        }
}

} // namespace
} // namespace quillora::editor

namespace quillora::editor {
namespace {

// Zoom to Fit and a zoom to a percentage glide over 0.12 s with an ease-out, and happen at once
// when the desktop asks to reduce motion; either way they end at the fit, below 25 % where the
// window needs it.
TEST_F(EditorWindowTest, FitAndZoomAnimateUnlessMotionIsReduced) {
    const QString large = testing::writeCapture(root.path() + "/images/wide.png", 6000, 900, Qt::gray);
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "animated");
        EditorWindowOptions options;
        options.dialogs = dialogs;
        options.reduceMotion = [reduce] { return reduce; };
        editor = std::make_unique<EditorWindowController>(options);
        openLibraryImage(large);
        auto* canvas = editor->canvas();
        auto* binding = static_cast<editorcontrols::ZoomBinding*>(editor->zoomBinding());
        ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->magnification() < 0.25; }, 5000)) << "opens fitted, below 25 %";
        const double fitted = canvas->magnification();
        binding->zoomToPercent(200);
        if (!reduce) {
            EXPECT_NE(canvas->magnification(), 2.0) << "glides there";
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(canvas->magnification() - 2.0) < 1e-6; }, 5000));
        binding->action(editorcontrols::ZoomControlBinding::Action::fit);
        if (reduce) {
            EXPECT_NEAR(canvas->magnification(), fitted, 1e-6) << "at once";
        } else {
            EXPECT_GT(canvas->magnification(), fitted) << "glides back";
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(canvas->magnification() - fitted) < 1e-6; }, 5000));
        EXPECT_NEAR(binding->magnification(), fitted, 1e-6);
    }
}

// The fit after a crop keeps the crop standardised and frames what the export holds: the crop and
// an arrow drawn beyond it.
TEST_F(EditorWindowTest, TheFitAfterACropFramesTheCropAndWhatIsDrawnBeyondIt) {
    const QString file = testing::writeCapture(root.path() + "/images/crop.png", 1200, 900, Qt::gray);
    openLibraryImage(file);
    auto* canvas = editor->canvas();
    auto& c = canvas->controller();
    c.setAnnotations({std::make_shared<ArrowAnnotation>(Point{700, 300}, Point{1000, 300}, std::nullopt, std::nullopt,
                                                        Color::srgb(1, 0, 0), 6)});
    // Drawn from its bottom-right corner: a negative size until it is standardised.
    c.setCropRect(Rect(700, 500, -400, -300));
    editor->fitToCrop();
    ASSERT_TRUE(c.cropRect());
    EXPECT_EQ(*c.cropRect(), Rect(300, 200, 400, 300));
    const auto bounds = canvasContentBounds(c);
    ASSERT_TRUE(bounds);
    EXPECT_GT(bounds->maxX(), 700) << "the arrow beyond the crop is part of the export";
    const QSize v = canvas->viewport()->size();
    const double m = std::min(v.width() / bounds->width(), v.height() / bounds->height());
    EXPECT_NEAR(canvas->magnification(), std::clamp(m, canvas->minimumMagnification(), canvas->maximumMagnification()), 1e-6);
}

} // namespace
} // namespace quillora::editor

namespace quillora::editor {
namespace {

// The capture-phase overlay shows a frozen screen: it is hidden while the app takes a capture and
// carries the mark every recording leaves out, so it never ends up inside a capture.
TEST_F(EditorWindowTest, TheCapturePhaseOverlayIsKeptOutOfCaptures) {
    QImage screen(640, 400, QImage::Format_RGB32);
    screen.fill(QColor(10, 120, 60));
    editor->showCapturePhase(screen);
    CapturePhasePanel* panel = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = dynamic_cast<CapturePhasePanel*>(w); p && p->isVisible()) panel = p;
    ASSERT_TRUE(panel) << "no overlay";
    EXPECT_TRUE(panel->isMarkedLeftOut()) << "recordings see it";
    auto& out = capture::OutOfCaptures::shared();
    out.setCapturing(true);
    EXPECT_FALSE(panel->isVisible()) << "still captures see it";
    EXPECT_TRUE(out.isExcluded(panel));
    out.setCapturing(false);
    EXPECT_TRUE(panel->isVisible()) << "back once the capture is over";
    editor->cancelCapturePhase();
}

// Ctrl+S keeps the window up, taking no edits, until the write is done. A write the folder refuses
// leaves that same window open under the alert with every edit; once the folder takes writes, the
// next Ctrl+S writes the edits and closes the window.
TEST_F(EditorWindowTest, SaveKeepsTheWindowUntilTheWriteAndAFailedWriteLeavesItOpen) {
    const QString file = testing::writeCapture(root.path() + "/images/shot.png", 400, 300, QColor(20, 60, 200));
    const QByteArray before = [&] {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    openLibraryImage(file);
    auto* canvas = editor->canvas();
    auto& c = canvas->controller();
    key(Qt::Key_R);
    drag({40, 40}, {160, 120});
    ASSERT_EQ(c.annotations().size(), 1u);
    unwritableFolder = fs::path(file.toStdString()).parent_path();

    key(Qt::Key_S, Qt::ControlModifier);
    QWidget* window = editor->annotationWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible()) << "the window waits for the write";
    EXPECT_FALSE(window->isEnabled()) << "and takes no edits meanwhile";
    ASSERT_TRUE(saveLands());
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "Could not save image");
    EXPECT_EQ(dialogs->alerts[0].informativeText,
              "Quillora cannot write to this folder. Check its access, then try again. Your edits are still open.");
    EXPECT_EQ(dialogs->alerts[0].buttons, QStringList{"Keep Editing"});
    EXPECT_EQ(editor->annotationWindow(), window) << "the same window, never closed";
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isEnabled());
    EXPECT_EQ(editor->canvas(), canvas);
    EXPECT_EQ(c.annotations().size(), 1u);
    EXPECT_TRUE(canvas->hasUnsavedChanges());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before) << "nothing was written";
    f.close();

    // The window takes edits again, and the next save goes through.
    key(Qt::Key_C);
    drag({200, 150}, {300, 220});
    EXPECT_EQ(c.annotations().size(), 2u);
    unwritableFolder.reset();
    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    EXPECT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(editor->annotationWindow(), nullptr) << "a written save closes the window";
    ASSERT_TRUE(store.load(fs::path(file.toStdString())));
    EXPECT_EQ(store.load(fs::path(file.toStdString()))->annotations.size(), 2u);
}

// A scrolling capture taller than the raster painter's 32767-pixel limit, edited with shapes on
// both sides of the limit and one across it, is saved by Ctrl+S whole: full size, the image's rows
// where they lie and every shape where it was drawn.
TEST_F(EditorWindowTest, ATallScrollingCaptureSavesWholeWithItsShapes) {
    // The app reads images of up to 1 GB (a long capture is far past Qt's 128 MB default).
    const int limitBefore = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1024);
    struct Restore {
        int limit;
        ~Restore() { QImageReader::setAllocationLimit(limit); }
    } restore{limitBefore};
    constexpr int width = 1200, height = 40000;
    QImage tall(width, height, QImage::Format_RGB32);
    tall.fill(QColor(230, 230, 230));
    for (int y = 0; y < height; y += 1000) {
        QRgb* row = reinterpret_cast<QRgb*>(tall.scanLine(y));
        std::fill(row, row + width, qRgb(0, 0, 200));
    }
    fs::create_directories(root.path().toStdString() + "/images");
    const QString file = root.path() + "/images/tall.png";
    ASSERT_TRUE(tall.save(file, "PNG"));
    openLibraryImage(file);
    auto& c = editor->canvas()->controller();
    const Point o = c.imageRect().origin;
    const Color red = Color::srgb(1, 0, 0, 1);
    auto box = [&](double x, double y, double w, double h) {
        return std::make_shared<RectAnnotation>(Point{o.x + x, o.y + y}, Size{w, h}, red, 4, 0, std::nullopt);
    };
    c.setAnnotations({box(100, 200, 300, 100), box(100, 32700, 300, 200), box(100, 39700, 300, 200)});
    ASSERT_TRUE(editor->canvas()->hasUnsavedChanges());

    key(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saveLands());
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_EQ(editor->annotationWindow(), nullptr);
    const QImage saved(file);
    ASSERT_FALSE(saved.isNull());
    ASSERT_EQ(saved.size(), QSize(width, height));
    EXPECT_EQ(saved.pixelColor(600, 39000), QColor(0, 0, 200)) << "an image row past the limit";
    EXPECT_EQ(saved.pixelColor(600, 39001), QColor(230, 230, 230));
    struct Probe {
        int x, y;
        bool red;
    };
    for (const Probe& p : {Probe{100, 250, true}, Probe{250, 250, false}, Probe{100, 32750, true},
                           Probe{100, 32850, true}, Probe{250, 32899, true}, Probe{250, 32800, false},
                           Probe{100, 39800, true}, Probe{399, 39750, true}, Probe{250, 39800, false}}) {
        const QColor got = saved.pixelColor(p.x, p.y);
        const bool isRed = got.red() > 200 && got.green() < 60 && got.blue() < 60;
        EXPECT_EQ(isRed, p.red) << p.x << "," << p.y << " is " << got.name().toStdString();
    }
    EXPECT_EQ(store.load(fs::path(file.toStdString()))->annotations.size(), 3u);
}

} // namespace
} // namespace quillora::editor

#include "StoreFixture.h"
#include "quillora/library/gallery/GalleryThumbnailInteraction.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/library/gallery/ImagePreviewPanel.h"
#include "quillora/library/gallery/ImageThumbnailView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>

using namespace quillora::library;
using namespace quillora::library::testing;

class GalleryViewTest : public StoreFixture {
protected:
    std::unique_ptr<ImageStore> store;
    std::unique_ptr<GalleryView> view;

    void open() {
        store = makeStore();
        view = std::make_unique<GalleryView>(*store);
        view->resize(380, 648);
        view->show();
    }

    // A press and release in the middle of a card, delivered to its pointer layer.
    static void click(ImageThumbnailView* card, Qt::KeyboardModifiers modifiers = {}) {
        QWidget* w = card->interaction();
        const QPointF at(w->rect().center());
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, modifiers);
        QApplication::sendEvent(w, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, modifiers);
        QApplication::sendEvent(w, &release);
    }

    ImageThumbnailView* card(const QString& id) const {
        for (auto* c : view->cards())
            if (c->entry().id == id) return c;
        return nullptr;
    }
};

// Average colour of a region of a rendered panel.
static QColor average(const QImage& image, const QRect& r) {
    long red = 0, green = 0, blue = 0, n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            red += c.red(); green += c.green(); blue += c.blue(); ++n;
        }
    return QColor(int(red / n), int(green / n), int(blue / n));
}

TEST_F(GalleryViewTest, PanelRendersHeaderPreviewCardsAndCaptureBar) {
    capture("red.png", 3000, Qt::red);
    capture("green.png", 2000, Qt::green);
    capture("blue.png", 1000, Qt::blue);
    open();
    EXPECT_EQ(store->selectedImageID(), "red.png") << "the newest capture is previewed";
    ASSERT_TRUE(waitUntil([&] {
        view->grab();
        bool all = view->previewPanel()->hasPicture();
        for (auto* c : view->cards()) all = all && c->hasThumbnail();
        return all;
    }));
    const QImage shot = view->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(380, 648));
    // Header: dark panel with the brand drawn in light ink somewhere in its left part.
    bool brandInk = false;
    for (int x = 16; x < 120 && !brandInk; ++x)
        for (int y = 15; y < 41; ++y) brandInk = brandInk || shot.pixelColor(x, y).lightness() > 150;
    EXPECT_TRUE(brandInk);
    EXPECT_LT(shot.pixelColor(200, 4).lightness(), 60);
    // Preview: the previewed capture's colour in the middle of the preview area.
    const QRect previewArea = view->previewPanel()->geometry().translated(view->previewPanel()->parentWidget()->mapTo(view.get(), QPoint()));
    const QColor middle = average(shot, QRect(previewArea.center() - QPoint(5, 5), QSize(10, 10)));
    EXPECT_GT(middle.red(), 200);
    EXPECT_LT(middle.green(), 60);
    // Cards: each shows its own capture, newest first (resting cards are dimmed over a dark fill).
    const QList<QColor> expected = {Qt::red, Qt::green, Qt::blue};
    for (int i = 0; i < 3; ++i) {
        auto* c = view->cards()[i];
        const QRect r(c->mapTo(view.get(), c->rect().center()) - QPoint(4, 4), QSize(8, 8));
        const QColor got = average(shot, r);
        const int wanted = expected[i].red() ? got.red() : expected[i].green() ? got.green() : got.blue();
        const int others = got.red() + got.green() + got.blue() - wanted;
        EXPECT_GT(wanted, 140) << "card " << i << " is " << got.name().toStdString();
        EXPECT_LT(others, 40) << "card " << i << " is " << got.name().toStdString();
    }
    // Capture bar: light glyph ink along the bottom band.
    bool glyphInk = false;
    for (int x = 0; x < 380 && !glyphInk; ++x)
        for (int y = 648 - 60; y < 648 - 10; ++y) glyphInk = glyphInk || shot.pixelColor(x, y).lightness() > 180;
    EXPECT_TRUE(glyphInk);
}

TEST_F(GalleryViewTest, EmptyLibraryShowsTheEmptyState) {
    open();
    EXPECT_TRUE(view->isShowingEmptyState());
    EXPECT_EQ(GalleryView::emptyStateCaptureLine(std::nullopt), "Set a capture shortcut in Settings");
    capture("a.png", 1000);
    store->reload();
    EXPECT_FALSE(view->isShowingEmptyState());
}

TEST_F(GalleryViewTest, ClicksPreviewCopyAndSelect) {
    capture("a.png", 3000, Qt::red);
    capture("b.png", 2000, Qt::green);
    capture("c.png", 1000, Qt::blue);
    open();
    QStringList annotated;
    view->onAnnotateImage = [&](const ImageEntry& e) { annotated.append(e.id); };
    click(card("b.png"));
    EXPECT_EQ(store->selectedImageID(), "b.png");
    ASSERT_TRUE(waitUntil([&] { return store->copyGeneration() == 1; }));
    EXPECT_FALSE(store->gallerySelection().isSelecting);
    EXPECT_TRUE(view->selectionBar()->isHidden());

    click(card("c.png"), Qt::ShiftModifier);
    EXPECT_EQ(store->gallerySelection().selectionOrder, QStringList({"b.png", "c.png"}));
    EXPECT_EQ(store->selectedImageID(), "c.png");
    EXPECT_FALSE(view->selectionBar()->isHidden());
    ASSERT_TRUE(waitUntil([&] { return store->copiedSelectionIDs().size() == 2; }));

    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, {});
    store->replaceGallerySelection(GallerySelection::cleared());
    QApplication::sendEvent(card("a.png")->interaction(), &twice);
    QApplication::sendEvent(card("a.png")->interaction(), &release);
    EXPECT_EQ(annotated, QStringList({"a.png"}));
}

TEST_F(GalleryViewTest, ShowOlderCapturesAppearsOnlyWhileOlderOnesExist) {
    for (int i = 0; i < 290; ++i) writeText(at(QString("c%1.png").arg(i)));
    open();
    EXPECT_EQ(view->cards().size(), 285);
    EXPECT_FALSE(view->showOlderButton()->isHidden());
    view->showOlderButton()->click();
    EXPECT_EQ(view->cards().size(), 290);
    EXPECT_TRUE(view->showOlderButton()->isHidden());
}

TEST(ImagePreviewPanel, DecodesWholePicturesAtNoMoreThanTheAskedLongSide) {
    QTemporaryDir dir;
    QImage tall(400, 8000, QImage::Format_RGB32);
    tall.fill(Qt::blue);
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 400; ++x) tall.setPixel(x, y, qRgb(255, 0, 0));
    tall.save(dir.path() + "/tall.png");
    const QImage preview = ImagePreviewPanel::decodeForPreview(dir.path() + "/tall.png", 1600);
    ASSERT_FALSE(preview.isNull());
    EXPECT_EQ(preview.size(), QSize(80, 1600)) << "aspect kept, long side at the limit";
    EXPECT_EQ(QColor(preview.pixel(40, 10)).red(), 255);
    EXPECT_EQ(QColor(preview.pixel(40, 1500)).blue(), 255) << "the whole capture, not its top";
    QImage small(300, 200, QImage::Format_RGB32);
    small.fill(Qt::green);
    small.save(dir.path() + "/small.png");
    EXPECT_EQ(ImagePreviewPanel::decodeForPreview(dir.path() + "/small.png", 1600).size(), QSize(300, 200))
        << "never enlarged";
}

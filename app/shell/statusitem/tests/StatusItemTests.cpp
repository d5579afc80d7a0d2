#include "StoreFixture.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/shell/StatusItem.h"

#include <QKeyEvent>
#include <QSystemTrayIcon>

using namespace quillora::library;
using namespace quillora::library::testing;
using quillora::shell::StatusItem;

struct PlacementCase {
    QRect tray;
    QRect available;
    QRect expected;
};

class PanelPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PanelPlacement, DropsUnderTheIconInsideTheScreen) {
    EXPECT_EQ(StatusItem::panelGeometry(GetParam().tray, GetParam().available), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelPlacement,
    ::testing::Values(
        // A tall screen gets 648, a short one 560.
        PlacementCase{QRect(800, 0, 24, 24), QRect(0, 0, 1280, 800), QRect(622, 24, 380, 648)},
        PlacementCase{QRect(800, 0, 24, 24), QRect(0, 0, 1280, 600), QRect(622, 24, 380, 560)},
        // Near the right edge: 8 pixels inside.
        PlacementCase{QRect(1256, 0, 24, 24), QRect(0, 0, 1280, 800), QRect(892, 24, 380, 648)},
        // Near the left edge: 8 pixels inside.
        PlacementCase{QRect(0, 0, 24, 24), QRect(0, 0, 1280, 800), QRect(8, 24, 380, 648)},
        // A tray at the bottom: the panel sits above it.
        PlacementCase{QRect(800, 776, 24, 24), QRect(0, 0, 1280, 776), QRect(622, 128, 380, 648)}));

class StatusItemKeys : public StoreFixture {
protected:
    std::unique_ptr<ImageStore> store;
    std::unique_ptr<StatusItem> item;
    void SetUp() override {
        StoreFixture::SetUp();
        capture("a.png", 3000);
        capture("b.png", 2000);
        store = makeStore();
        item = std::make_unique<StatusItem>(*store);
        item->showGalleryPanel();
    }
    bool key(int k, Qt::KeyboardModifiers m = {}) {
        QKeyEvent event(QEvent::KeyPress, k, m);
        return item->handleGalleryKey(&event);
    }
};

TEST_F(StatusItemKeys, SelectAllEscapeAndClose) {
    ASSERT_TRUE(item->isGalleryShown());
    EXPECT_TRUE(key(Qt::Key_A, Qt::ControlModifier));
    EXPECT_EQ(store->gallerySelection(), GallerySelection::selectAll({"a.png", "b.png"}));
    EXPECT_FALSE(key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier)) << "Ctrl+Shift+A passes on";
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(store->gallerySelection().isSelecting);
    EXPECT_TRUE(item->isGalleryShown());
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(item->isGalleryShown());
}

TEST_F(StatusItemKeys, DeleteMovesThePreviewedCaptureAndIsSwallowedWithNothing) {
    QStringList trashed;
    item->moveEntryToTrash = [&](const ImageEntry& e) { trashed.append(e.id); };
    store->setSelectedImageID(QString("b.png"));
    EXPECT_TRUE(key(Qt::Key_Backspace));
    EXPECT_EQ(trashed, QStringList({"b.png"}));
    store->setSelectedImageID(std::nullopt);
    EXPECT_TRUE(key(Qt::Key_Delete));
    EXPECT_EQ(trashed.size(), 1);
}

TEST_F(StatusItemKeys, NothingActsWhileAConfirmationIsUp) {
    store->setIsShowingConfirmation(true);
    EXPECT_FALSE(key(Qt::Key_Escape));
    EXPECT_FALSE(key(Qt::Key_A, Qt::ControlModifier));
    EXPECT_TRUE(item->isGalleryShown());
    store->setIsShowingConfirmation(false);
    store->setGalleryActionsEnabled(false); // a top panel covers the captures
    EXPECT_FALSE(key(Qt::Key_A, Qt::ControlModifier));
    EXPECT_FALSE(key(Qt::Key_Delete));
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(item->isGalleryShown());
}

TEST_F(StatusItemKeys, TheShellConfiguresTheViewOnceAndTheIconShowsUpdates) {
    int configured = 0;
    StatusItem fresh(*store);
    fresh.configureGalleryView = [&](GalleryView&) { ++configured; };
    fresh.showGalleryPanel();
    fresh.hideGalleryPanel();
    fresh.showGalleryPanel();
    EXPECT_EQ(configured, 1);
    EXPECT_EQ(fresh.trayIcon()->toolTip(), "Open Quillora");
    fresh.visibleUpdateVersion = [] { return std::optional<QString>("2.1"); };
    fresh.refreshStatusItemIcon();
    EXPECT_EQ(fresh.trayIcon()->toolTip(), "Quillora 2.1 is available");
}

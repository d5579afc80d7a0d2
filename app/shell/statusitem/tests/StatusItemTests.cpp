#include "StoreFixture.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/settings/SettingsView.h"
#include "quillora/shell/StatusItem.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QTest>
#include <QSystemTrayIcon>

using namespace quillora::library;
using namespace quillora::library::testing;
using quillora::shell::StatusItem;

struct PlacementCase {
    QRect tray;
    QRect available;
    QRect expected;
};

// A failing row names itself in the log.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << "tray at " << c.tray.x() << "," << c.tray.y() << " on " << c.available.width() << "x" << c.available.height(); }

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

// ---- focus changes

enum class FocusChange { appInactive, otherWindow, noWindow, noWindowKeyboardOurs, ownWindow, desktopSwitch };

struct FocusCase {
    FocusChange change;
    bool confirmation;
    bool staysShown;
};

// A failing row names itself in the log.
void PrintTo(const FocusCase& c, std::ostream* os) { *os << "change " << int(c.change) << (c.confirmation ? " during a confirmation" : ""); }

class FocusChanges : public StoreFixture, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(FocusChanges, HideThePanelUnlessAConfirmationIsUpOrTheWindowIsOurs) {
    auto store = makeStore();
    StatusItem item(*store);
    item.keyboardInOwnWindow = [] { return GetParam().change == FocusChange::noWindowKeyboardOurs; };
    item.showGalleryPanel();
    ASSERT_TRUE(item.isGalleryShown());
    store->setIsShowingConfirmation(GetParam().confirmation);
    switch (GetParam().change) {
    case FocusChange::appInactive: item.applicationDeactivated(); break;
    case FocusChange::otherWindow: item.windowActivated(0x7fff0001); break;
    case FocusChange::noWindow:
    case FocusChange::noWindowKeyboardOurs: item.windowActivated(0); break;
    case FocusChange::ownWindow: item.windowActivated(item.galleryPanel()->winId()); break;
    case FocusChange::desktopSwitch: item.desktopSwitched(); break;
    }
    // "No active window" is looked at a moment later.
    if (GetParam().staysShown) QTest::qWait(300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item.isGalleryShown() == GetParam().staysShown; }, 2000)) << "item.isGalleryShown() is " << (item.isGalleryShown()) << ", not GetParam().staysShown";
    EXPECT_EQ(item.hasClickMonitors(), GetParam().staysShown) << "the click watch lives exactly while the panel shows";
}

INSTANTIATE_TEST_SUITE_P(Table, FocusChanges,
                         ::testing::Values(FocusCase{FocusChange::appInactive, false, false},
                                           FocusCase{FocusChange::appInactive, true, true},
                                           FocusCase{FocusChange::otherWindow, false, false},
                                           FocusCase{FocusChange::otherWindow, true, true},
                                           FocusCase{FocusChange::noWindow, false, false},
                                           FocusCase{FocusChange::noWindowKeyboardOurs, false, true},
                                           FocusCase{FocusChange::ownWindow, false, true},
                                           FocusCase{FocusChange::desktopSwitch, false, false},
                                           FocusCase{FocusChange::desktopSwitch, true, true}));

TEST_F(StatusItemKeys, TheClickWatchFollowsThePanelAndACaptureTakesItAwayForItsRun) {
    EXPECT_TRUE(item->hasClickMonitors());
    // A capture starts with the panel open: no click watch, and its picker taking the focus
    // leaves the panel where it is.
    item->removeGalleryClickMonitors();
    EXPECT_FALSE(item->hasClickMonitors());
    item->applicationDeactivated();
    item->windowActivated(0);
    EXPECT_TRUE(item->isGalleryShown());
    item->restoreGalleryClickMonitors();
    EXPECT_TRUE(item->hasClickMonitors());
    item->desktopSwitched();
    EXPECT_FALSE(item->isGalleryShown());
    EXPECT_FALSE(item->hasClickMonitors());
    // After a capture that ended with the panel closed, nothing is watched.
    item->restoreGalleryClickMonitors();
    EXPECT_FALSE(item->hasClickMonitors());
}

TEST_F(StatusItemKeys, APanelAwayForAFullScreenCaptureOutlivesTheFocusItLostByGoing) {
    using namespace std::chrono_literals;
    item->captureReturnGrace = 1s;
    QWidget* panel = item->galleryPanel();
    // The capture hides the panel, click watch and all, and shows it again when it is done; on a
    // busy machine the focus it lost by going is reported meanwhile and after its return.
    panel->hide();
    item->applicationDeactivated();
    item->windowActivated(0x7fff0001);
    panel->show();
    item->applicationDeactivated();
    EXPECT_TRUE(item->isGalleryShown());
    EXPECT_TRUE(item->hasClickMonitors());
    // Back for a while, the panel closes with the user's next focus change.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        item->applicationDeactivated();
        return !item->isGalleryShown();
    }, 10000));
    EXPECT_FALSE(item->hasClickMonitors());

    // Closed by the user and opened again right after a capture, it closes at the first focus change.
    item->showGalleryPanel();
    panel->hide();
    panel->show();
    item->hideGalleryPanel();
    item->showGalleryPanel();
    item->applicationDeactivated();
    EXPECT_FALSE(item->isGalleryShown());

    // A capture never switches desktops: a switch right after one is the user's, and closes it.
    item->showGalleryPanel();
    panel->hide();
    panel->show();
    item->desktopSwitched();
    EXPECT_FALSE(item->isGalleryShown());

    // Nor does it ever make another application's window the active one: the window manager's
    // word of that, right after a capture, is a click elsewhere, and closes it.
    item->showGalleryPanel();
    panel->hide();
    panel->show();
    item->windowActivated(0x7fff0001);
    EXPECT_FALSE(item->isGalleryShown());
}

// ---- the icon on light and dark panels

namespace {

// The mean lightness of the icon's drawn pixels (0 black .. 255 white); -1 without any.
int drawnLightness(const QIcon& icon) {
    const QImage image = icon.pixmap(36, 36).toImage().convertToFormat(QImage::Format_ARGB32);
    long sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor c = image.pixelColor(x, y); c.alpha() > 200) {
                sum += c.lightness();
                ++count;
            }
    return count ? int(sum / count) : -1;
}

} // namespace

TEST_F(StatusItemKeys, TheIconIsDrawnToBeReadableOnThePanelBehindIt) {
    using quillora::platform::desktop::PanelShade;
    std::optional<PanelShade> panel;
    item->samplePanelShade = [&] { return panel; };
    EXPECT_GT(drawnLightness(item->trayIcon()->icon()), 200) << "white until the panel has been read";
    EXPECT_FALSE(item->updatePanelShade()) << "an unreadable panel changes nothing";
    EXPECT_EQ(item->panelShade(), PanelShade::dark);

    panel = PanelShade::light;
    EXPECT_TRUE(item->updatePanelShade());
    EXPECT_LT(drawnLightness(item->trayIcon()->icon()), 60);
    // The update dot follows the same colour.
    item->visibleUpdateVersion = [] { return std::optional<QString>("2.1"); };
    item->refreshStatusItemIcon();
    EXPECT_LT(drawnLightness(item->trayIcon()->icon()), 60);

    // A theme change is read when the panel opens again.
    panel = PanelShade::dark;
    item->hideGalleryPanel();
    item->showGalleryPanel();
    EXPECT_EQ(item->panelShade(), PanelShade::dark);
    EXPECT_GT(drawnLightness(item->trayIcon()->icon()), 200);
}

// The gallery's settings panel inside the real panel window: its drop-downs open lists of their
// own (separate pop-up windows), and a click in such a list is a click in the panel.
class PanelWithSettings : public StoreFixture {
protected:
    std::unique_ptr<ImageStore> store;
    std::unique_ptr<StatusItem> item;
    void SetUp() override {
        StoreFixture::SetUp();
        capture("a.png", 3000);
        store = makeStore();
        item = std::make_unique<StatusItem>(*store);
        item->configureGalleryView = [this](GalleryView& view) {
            view.makeSettingsPanel = [this](const GalleryView::TopPanelHooks& hooks) -> QWidget* {
                quillora::settings::SettingsHost host;
                host.settings = settings.get();
                host.onBack = hooks.onBack;
                host.isAIHelperPresent = [] { return false; };
                return new quillora::settings::SettingsView(std::move(host));
            };
        };
        item->showGalleryPanel();
    }
    QAbstractButton* gear() const {
        for (auto* b : item->galleryView()->findChildren<QAbstractButton*>())
            if (b->accessibleName() == u"Settings" && b->isVisible()) return b;
        return nullptr;
    }
    QComboBox* picker(const QString& name) const {
        for (auto* c : item->galleryPanel()->findChildren<QComboBox*>())
            if (c->accessibleName() == name && c->isVisible()) return c;
        return nullptr;
    }
};

TEST_F(PanelWithSettings, ChoosingALaserTriggerWithTheMouseKeepsThePanelAndSavesTheChoice) {
    ASSERT_TRUE(item->isGalleryShown());
    QAbstractButton* settingsButton = gear();
    ASSERT_TRUE(settingsButton);
    QTest::mouseClick(settingsButton, Qt::LeftButton);
    QComboBox* trigger = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (trigger = picker(QStringLiteral("Trigger"))) != nullptr; }, 10000));

    QTest::mouseClick(trigger, Qt::LeftButton);
    QAbstractItemView* list = trigger->view();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
    ASSERT_NE(list->window(), item->galleryPanel()) << "the list is a window of its own";
    const QRect leftCtrl = list->visualRect(list->model()->index(1, 0));
    ASSERT_TRUE(leftCtrl.isValid());
    // A person chooses an item a moment after opening the list; the list itself ignores a release
    // within the double-click interval of opening (the opening click's own release), timed by the
    // clock, so that moment passes here too.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, leftCtrl.center());

    EXPECT_TRUE(waitUntil([&] { return !list->isVisible(); }));
    EXPECT_TRUE(item->isGalleryShown()) << "the click in the list closed the panel";
    EXPECT_EQ(settings->stringValue(QStringLiteral("laserTrigger")), QStringLiteral("leftControl"));
    EXPECT_EQ(trigger->currentIndex(), 1);

    // A click in another window of the app still closes the panel.
    QWidget other;
    other.resize(200, 100);
    other.show();
    QTest::mouseClick(&other, Qt::LeftButton);
    EXPECT_FALSE(item->isGalleryShown());
}

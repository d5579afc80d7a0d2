#include "StoreFixture.h"
#include "quillora/library/gallery/GalleryThumbnailInteraction.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/library/gallery/ImagePreviewPanel.h"
#include "quillora/library/gallery/ImageThumbnailView.h"
#include "quillora/testing/TextFit.h"

#include <QAbstractAnimation>
#include <QTest>
#include <QAbstractEventDispatcher>
#include <QClipboard>
#include <QGuiApplication>
#include <QApplication>
#include <QHash>
#include <cmath>
#include <QFile>
#include <QMouseEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include "quillora/library/gallery/CaptureBar.h"
#include "quillora/library/ClipboardChangeCount.h"
#include "quillora/library/NotificationCentre.h"
#include "quillora/library/gallery/GalleryMotion.h"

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

// A ".png" that is no picture shows as unreadable, and selecting it never leaves the previous
// capture in the preview while the panel's buttons act on the selection.
TEST_F(GalleryViewTest, UnreadableFileShowsAsUnreadableAndThePreviewFollowsTheSelection) {
    capture("good.png", 3000, Qt::red);
    capture("broken.png", 1000, Qt::blue);
    {
        QFile broken(at("broken.png"));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("this is not a picture");
    }
    open();
    store->reload();
    click(card("good.png"));
    ASSERT_EQ(store->selectedImageID(), "good.png");
    ASSERT_TRUE(waitUntil([&] {
        view->grab();
        return view->previewPanel()->hasPicture() && card("broken.png") && card("broken.png")->isUnreadable();
    }));
    EXPECT_FALSE(card("broken.png")->hasThumbnail());
    click(card("broken.png"));
    EXPECT_EQ(store->selectedImageID(), "broken.png");
    ASSERT_TRUE(waitUntil([&] {
        view->grab();
        return view->previewPanel()->isUnreadable();
    }));
    EXPECT_FALSE(view->previewPanel()->hasPicture()) << "the previous capture stays in the preview";
    click(card("good.png"));
    ASSERT_TRUE(waitUntil([&] {
        view->grab();
        return view->previewPanel()->hasPicture();
    }));
    EXPECT_FALSE(view->previewPanel()->isUnreadable());
}

TEST_F(GalleryViewTest, ShowOlderCapturesReadsAgainstThePanel) {
    capture("a.png", 1000);
    open();
    view->showOlderButton()->setVisible(true);
    QApplication::processEvents();
    const QImage shot = view->grab().toImage();
    QPushButton* button = view->showOlderButton();
    const QRect area(button->mapTo(view.get(), QPoint(0, 0)), button->size());
    EXPECT_GE(quillora::testing::textContrast(shot, area.intersected(shot.rect())), 4.5);
}

// A hidden panel holds no card pictures of its own (the shared cache keeps them within its bound);
// shown again, the cards paint from the cache.
TEST_F(GalleryViewTest, HiddenPanelLetsGoOfItsCardPictures) {
    capture("a.png", 2000, Qt::red);
    capture("b.png", 1000, Qt::blue);
    open();
    ASSERT_TRUE(waitUntil([&] {
        view->grab();
        return card("a.png") && card("a.png")->hasThumbnail() && card("b.png")->hasThumbnail();
    }));
    view->hide();
    EXPECT_FALSE(card("a.png")->hasThumbnail());
    EXPECT_FALSE(card("b.png")->hasThumbnail());
    view->show();
    ASSERT_TRUE(waitUntil([&] {
        view->grab();
        return card("a.png")->hasThumbnail() && card("b.png")->hasThumbnail();
    }));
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
    EXPECT_EQ(view->emptyState()->captureKeys(), std::nullopt) << "no shortcut: the set-a-shortcut link";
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
    EXPECT_EQ(view->selectionCountLabel()->text(), "2 selected");
    EXPECT_EQ(view->selectionCopyButton()->text(), "Copy 2 images");
    EXPECT_TRUE(view->selectionCopyButton()->isEnabled());

    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, {});
    store->replaceGallerySelection(GallerySelection::cleared());
    QApplication::sendEvent(card("a.png")->interaction(), &twice);
    QApplication::sendEvent(card("a.png")->interaction(), &release);
    EXPECT_EQ(annotated, QStringList({"a.png"}));
}

TEST_F(GalleryViewTest, SelectionBarNamesTheCountAndCopiesNothingAtZero) {
    capture("a.png", 3000, Qt::red);
    capture("b.png", 2000, Qt::green);
    open();
    const struct {
        QStringList selection;
        QString count, copy;
        bool enabled;
    } rows[] = {
        {{}, "Select images", "Copy", false},
        {{"a.png"}, "1 selected", "Copy 1 image", true},
        {{"a.png", "b.png"}, "2 selected", "Copy 2 images", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count.toStdString());
        GallerySelection selection = GallerySelection::cleared();
        selection.isSelecting = true;
        selection.selectionOrder = row.selection;
        store->replaceGallerySelection(selection);
        QCoreApplication::processEvents();
        EXPECT_EQ(view->selectionCountLabel()->text(), row.count);
        EXPECT_EQ(view->selectionCopyButton()->text(), row.copy);
        EXPECT_EQ(view->selectionCopyButton()->isEnabled(), row.enabled);
    }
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

// ---------------------------------------------------------------- header, top panels, confirmations

TEST_F(GalleryViewTest, EmptyStateTeachesTheShortcutLaserKeyAndPairing) {
    open();
    view->setShortcutKeys({.fullScreenKeys = QStringList{"Shift", "Super", "1"}});
    EXPECT_EQ(view->emptyState()->captureKeys(), QStringList({"Shift", "Super", "1"})) << "full screen as the fallback";
    view->setShortcutKeys({.fullScreenKeys = QStringList{"Shift", "Super", "1"},
                           .regionCaptureKeys = QStringList{"Shift", "Super", "2"}});
    EXPECT_EQ(view->emptyState()->captureKeys(), QStringList({"Shift", "Super", "2"}));
    EXPECT_EQ(view->emptyState()->laserGlyph(), "Right Ctrl") << "no stored trigger means fn, held as Right Ctrl";
    settings->setValue("laserTrigger", "leftControl");
    EXPECT_EQ(view->emptyState()->laserGlyph(), "Left Ctrl");
    settings->setValue("laserTrigger", "off");
    EXPECT_EQ(view->emptyState()->laserGlyph(), std::nullopt);
    EXPECT_TRUE(view->emptyState()->offersPairing());
    view->setIPadState({false, {{"dev-1", "Studio iPad"}}});
    EXPECT_FALSE(view->emptyState()->offersPairing());
    EXPECT_EQ(Keycap::size("2"), QSizeF(17, 16));
    EXPECT_GE(Keycap::size("fn").width(), 23) << "three more on each side from two characters";
}

TEST_F(GalleryViewTest, EmptyStateLinksOpenTheirPanels) {
    open();
    QApplication::processEvents();
    const QRectF link = view->emptyState()->setShortcutLinkRect();
    ASSERT_FALSE(link.isEmpty());
    QMouseEvent release(QEvent::MouseButtonRelease, link.center(), view->emptyState()->mapToGlobal(link.center()),
                        Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(view->emptyState(), &release);
    ASSERT_TRUE(view->topPanel());
    EXPECT_EQ(view->topPanel()->kind, GalleryView::TopPanel::Kind::settings);
    EXPECT_EQ(view->topPanel()->section, GalleryView::SettingsSection::top);
    view->switchTopPanel(GalleryView::Direction::backward, std::nullopt);
    const QRectF pair = view->emptyState()->pairLinkRect();
    QMouseEvent pairRelease(QEvent::MouseButtonRelease, pair.center(), view->emptyState()->mapToGlobal(pair.center()),
                            Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(view->emptyState(), &pairRelease);
    ASSERT_TRUE(view->topPanel());
    EXPECT_EQ(view->topPanel()->kind, GalleryView::TopPanel::Kind::addIPad);
}

TEST_F(GalleryViewTest, TopPanelsFollowTheOpenersAndDisableGalleryActions) {
    capture("a.png", 1000);
    open();
    QList<GalleryView::SettingsSection> builtWith;
    view->makeSettingsPanel = [&](const GalleryView::TopPanelHooks& hooks) -> QWidget* {
        builtWith.append(hooks.initialSection);
        return nullptr; // not there yet: the placeholder page
    };
    EXPECT_TRUE(store->galleryActionsEnabled());
    view->iPadPill()->click();
    ASSERT_TRUE(view->topPanel());
    EXPECT_EQ(view->topPanel()->kind, GalleryView::TopPanel::Kind::addIPad) << "nothing paired";
    EXPECT_FALSE(store->galleryActionsEnabled());
    EXPECT_TRUE(view->mainColumn()->testAttribute(Qt::WA_TransparentForMouseEvents));
    view->toggleSettingsPanel(); // the gear while Add iPad is open
    EXPECT_EQ(view->topPanel(), (GalleryView::TopPanel{GalleryView::TopPanel::Kind::settings, GalleryView::SettingsSection::top}));
    EXPECT_EQ(view->topPanelTransitionDirection(), GalleryView::Direction::forward);
    view->toggleSettingsPanel();
    EXPECT_FALSE(view->topPanel());
    EXPECT_EQ(view->topPanelTransitionDirection(), GalleryView::Direction::backward);
    EXPECT_TRUE(store->galleryActionsEnabled());
    EXPECT_FALSE(view->mainColumn()->testAttribute(Qt::WA_TransparentForMouseEvents));

    view->setIPadState({false, {{"dev-1", "Studio iPad"}}});
    EXPECT_EQ(view->iPadButtonState(), GalleryView::IPadButtonState::pairedOffline);
    view->openIPadPanel();
    EXPECT_EQ(view->topPanel()->section, GalleryView::SettingsSection::iPad);
    quillora::library::NotificationCentre::defaultCentre().post(GalleryView::openSettingsPrivacyNotification);
    EXPECT_EQ(view->topPanel()->section, GalleryView::SettingsSection::privacy) << "replaces the open panel";
    EXPECT_EQ(builtWith, QList<GalleryView::SettingsSection>({GalleryView::SettingsSection::top,
                                                              GalleryView::SettingsSection::iPad,
                                                              GalleryView::SettingsSection::privacy}));
    // The placeholder's back button closes the panel.
    QPushButton* back = nullptr;
    for (auto* b : view->topPanelWidget()->findChildren<QPushButton*>())
        if (b->accessibleName() == "Back") back = b;
    ASSERT_TRUE(back);
    back->click();
    EXPECT_FALSE(view->topPanel());
    ASSERT_TRUE(waitUntil([&] { return view->mainColumn()->x() == 0; }));
}

TEST_F(GalleryViewTest, PanelPushMovesTheColumnOnlyWithoutReduceMotion) {
    open();
    view->switchTopPanel(GalleryView::Direction::forward,
                         GalleryView::TopPanel{GalleryView::TopPanel::Kind::addIPad, {}});
    ASSERT_TRUE(waitUntil([&] { return view->mainColumn()->x() == -15 && view->topPanelWidget()->x() == 0; }));
    view->switchTopPanel(GalleryView::Direction::backward, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return view->mainColumn()->x() == 0; }));
    GalleryMotion::setReduceMotionSource([] { return true; });
    view->switchTopPanel(GalleryView::Direction::forward,
                         GalleryView::TopPanel{GalleryView::TopPanel::Kind::addIPad, {}});
    EXPECT_EQ(view->topPanelWidget()->x(), 0) << "a cross-fade, no slide";
    EXPECT_EQ(view->mainColumn()->x(), 0);
    // At rest the panel paints plainly (no effect left) over a hidden main column.
    ASSERT_TRUE(waitUntil([&] {
        auto* e = qobject_cast<QGraphicsOpacityEffect*>(view->topPanelWidget()->graphicsEffect());
        return !e && !view->mainColumn()->isVisible();
    }));
    EXPECT_EQ(view->mainColumn()->x(), 0);
    GalleryMotion::setReduceMotionSource({});
}

TEST_F(GalleryViewTest, ForgetConfirmationNamesTheDeviceAndHoldsTheConfirmationFlag) {
    open();
    view->setIPadState({true, {{"dev-1", "Studio iPad"}}});
    QStringList forgotten;
    view->onForgetIPad = [&](const QString& id) { forgotten.append(id); };
    QList<bool> flagDuringDialog;
    store->presentAlert = [&](const Alert& alert) {
        alerts.append(alert);
        flagDuringDialog.append(store->isShowingConfirmation());
        return alertAnswer;
    };
    alertAnswer = 1;
    view->requestForgetIPad("dev-1");
    alertAnswer = 0;
    view->requestForgetIPad("dev-9");
    ASSERT_EQ(alerts.size(), 2);
    EXPECT_EQ(alerts[0].message, "Forget Studio iPad?");
    EXPECT_EQ(alerts[0].informativeText, "This iPad will need to pair again to connect.");
    EXPECT_EQ(alerts[0].buttons, QStringList({"Cancel", "Forget"}));
    EXPECT_EQ(alerts[0].cancelButton, 0);
    EXPECT_EQ(alerts[0].destructiveButton, 1);
    EXPECT_EQ(alerts[1].message, "Forget iPad?") << "an unknown device is named iPad";
    EXPECT_EQ(forgotten, QStringList({"dev-1"})) << "cancel forgets nothing";
    EXPECT_EQ(flagDuringDialog, QList<bool>({true, true}));
    EXPECT_FALSE(store->isShowingConfirmation());
}

// Answers the next message box the app shows with `answer`, from inside the box's own event loop.
// Without a box by the deadline nothing is answered; a box still up then is rejected, so a fault
// fails the test instead of hanging it.
static void answerNextMessageBox(std::function<void(QMessageBox&)> answer, QStringList* shownButtons) {
    auto* poll = new QTimer;
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    QObject::connect(poll, &QTimer::timeout, poll, [poll, deadline, answer, shownButtons] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isVisible()) {
            poll->deleteLater();
            poll->stop();
            for (QAbstractButton* b : box->buttons())
                if (auto* p = qobject_cast<QPushButton*>(b); p && p->isDefault()) shownButtons->append("default:" + b->text());
            answer(*box);
            return;
        }
        if (deadline.hasExpired()) {
            poll->deleteLater();
            poll->stop();
            if (box) box->reject();
        }
    });
    poll->start(20);
}

// Return goes where the keyboard focus is in the box, as a real key press would.
static void pressReturn(QMessageBox& box) {
    QWidget* target = box.focusWidget() ? box.focusWidget() : &box;
    QTest::keyClick(target, Qt::Key_Return);
}

static void clickButton(QMessageBox& box, const QString& title) {
    for (QAbstractButton* b : box.buttons())
        if (b->text() == title) return b->click();
    ADD_FAILURE() << "no button " << title.toStdString();
    box.reject();
}

// Both confirmations of the settings panel, through the real message box: Return (and Escape)
// choose "Cancel" and change nothing; only a click on the destructive button acts.
TEST_F(GalleryViewTest, ReturnInTheForgetAndClearConfirmationsCancelsAndTheDestructiveButtonActs) {
    capture("loose.png", 3000);
    capture("kept.png", 2000);
    open();
    store->presentAlert = standardAlert;
    store->reload();
    for (const ImageEntry& e : store->images())
        if (e.id == "kept.png") store->togglePin(e);
    ASSERT_EQ(store->unpinnedEntries().size(), 1);
    view->setIPadState({true, {{"dev-1", "Studio iPad"}}});
    QStringList forgotten;
    view->onForgetIPad = [&](const QString& id) { forgotten.append(id); };
    QStringList defaults;

    answerNextMessageBox(pressReturn, &defaults);
    view->requestForgetIPad("dev-1");
    EXPECT_TRUE(forgotten.isEmpty()) << "Return does not forget the tablet";
    answerNextMessageBox([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, &defaults);
    view->requestForgetIPad("dev-1");
    EXPECT_TRUE(forgotten.isEmpty()) << "nor does Escape";
    answerNextMessageBox([](QMessageBox& box) { clickButton(box, "Forget"); }, &defaults);
    view->requestForgetIPad("dev-1");
    EXPECT_EQ(forgotten, QStringList({"dev-1"}));

    answerNextMessageBox(pressReturn, &defaults);
    view->requestClearGallery();
    QCoreApplication::processEvents();
    EXPECT_EQ(store->totalCount(), 2) << "Return moves nothing to the Trash";
    EXPECT_TRUE(QFile::exists(at("loose.png")));
    answerNextMessageBox([](QMessageBox& box) { clickButton(box, "Move to Trash"); }, &defaults);
    view->requestClearGallery();
    ASSERT_TRUE(waitUntil([&] { return store->totalCount() == 1; }));
    EXPECT_FALSE(QFile::exists(at("loose.png")));
    EXPECT_TRUE(QFile::exists(at("kept.png"))) << "pinned captures stay";

    EXPECT_EQ(defaults, QStringList(5, "default:Cancel")) << "every box came up with Cancel as its default";
    EXPECT_FALSE(store->isShowingConfirmation());
}

TEST_F(GalleryViewTest, SendToIPadShowsOnlyForAConnectedIPadWithoutAutomaticSending) {
    capture("a.png", 1000);
    open();
    QStringList sent;
    view->onSendToIPad = [&](const ImageEntry& e) { sent.append(e.id); };
    EXPECT_TRUE(view->sendToIPadButton()->isHidden());
    view->setIPadState({true, {{"dev-1", "Studio iPad"}}});
    EXPECT_TRUE(view->sendToIPadButton()->isHidden()) << "automatic sending is on by default";
    settings->setValue("autoSendToIPad", false);
    EXPECT_FALSE(view->sendToIPadButton()->isHidden());
    static_cast<QPushButton*>(view->sendToIPadButton())->click();
    EXPECT_EQ(sent, QStringList({"a.png"}));
    store->replaceGallerySelection({"a.png"}, QString("a.png"), true);
    EXPECT_TRUE(view->sendToIPadButton()->isHidden()) << "hidden in selection mode";
}

TEST_F(GalleryViewTest, HeaderShowsAiPillOnlyWithTheHelperAndTheUpdateBannerWhileAnUpdateWaits) {
    open();
    EXPECT_TRUE(view->aiPill()->isHidden());
    EXPECT_TRUE(view->updateBanner()->isHidden());
    int taps = 0;
    view->onUpdateTap = [&] { ++taps; };
    view->isAIHelperPresent = [] { return true; };
    view->visibleUpdate = [] { return std::optional<GalleryView::VisibleUpdate>({"2.1", "Faster gallery"}); };
    view->refreshHeader();
    EXPECT_FALSE(view->aiPill()->isHidden());
    EXPECT_FALSE(view->updateBanner()->isHidden());
    auto* banner = view->updateBannerButton();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title(), "Version 2.1 is ready");
    EXPECT_EQ(banner->summary(), "Faster gallery");
    EXPECT_EQ(banner->accessibleName(), "Update to version 2.1. Faster gallery");
    EXPECT_EQ(banner->height(), 60);
    banner->click();
    EXPECT_EQ(taps, 1);
    static_cast<QPushButton*>(view->aiPill())->click();
    EXPECT_EQ(view->topPanel()->section, GalleryView::SettingsSection::ai);
}

TEST_F(GalleryViewTest, CaptureBarHintFollowsTheHoveredItemAndShowsItsKeys) {
    open();
    view->setShortcutKeys({.regionCaptureKeys = QStringList{"Shift", "Super", "2"}});
    CaptureBar* bar = view->captureBar();
    bar->itemHovered(1, true);
    ASSERT_TRUE(bar->hasHintBubble());
    EXPECT_EQ(bar->hintBubble()->keys(), QStringList({"Shift", "Super", "2"}));
    // Straight from Area to Scrolling: whichever report comes first, Scrolling ends hovered.
    bar->itemHovered(2, true);
    bar->itemHovered(1, false);
    EXPECT_EQ(bar->hovered(), 2);
    EXPECT_EQ(bar->hintBubble()->hint(), "A whole scrolling page, chat or list");
    EXPECT_EQ(bar->hintBubble()->keys(), std::nullopt) << "no shortcut: the hint alone";
    bar->itemHovered(2, false);
    EXPECT_EQ(bar->hovered(), std::nullopt);
    EXPECT_EQ(bar->shown(), 2) << "a fading bubble keeps its text";
    settings->setValue("showShortcutHints", false);
    bar->itemHovered(0, true);
    EXPECT_FALSE(bar->hasHintBubble());
}

// The row under the preview: Download, Open and Select share the row, the capture menu button is
// there only while a capture is previewed. Hovering Open shows the annotate-latest shortcut in a
// bubble over the row; Download, which has none, leaves the bubble as it was; the hints switch
// off with "showShortcutHints".
TEST_F(GalleryViewTest, PreviewActionsShowTheOpenShortcutWhileHovered) {
    capture("a.png", 3000, Qt::red);
    open();
    view->setShortcutKeys({.annotateLatestKeys = QStringList{"Shift", "Super", "A"}});
    const auto buttons = view->previewActionButtons();
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[0]->label(), "Download");
    EXPECT_EQ(buttons[1]->label(), "Open");
    EXPECT_EQ(buttons[2]->label(), "Select");
    EXPECT_EQ(buttons[2]->toolTip(), "Select multiple images");
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->previewedEntry().has_value(); }, 3000));
    EXPECT_TRUE(view->captureActionsButton()->isVisible());
    auto* bubble = view->shortcutHintBubble();
    auto enter = [](QWidget* w) {
        QEnterEvent e(QPointF(4, 4), QPointF(4, 4), w->mapToGlobal(QPointF(4, 4)));
        QApplication::sendEvent(w, &e);
    };
    auto leave = [](QWidget* w) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    };
    enter(buttons[1]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bubble->opacity() >= 0.999; }, 3000));
    EXPECT_EQ(bubble->keys(), QStringList({"Shift", "Super", "A"}));
    EXPECT_EQ(bubble->hint(), "open latest");
    EXPECT_LT(bubble->geometry().top(), view->previewActionButtons()[1]->parentWidget()->geometry().top()) << "over the row";
    // Passing over Download (no shortcut) keeps what Open set until Open is left.
    enter(buttons[0]);
    leave(buttons[0]);
    EXPECT_EQ(bubble->hint(), "open latest");
    leave(buttons[1]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bubble->opacity() <= 0.001; }, 3000));
    settings->setValue("showShortcutHints", false);
    enter(buttons[1]);
    QTest::qWait(0);
    EXPECT_FALSE(QTest::qWaitFor([&] { return bubble->opacity() > 0; }, 300)) << "hints are off";
    // Without a previewed capture there is no capture menu button.
    store->setSelectedImageID(QStringLiteral("gone.png"));
    EXPECT_FALSE(view->captureActionsButton()->isVisible());
}

TEST_F(GalleryViewTest, CaptureMenuNamesThisCaptureWhileCapturesAreBeingSelected) {
    capture("a.png", 3000, Qt::red);
    capture("b.png", 2000, Qt::green);
    open();
    const auto entry = [&](const QString& id) {
        for (const ImageEntry& e : store->images())
            if (e.id == id) return e;
        ADD_FAILURE() << "no entry " << id.toStdString();
        return ImageEntry{};
    };
    const auto titles = [&](const QString& id, bool fromCard) {
        QMenu menu;
        view->fillCaptureMenu(menu, entry(id), fromCard);
        QStringList out;
        for (QAction* a : menu.actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    };
    EXPECT_EQ(titles("a.png", true), QStringList({"Pin", "-", "Copy", "Download", "Save to…", "-", "Move to Trash"}));

    store->replaceGallerySelection(GallerySelection::selectAll({"a.png", "b.png"}));
    EXPECT_EQ(titles("a.png", true), QStringList({"Pin", "-", "Copy 2 images", "Download this capture",
                                                  "Save this capture to…", "-", "Move this capture to Trash"}));
    // The preview's own menu is about the previewed capture alone, selection or not.
    EXPECT_EQ(titles("a.png", false), QStringList({"Pin", "-", "Copy", "Download", "Save to…", "-", "Move to Trash"}));

    // "Move this capture to Trash" moves that one capture, not the selection.
    QStringList deleted;
    view->onDeleteEntry = [&](const ImageEntry& e) { deleted << e.id; };
    QMenu menu;
    view->fillCaptureMenu(menu, entry("b.png"), true);
    menu.actions().last()->trigger();
    EXPECT_EQ(deleted, QStringList({"b.png"}));
}

// Timers and running animations anywhere in a widget's object tree, named for the failure message.
static QStringList activeTimers(QObject* root) {
    QStringList found;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    QList<QObject*> objects{root};
    objects += root->findChildren<QObject*>();
    for (QObject* o : objects) {
        const QString name = QString::fromLatin1(o->metaObject()->className()) + " under " +
                             (o->parent() ? QString::fromLatin1(o->parent()->metaObject()->className()) : QString("-"));
        if (!dispatcher->registeredTimers(o).isEmpty()) found << "timer of " + name;
        if (auto* a = qobject_cast<QAbstractAnimation*>(o); a && a->state() == QAbstractAnimation::Running)
            found << "animation " + name;
    }
    return found;
}

// A closed gallery keeps nothing ticking (the idle app would wake for it), yet copied marks the
// clipboard has since replaced are gone when it shows again.
TEST_F(GalleryViewTest, HiddenPanelRunsNoTimerAndDropsStaleCopiedMarksOnShow) {
    capture("a.png", 3000, Qt::red);
    capture("b.png", 2000, Qt::green);
    open();
    click(card("a.png"));
    click(card("b.png"), Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return store->copiedSelectionIDs().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { view->grab(); return card("a.png")->hasThumbnail(); }));
    EXPECT_FALSE(activeTimers(view.get()).isEmpty()) << "a shown panel checks its copied marks";

    view->hide();
    ASSERT_TRUE(waitUntil([&] { return activeTimers(view.get()).isEmpty(); }))
        << activeTimers(view.get()).join(", ").toStdString();

    const long long before = ClipboardChangeCount::shared().value();
    QGuiApplication::clipboard()->setText(QStringLiteral("copied elsewhere"));
    ASSERT_TRUE(waitUntil([&] { return ClipboardChangeCount::shared().value() != before; }));
    EXPECT_EQ(store->copiedSelectionIDs().size(), 2); // nothing looked while hidden
    view->show();
    EXPECT_TRUE(store->copiedSelectionIDs().isEmpty());
}

// When the list changes, the grid centres the previewed capture's card: over a short ease-out
// (the move is under way, not done, right after the change), at once with reduce motion, and not
// at all while captures are being selected.
TEST_F(GalleryViewTest, TheGridCentresThePreviewedCardWhenTheListChanges) {
    for (int i = 0; i < 30; ++i) capture(QStringLiteral("c%1.png").arg(i, 2, 10, QChar('0')), 5000 - i);
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_TRUE(waitUntil([&] { return view->cards().size() == 30; }));
    QScrollBar* bar = view->capturesScrollArea()->verticalScrollBar();
    QWidget* viewport = view->capturesScrollArea()->viewport();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0; })) << "the grid is taller than its view";
    click(card("c16.png"));
    ASSERT_EQ(store->selectedImageID(), "c16.png");
    const auto offCentre = [&] {
        ImageThumbnailView* c = card("c16.png");
        return std::abs(c->mapTo(viewport, c->rect().center()).y() - viewport->height() / 2);
    };
    const auto pinLast = [&] {
        const ImageEntry last = store->images().last();
        store->togglePin(last);
    };

    bar->setValue(0);
    pinLast();
    EXPECT_TRUE(view->isFollowingPreview()) << "the grid moves over time";
    EXPECT_EQ(bar->value(), 0) << "not there yet right after the change";
    ASSERT_TRUE(waitUntil([&] { return !view->isFollowingPreview(); }));
    EXPECT_LE(offCentre(), 1);
    EXPECT_GT(bar->value(), 0);

    GalleryMotion::setReduceMotionSource([] { return true; });
    bar->setValue(0);
    pinLast();
    EXPECT_FALSE(view->isFollowingPreview());
    EXPECT_LE(offCentre(), 1) << "centred at once";
    GalleryMotion::setReduceMotionSource({});

    // Selecting several captures: the grid stays where the user has it.
    bar->setValue(0);
    click(card("c20.png"), Qt::ControlModifier);
    ASSERT_TRUE(store->gallerySelection().isSelecting);
    pinLast();
    EXPECT_FALSE(view->isFollowingPreview());
    EXPECT_EQ(bar->value(), 0);
}

// Hovering a capture button with the pointer draws its glyph's active look (the record ring grows
// past its resting frame) and leaving brings the resting look back; with reduce motion the glyph
// keeps its resting look while hovered.
TEST_F(GalleryViewTest, HoveringACaptureButtonDrawsItsGlyphsActiveLookUnlessMotionIsReduced) {
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    CaptureBar* bar = view->captureBar();
    const int record = 3;
    ASSERT_EQ(bar->buttons()[record].label, "Record");
    const QRectF glyph = bar->glyphRect(record);
    // Just outside the resting ring (radius 8.75), inside the active one (8.75 x 1.14).
    const QPoint probe = bar->mapTo(view.get(), QPoint(int(glyph.center().x()), int(std::floor(glyph.top() + 11 - 9.4))));
    const auto lightness = [&] { return view->grab().toImage().pixelColor(probe).lightness(); };
    const int resting = lightness();
    const auto ringGrown = [&] { return lightness() > resting + 80; };

    QTest::mouseMove(bar, glyph.center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return bar->hovered() == record; }));
    ASSERT_TRUE(waitUntil(ringGrown));
    QTest::mouseMove(bar, bar->glyphRect(0).center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return bar->hovered() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return lightness() <= resting + 10; }));

    GalleryMotion::setReduceMotionSource([] { return true; });
    QTest::mouseMove(bar, glyph.center().toPoint());
    ASSERT_TRUE(waitUntil([&] { return bar->hovered() == record; }));
    EXPECT_LE(lightness(), resting + 10) << "the resting look while hovered";
    GalleryMotion::setReduceMotionSource({});
}

// The capture card's pointer layer (clicks, drags of private copies), its recording length, and the
// preview panel's picture cache and copy feedback.
#include "StoreFixture.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/library/NotificationCentre.h"
#include "quillora/library/gallery/GalleryThumbnailInteraction.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/library/gallery/ImagePreviewPanel.h"
#include "quillora/library/gallery/ImageThumbnailView.h"
#include "quillora/platform/Paths.h"

#include <QAccessible>
#include <QApplication>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <cmath>
#include <sys/stat.h>

using namespace quillora::library;
using namespace quillora::library::testing;

namespace {

// Delivers a mouse event straight to the widget, synchronously and without a real pointer. A
// release reports no buttons held, as Qt does once the last button is up; presses, double clicks
// and moves report the button as held, which makes a move look like part of a drag.
void send(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton,
          Qt::KeyboardModifiers modifiers = {}) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent e(type, at, w->mapToGlobal(at), button, held, modifiers);
    QApplication::sendEvent(w, &e);
}

mode_t modeOf(const QString& path) {
    // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparison instead of
    // matching by chance.
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    // Keeps the permission bits and drops the file type that st_mode also carries.
    return st.st_mode & 0777;
}

} // namespace

// ---------------------------------------------------------------- lengths

TEST(FormatDuration, RoundsHalfAwayFromZeroAndSwitchesToHoursAtOneHour) {
    // Rounding comes before the split into units: 59.5 becomes 60 and shows 1:00, and 3599.5
    // becomes 3600 and gains an hours field, while 3599.4 stays at 59:59. 3725 is 3600 + 2 * 60 +
    // 5. Negative, NaN and absurdly large lengths fall back to 0:00.
    const struct {
        double seconds;
        const char* text;
    } table[] = {{0, "0:00"},       {59.5, "1:00"},       {61.4, "1:01"},    {3599.4, "59:59"},
                 {3599.5, "1:00:00"}, {3725, "1:02:05"},  {-3, "0:00"},      {65.4, "1:05"},
                 {std::nan(""), "0:00"}, {1e300, "0:00"}};
    for (const auto& row : table)
        EXPECT_EQ(ImageThumbnailView::formatDuration(row.seconds), row.text) << row.seconds;
}

TEST(ReadRecordingDuration, TakesTrimOnlyWhenBothOffsetsAreNumbers) {
    QTemporaryDir dir;
    // Both offsets are amounts cut away, one from each end: 100 - 10 - 20 = 70. With one offset
    // missing or not a number, the whole trim is ignored, so the third row gives 100 and not 90.
    // Cutting more than there is, 30 - 20 - 20, stops at 0, which differs from nullopt: that means
    // no usable duration was found.
    const struct {
        const char* json;
        std::optional<double> length;
    } table[] = {
        {R"({"duration": 65.4})", 65.4},
        {R"({"duration": 100, "trim": {"startOffset": 10, "endOffset": 20}})", 70.0},
        {R"({"duration": 100, "trim": {"startOffset": 10}})", 100.0},
        {R"({"duration": 100, "trim": {"startOffset": 10, "endOffset": "20"}})", 100.0},
        {R"({"duration": 100, "trim": [1, 2]})", 100.0},
        {R"({"duration": 30, "trim": {"startOffset": 20, "endOffset": 20}})", 0.0},
        {R"({"duration": "65"})", std::nullopt},
        {R"([65])", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    int n = 0;
    for (const auto& row : table) {
        // A new file name per row, so a row can't pass on a length read for an earlier one.
        const QString path = dir.path() + QString("/r%1.recording.json").arg(n++);
        writeText(path, row.json);
        EXPECT_EQ(ImageThumbnailView::readRecordingDuration(path), row.length) << row.json;
    }
    // A missing file gives the same answer as an unreadable one, without an error to handle.
    EXPECT_EQ(ImageThumbnailView::readRecordingDuration(dir.path() + "/missing.recording.json"), std::nullopt);
}

class ThumbnailCardTest : public StoreFixture {};

TEST_F(ThumbnailCardTest, RecordingBadgeShowsTheTrimmedLengthAndFollowsManifestUpdates) {
    capture("rec.png", 1000);
    writeText(at("rec.recording.json"), R"({"duration": 100, "trim": {"startOffset": 10, "endOffset": 20}})");
    capture("other.png", 900);
    writeText(at("other.recording.json"), R"({"duration": 5})");
    ImageThumbnailView recording, other;
    recording.setEntry(*ImageEntry::fromFile(at("rec.png")));
    other.setEntry(*ImageEntry::fromFile(at("other.png")));
    ASSERT_TRUE(recording.isRecording());
    recording.resize(100, 76);
    other.resize(100, 76);
    // grab() paints the card without showing it. The lengths are not there on return but turn up
    // later, hence the wait; 100 - 10 - 20 is 70 seconds, shown as 1:10.
    recording.grab();
    other.grab();
    ASSERT_TRUE(waitUntil([&] { return recording.lengthText() == "1:10" && other.lengthText() == "0:05"; }));

    // An edit of another recording leaves this one's cached length alone.
    writeText(at("rec.recording.json"), R"({"duration": 100})");
    writeText(at("other.recording.json"), R"({"duration": 7})");
    NotificationCentre::defaultCentre().post(ImageThumbnailView::recordingManifestUpdatedNotification,
                                             {{"stem", "other"}});
    // Waiting for the announced card first gives a wrong re-read of the other one a chance to
    // happen before the checks below.
    ASSERT_TRUE(waitUntil([&] { return other.lengthText() == "0:07"; }));
    EXPECT_EQ(ImageThumbnailView::recordingDurationCache().value("rec"), 70.0);
    EXPECT_EQ(recording.lengthText(), "1:10");
    // Without a text "stem" the notification is ignored; with this card's stem it re-reads.
    NotificationCentre::defaultCentre().post(ImageThumbnailView::recordingManifestUpdatedNotification, {{"stem", 3}});
    EXPECT_TRUE(ImageThumbnailView::recordingDurationCache().contains("rec"));
    // The rewritten manifest has no trim, so the full 100 seconds now show as 1:40.
    NotificationCentre::defaultCentre().post(ImageThumbnailView::recordingManifestUpdatedNotification, {{"stem", "rec"}});
    ASSERT_TRUE(waitUntil([&] { return recording.lengthText() == "1:40"; }));
}

// Assistive technology's press on a card does what the pointer's press does there: a still image's
// card and a recording's card (which acts on the press itself, not on the release) both pass it on
// as a plain single click, and the toggle action as a Ctrl-click.
TEST_F(ThumbnailCardTest, AssistivePressActsOnStillAndRecordingCardsAlike) {
    capture("still.png", 1000);
    capture("rec.png", 900);
    writeText(at("rec.recording.json"), R"({"duration": 5})");
    for (const char* file : {"still.png", "rec.png"}) {
        ImageThumbnailView card;
        card.setEntry(*ImageEntry::fromFile(at(file)));
        card.resize(100, 76);
        std::vector<std::pair<Qt::KeyboardModifiers, int>> clicks;
        // Records the modifiers and click count that the card hands on, which is how a plain click
        // and a Ctrl-click are told apart here.
        card.onClick = [&](const ImageEntry&, Qt::KeyboardModifiers m, int count) { clicks.emplace_back(m, count); };
        // The interface is looked up on the inner interaction widget, not on the card. Qt's
        // accessibility cache owns it, so it must not be deleted here.
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(card.interaction());
        ASSERT_NE(access, nullptr);
        ASSERT_NE(access->actionInterface(), nullptr);
        access->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        access->actionInterface()->doAction("Add to selection");
        // Stops the test before the indexing below when an action produced no click or more than
        // one.
        ASSERT_EQ(clicks.size(), 2u) << file;
        EXPECT_EQ(clicks[0], (std::pair<Qt::KeyboardModifiers, int>{Qt::KeyboardModifiers(), 1})) << file;
        EXPECT_EQ(clicks[1], (std::pair<Qt::KeyboardModifiers, int>{Qt::ControlModifier, 1})) << file;
    }
}

// While the gallery selects stills a recording's card takes no press (it is drawn faded): it reads
// as disabled to assistive technology then, and only then.
TEST_F(ThumbnailCardTest, ARecordingsCardReadsDisabledWhileTheGallerySelects) {
    capture("still.png", 1000);
    capture("rec.png", 900);
    writeText(at("rec.recording.json"), R"({"duration": 5})");
    // The four rows cover both kinds of card in both modes; a recording while selecting is the one
    // combination that reads as disabled.
    const struct {
        const char* file;
        bool selecting, disabled;
    } rows[] = {{"still.png", false, false}, {"still.png", true, false}, {"rec.png", false, false}, {"rec.png", true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.selecting ? " while selecting" : ""));
        ImageThumbnailView card;
        card.setEntry(*ImageEntry::fromFile(at(row.file)));
        card.resize(100, 76);
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(card.interaction());
        ASSERT_NE(access, nullptr);
        // The interface was fetched before the mode changed, so its state has to be worked out
        // when asked for and not stored at creation.
        card.setSelectionMode(row.selecting);
        EXPECT_EQ(bool(access->state().disabled), row.disabled);
        card.setSelectionMode(false);
        EXPECT_FALSE(access->state().disabled) << "after the selection ended";
    }
}

TEST_F(ThumbnailCardTest, StillImageWithoutDescriptorHasNoLength) {
    capture("still.png", 1000);
    ImageThumbnailView card;
    card.setEntry(*ImageEntry::fromFile(at("still.png")));
    card.resize(100, 76);
    card.grab();
    // Without a .recording.json beside it the capture counts as a still, and its length stays
    // empty even after a paint.
    EXPECT_FALSE(card.isRecording());
    EXPECT_TRUE(card.lengthText().isEmpty());
}

// A card the thumbnail cache keeps packed (pushed out of its pixels by newer captures) is shown
// from the packed picture, not decoded from the file again.
TEST_F(ThumbnailCardTest, ACardTheCacheKeepsPackedIsShownFromThere) {
    // The file is red while the cached picture is green, so the colour shown at the end tells
    // which of the two was used.
    capture("packed.png", 1000, Qt::red);
    const ImageEntry entry = *ImageEntry::fromFile(at("packed.png"));
    auto& cache = quillora::editor::ImageCache::thumbnails();
    // The thumbnail cache is shared by the whole process. Clearing it here and at the end keeps
    // pictures from leaking between tests.
    cache.removeAllObjects();
    QImage card(8, 6, QImage::Format_RGB32);
    card.fill(QColor(10, 200, 30));
    cache.setObject(entry.cacheKey(), card);
    QImage newer(480, 480, QImage::Format_RGB32); // 900 KB: three push it out of the pixels
    newer.fill(Qt::blue);
    // copy() gives each entry pixels of its own; plain QImage copies would share one buffer. At
    // 480 * 480 * 4 bytes, each is 921,600 bytes.
    for (int i = 0; i < 3; ++i) cache.setObject(QString("newer-%1").arg(i), newer.copy());
    // These two checks establish the starting point: gone as pixels, yet still there in packed
    // form. Were either untrue, the card could be shown by another route and the test would prove
    // nothing.
    ASSERT_FALSE(cache.object(entry.cacheKey())) << "the card is still held as pixels";
    ASSERT_TRUE(cache.unpack(entry.cacheKey()));

    ImageThumbnailView view;
    view.setEntry(entry);
    view.resize(100, 76);
    view.grab();
    // The picture arrives after the paint that asked for it, so the colour can be read only once
    // it is no longer null.
    ASSERT_TRUE(waitUntil([&] { return !view.thumbnail().isNull(); }));
    EXPECT_EQ(view.thumbnail().pixelColor(0, 0), QColor(10, 200, 30)) << "decoded from the file instead";
    cache.removeAllObjects();
}

// ---------------------------------------------------------------- pointer layer

struct Recorded {
    // Modifiers and click count, one pair per call of the view's onClick.
    QList<std::pair<Qt::KeyboardModifiers, int>> clicks;
    int failures = 0;
    // One list of URLs per drag, so the outer size is the number of drags that started.
    QList<QList<QUrl>> drags;
};

// Tests the pointer layer by itself, without a card around it. The view's callbacks write into
// `seen`, and the files offered for a drag come from `files`, so a test sets up `files`, sends
// events and then compares the record.
class EventViewTest : public StoreFixture {
protected:
    GalleryThumbnailEventView view;
    Recorded seen;
    QStringList files;

    void SetUp() override {
        StoreFixture::SetUp();
        view.resize(100, 76);
        view.onClick = [this](Qt::KeyboardModifiers m, int count) { seen.clicks.append({m, count}); };
        view.onFailure = [this] { ++seen.failures; };
        // Asked at the time of the drag, so a test can change `files` after SetUp or between two
        // presses.
        view.dragURLs = [this] { return files; };
        // Stands in for a real drag, which would run its own event loop and wait for a drop. The
        // callback receives ownership of the mime data, so it deletes it once the URLs are noted.
        view.performDrag = [this](QMimeData* data, const QPixmap& image) {
            EXPECT_FALSE(image.isNull());
            seen.drags.append(data->urls());
            delete data;
        };
    }
};

TEST_F(EventViewTest, PressAndReleaseInsideIsOneClickWithThePressModifiersAndCount) {
    // Ctrl is held on the press and no longer on the release; the click still reports Ctrl, so the
    // modifiers are those of the press.
    send(&view, QEvent::MouseButtonPress, {50, 30}, Qt::LeftButton, Qt::ControlModifier);
    send(&view, QEvent::MouseButtonRelease, {50, 30});
    // Qt sends a double click in place of the second press, and its release then reports a count
    // of 2. The first click is reported as well, so a double click arrives as two calls.
    send(&view, QEvent::MouseButtonDblClick, {50, 30});
    send(&view, QEvent::MouseButtonRelease, {50, 30});
    ASSERT_EQ(seen.clicks.size(), 2);
    EXPECT_EQ(seen.clicks[0], std::make_pair(Qt::KeyboardModifiers(Qt::ControlModifier), 1));
    EXPECT_EQ(seen.clicks[1], std::make_pair(Qt::KeyboardModifiers(), 2));
}

TEST_F(EventViewTest, TravelBelowFourPixelsStaysAClickAndFourStartsADrag) {
    capture("a.png", 1000);
    files = {at("a.png")};
    send(&view, QEvent::MouseButtonPress, {50, 30});
    // Three pixels of travel stay below the threshold, so the release still clicks. The next press
    // goes from (50, 30) to (50, 34), exactly 4, which is enough to drag.
    send(&view, QEvent::MouseMove, {53, 30});
    send(&view, QEvent::MouseButtonRelease, {53, 30});
    EXPECT_EQ(seen.clicks.size(), 1);
    EXPECT_TRUE(seen.drags.isEmpty());

    send(&view, QEvent::MouseButtonPress, {50, 30});
    send(&view, QEvent::MouseMove, {50, 34});
    send(&view, QEvent::MouseMove, {50, 44}); // one drag per press
    send(&view, QEvent::MouseButtonRelease, {50, 44});
    // The 1 is the click from the first press; the second press has added none.
    EXPECT_EQ(seen.clicks.size(), 1) << "a press that dragged is no click";
    EXPECT_EQ(seen.drags.size(), 1);
}

TEST_F(EventViewTest, ReleaseOutsideAndSecondaryPressesAreNoClicks) {
    // The view is 100 pixels wide, so x = 101 is just outside while the travel of 3 stays under
    // the drag threshold. That leaves the release position as the one reason for no click.
    send(&view, QEvent::MouseButtonPress, {98, 30});
    send(&view, QEvent::MouseButtonRelease, {101, 30}); // 3 pixels: no drag, but outside the card
    // Built by hand and not through send(), because the accepted flag has to be read from the
    // event afterwards. Qt passes a mouse event that was not accepted on to the parent widget.
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(50, 30), QPointF(50, 30), Qt::RightButton, Qt::RightButton, {});
    QApplication::sendEvent(&view, &right);
    EXPECT_FALSE(right.isAccepted()) << "secondary presses pass to the card beneath";
    EXPECT_TRUE(seen.clicks.isEmpty());
}

TEST_F(EventViewTest, DragCarriesPrivateCopiesInOrderAsPercentEncodedFileUris) {
    capture("b one.png", 1000, Qt::green);
    capture("a#2.png", 1000, Qt::blue);
    // The order is deliberately not alphabetical, so sorting the files on the way would show up.
    // The names hold a space and a '#'; left unencoded, the '#' would start a URL fragment and cut
    // the file name short.
    files = {at("b one.png"), at("a#2.png")};
    send(&view, QEvent::MouseButtonPress, {50, 30});
    send(&view, QEvent::MouseMove, {60, 30});
    ASSERT_EQ(seen.drags.size(), 1);
    const QList<QUrl> urls = seen.drags.first();
    ASSERT_EQ(urls.size(), 2);
    EXPECT_TRUE(urls[0].toEncoded().endsWith("/b%20one.png"));
    EXPECT_TRUE(urls[1].toEncoded().endsWith("/a%232.png"));
    const QString privateRoot = QString::fromStdString(quillora::platform::privateTemporaryFolder().string());
    for (int i = 0; i < 2; ++i) {
        // toLocalFile undoes the percent encoding, which gives a real path to open and inspect.
        const QString copy = urls[i].toLocalFile();
        EXPECT_TRUE(copy.startsWith(privateRoot + "/quillora-drag")) << copy.toStdString();
        EXPECT_NE(copy, files[i]) << "never the library's own file";
        EXPECT_EQ(readAll(copy), readAll(files[i]));
        // The copy can be read and written by its owner alone, and the folder holding it is closed
        // to other users too.
        EXPECT_EQ(modeOf(copy), 0600u);
        EXPECT_EQ(modeOf(QFileInfo(copy).path()), 0700u);
    }
}

TEST_F(EventViewTest, DragOfAMissingFileFailsOnceAndLeavesNoClick) {
    capture("a.png", 1000);
    // One of the two files exists, yet no drag starts: a drag takes the full list or fails as a
    // whole. The second move and the release come from the same press and must neither report the
    // failure again nor turn into a click.
    files = {at("a.png"), at("gone.png")};
    send(&view, QEvent::MouseButtonPress, {50, 30});
    send(&view, QEvent::MouseMove, {60, 30});
    send(&view, QEvent::MouseMove, {70, 30});
    send(&view, QEvent::MouseButtonRelease, {70, 30});
    EXPECT_EQ(seen.failures, 1);
    EXPECT_TRUE(seen.drags.isEmpty());
    EXPECT_TRUE(seen.clicks.isEmpty());
    files.clear(); // nothing to drag counts as a failure too
    send(&view, QEvent::MouseButtonPress, {50, 30});
    send(&view, QEvent::MouseMove, {60, 30});
    EXPECT_EQ(seen.failures, 2);
}

TEST_F(EventViewTest, AssistivePressAndCustomActionClickPlainlyAndWithCtrl) {
    view.configure("a.png", false);
    EXPECT_EQ(view.customActionName(), "Add to selection");
    // The second argument is whether the card is selected; it decides the name of the custom
    // action, while the click that action sends carries Ctrl in either case.
    view.configure("a.png", true);
    EXPECT_EQ(view.customActionName(), "Remove from selection");
    view.accessibilityPress();
    view.accessibilityCustomAction();
    ASSERT_EQ(seen.clicks.size(), 2);
    EXPECT_EQ(seen.clicks[0].first, Qt::KeyboardModifiers());
    EXPECT_EQ(seen.clicks[1].first, Qt::KeyboardModifiers(Qt::ControlModifier));
}

TEST_F(EventViewTest, AssistiveTechnologySeesAButtonWithTheSelectionAsValueAndAToggleAction) {
    QAccessibleInterface* card = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->actionInterface(), nullptr);
    struct Row {
        bool selected;
        const char* value;
        const char* toggle;
    };
    // The unselected row comes twice, so the value, state and action name have to follow the
    // selection back again and not just forwards. The interface is fetched once, before the loop,
    // and must report the latest configure().
    for (const Row& row : {Row{false, "Not selected", "Add to selection"}, Row{true, "Selected", "Remove from selection"},
                           Row{false, "Not selected", "Add to selection"}}) {
        view.configure("Capture a.png", row.selected);
        EXPECT_EQ(card->role(), QAccessible::Button);
        EXPECT_EQ(card->text(QAccessible::Name), "Capture a.png");
        EXPECT_EQ(card->text(QAccessible::Value), row.value);
        EXPECT_EQ(card->text(QAccessible::Help), GalleryThumbnailEventView::helpText());
        EXPECT_EQ(card->state().selected, row.selected);
        EXPECT_EQ(card->actionInterface()->actionNames(),
                  QStringList({QAccessibleActionInterface::pressAction(), QString(row.toggle)}));
    }
    // The last row left the card unselected, so "Add to selection" is the toggle on offer. Three
    // actions are requested and two clicks expected, because the name that does not match is
    // dropped.
    seen.clicks.clear();
    card->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    card->actionInterface()->doAction("Add to selection");
    card->actionInterface()->doAction("Remove from selection"); // not this card's action now: nothing
    ASSERT_EQ(seen.clicks.size(), 2);
    EXPECT_EQ(seen.clicks[0], (std::pair<Qt::KeyboardModifiers, int>{Qt::KeyboardModifiers(), 1}));
    EXPECT_EQ(seen.clicks[1], (std::pair<Qt::KeyboardModifiers, int>{Qt::ControlModifier, 1}));
}

TEST(DragImage, PilesItemsThreePixelsApartUpToNine) {
    QTemporaryDir dir;
    QStringList files;
    // The 320 x 160 files are drawn at half size. Five of them sit at offsets 0, 3, 6, 9 and 9, so
    // the pile measures 160 + 9 by 80 + 9; two sit at 0 and 3, which gives 163 x 83.
    for (int i = 0; i < 5; ++i) {
        files.append(dir.path() + QString("/%1.png").arg(i));
        writeImage(files.last(), 320, 160);
    }
    // 160 x 80 pictures, the fourth and later at 9 pixels.
    EXPECT_EQ(GalleryThumbnailEventView::makeDragImage(files).size(), QSize(169, 89));
    EXPECT_EQ(GalleryThumbnailEventView::makeDragImage(files.mid(0, 2)).size(), QSize(163, 83));
}

// ---------------------------------------------------------------- the gallery's drag choice

TEST_F(ThumbnailCardTest, SelectedCardDragsTheSelectionInOrderOthersDragThemselves) {
    capture("a.png", 3000);
    capture("b.png", 2000);
    capture("c.png", 1000);
    auto store = makeStore();
    GalleryView view(*store);
    // The selection order, c before a, differs from the order of capture above, so the check below
    // can tell which of them the drag follows.
    store->replaceGallerySelection({"c.png", "a.png"}, QString("c.png"), true);
    const auto entry = [&](const QString& id) { return *ImageEntry::fromFile(at(id)); };
    EXPECT_EQ(view.dragURLs(entry("a.png")), QStringList({at("c.png"), at("a.png")}));
    // b.png is not part of the selection, so dragging it takes neither of the selected files
    // along.
    EXPECT_EQ(view.dragURLs(entry("b.png")), QStringList({at("b.png")}));
    QStringList failures;
    store->onCopyFailure = [&](const QString& message) { failures.append(message); };
    view.resize(380, 648);
    view.show();
    ImageThumbnailView* card = nullptr;
    for (auto* c : view.cards())
        if (c->entry().id == "b.png") card = c;
    ASSERT_TRUE(card);
    // Removed after its card exists, so the card can still be pressed but there is nothing left to
    // copy. The 20 pixels of travel start the drag, and its failure comes out through the store's
    // onCopyFailure.
    QFile::remove(at("b.png"));
    send(card->interaction(), QEvent::MouseButtonPress, {20, 20});
    send(card->interaction(), QEvent::MouseMove, {40, 20});
    EXPECT_EQ(failures, QStringList({GalleryView::dragFailureMessage()}));
    EXPECT_EQ(store->gallerySelection().selectionOrder, QStringList({"c.png", "a.png"})) << "the selection stays";
}

// ---------------------------------------------------------------- preview panel

TEST(PreviewCache, HoldsTheLastSixPictures) {
    auto& cache = quillora::editor::ImageCache::previews();
    // The cache is one object for the whole process, as the last check confirms, so pictures left
    // by other tests would spoil the count.
    cache.removeAllObjects();
    QImage picture(4, 4, QImage::Format_RGB32);
    // Eight pictures go into room for six, so 0 and 1 are pushed out and 2 to 7 remain.
    for (int i = 0; i < 8; ++i) cache.setObject(QString("preview-%1").arg(i), picture);
    EXPECT_EQ(cache.count(), 6);
    EXPECT_FALSE(cache.object("preview-1"));
    EXPECT_TRUE(cache.object("preview-7"));
    EXPECT_EQ(&quillora::editor::ImageCache::previews(), &cache);
}

class PreviewPanelTest : public StoreFixture {};

TEST_F(PreviewPanelTest, DecodesOnceIntoTheCacheAndServesFromItAfterwards) {
    // Starts empty, so the first picture has to come from a decode and the cache entry checked
    // below can't be left over from earlier.
    quillora::editor::ImageCache::previews().removeAllObjects();
    capture("a.png", 1000, Qt::red);
    capture("b.png", 900, Qt::blue);
    const ImageEntry a = *ImageEntry::fromFile(at("a.png"));
    const ImageEntry b = *ImageEntry::fromFile(at("b.png"));
    ImagePreviewPanel panel;
    EXPECT_FALSE(panel.hasPicture());
    panel.setEntry(a);
    ASSERT_TRUE(waitUntil([&] { return panel.hasPicture(); }));
    EXPECT_TRUE(quillora::editor::ImageCache::previews().object(ImagePreviewPanel::previewKey(a)));
    panel.setEntry(b);
    // Checked without returning to the event loop, so B cannot have landed yet. The old picture
    // stays up during the decode and the panel doesn't go blank.
    EXPECT_EQ(QColor(panel.picture().pixel(0, 0)), QColor(Qt::red)) << "A stays until B lands";
    ASSERT_TRUE(waitUntil([&] { return QColor(panel.picture().pixel(0, 0)) == QColor(Qt::blue); }));
    panel.setEntry(a);
    // No wait here, unlike the first time A was shown: a cache hit sets the picture inside
    // setEntry itself.
    EXPECT_EQ(QColor(panel.picture().pixel(0, 0)), QColor(Qt::red)) << "served from the cache at once";
    panel.setEntry(std::nullopt);
    EXPECT_FALSE(panel.hasPicture());
    // A rewritten file has a new key and is decoded again.
    capture("a.png", 2000, Qt::green);
    panel.setEntry(*ImageEntry::fromFile(at("a.png")));
    // hasPicture() is tested first because the panel was just emptied, and a null image has no
    // pixel to read. Red at this point would mean the old cache entry was used for the new file.
    ASSERT_TRUE(waitUntil([&] { return panel.hasPicture() && QColor(panel.picture().pixel(0, 0)) == QColor(Qt::green); }));
}

TEST(PreviewCopyFeedback, CopiedPillCountsAndEndsWhenTheCountDropsToZero) {
    ImagePreviewPanel panel;
    // The first argument numbers the copies: a new value starts the pill and fixes its count,
    // while a repeated value can't change the text. So (2, false, 5) shows 5 images, and (2,
    // false, 3) still does.
    panel.setCopyState(1, false, 1);
    EXPECT_EQ(panel.pillText(), "Copied");
    panel.setCopyState(2, false, 5);
    EXPECT_EQ(panel.pillText(), "Copied 5 images");
    panel.setCopyState(2, false, 3);
    EXPECT_EQ(panel.pillText(), "Copied 5 images") << "the count is the one taken at the copy";
    panel.setCopyState(2, false, 0);
    EXPECT_FALSE(panel.showsCopied());
    // A new copy number shows the pill even when the count is already 0; it then ends by itself
    // after a while, which the wait below checks.
    panel.setCopyState(3, false, 0);
    EXPECT_EQ(panel.pillText(), "Copied");
    ASSERT_TRUE(waitUntil([&] { return !panel.showsCopied(); }));
}

TEST(PreviewCopyFeedback, PreparingShowsOnlyAfterItsWaitAndClearsAtOnce) {
    ImagePreviewPanel panel;
    panel.setCopyState(0, true, 0);
    // The flag is set, but the text appears after a delay, so it must still be absent straight
    // after the call.
    EXPECT_FALSE(panel.showsPreparing()) << "a quick copy never shows it";
    ASSERT_TRUE(waitUntil([&] { return panel.showsPreparing(); }));
    EXPECT_EQ(panel.pillText(), "Preparing…");
    // The finished copy replaces the waiting text within the same call, with no delay.
    panel.setCopyState(1, false, 1);
    EXPECT_FALSE(panel.showsPreparing());
    EXPECT_EQ(panel.pillText(), "Copied");
}

TEST(PreviewClicks, DoubleClickOpensWithoutCopyingAndASingleClickCopiesOnce) {
    QTemporaryDir dir;
    writeImage(dir.path() + "/a.png");
    ImagePreviewPanel panel;
    panel.resize(380, 180);
    panel.setEntry(*ImageEntry::fromFile(dir.path() + "/a.png"));
    int copies = 0, opens = 0;
    panel.onCopy = [&] { ++copies; };
    panel.onDoubleClick = [&] { ++opens; };
    // Press, release, double click, release is the sequence Qt delivers for a double click, so the
    // panel sees what looks like a single click first.
    send(&panel, QEvent::MouseButtonPress, {100, 90});
    send(&panel, QEvent::MouseButtonRelease, {100, 90});
    send(&panel, QEvent::MouseButtonDblClick, {100, 90});
    send(&panel, QEvent::MouseButtonRelease, {100, 90});
    // Opening happens while the events are handled, so it needs no wait. The copy of a single
    // click comes later, which is why the check further down polls for it.
    EXPECT_EQ(opens, 1);
    send(&panel, QEvent::MouseButtonPress, {100, 90});
    send(&panel, QEvent::MouseButtonRelease, {100, 90});
    ASSERT_TRUE(waitUntil([&] { return copies == 1; }));
    EXPECT_EQ(opens, 1);
}

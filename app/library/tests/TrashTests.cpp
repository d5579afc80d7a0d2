#include "StoreFixture.h"
#include "quillora/library/Companions.h"
#include "quillora/library/FreedesktopTrash.h"

#include <QDateTime>

using namespace quillora::library;
using namespace quillora::library::testing;

using TrashTest = StoreFixture;

namespace {

// Names of the items in a trash folder's files/ and info/.
QStringList trashedNames(const QString& trash) {
    return QDir(trash + "/files").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

} // namespace

TEST_F(TrashTest, CompanionSetsOfAnnotatedImagesAndRecordings) {
    capture("Shot.png", 1000);
    writeText(at("Shot.png.annotations.json"), "{}");
    const QString document = editableDocumentURL(editable, at("Shot.png"));
    QDir().mkpath(document);
    capture("Talk.jpg", 2000);
    writeText(at("Talk.recording.json"), "{}");
    QDir().mkpath(recordings + "/Talk");
    writeText(recordings + "/Talk/video.mp4", "movie");
    QFile::link(recordings + "/Talk/video.mp4", at("Talk.mov"));
    writeText(at("Talk.manifest.txt"));
    QDir().mkpath(at("Talk_keyframes"));
    capture("Plain.png", 3000);

    auto store = makeStore();
    auto entry = [&](const QString& id) {
        for (const auto& e : store->images())
            if (e.id == id) return e;
        return ImageEntry{};
    };
    EXPECT_EQ(store->trashURLs(entry("Shot.png")), QStringList({at("Shot.png"), at("Shot.png.annotations.json"), document}));
    EXPECT_EQ(store->trashURLs(entry("Talk.jpg")),
              QStringList({at("Talk.jpg"), at("Talk.mov"), at("Talk.recording.json"), at("Talk.manifest.txt"),
                           at("Talk_keyframes"), recordings + "/Talk"}));
    EXPECT_EQ(store->trashURLs(entry("Plain.png")), QStringList({at("Plain.png")}));
}

TEST_F(TrashTest, ACaptureAndItsCompanionsGoToTheTrashAndComeBackTogether) {
    capture("My Shot 100%.png", 1000);
    writeText(at("My Shot 100%.png.annotations.json"), "{\"v\":1}");
    capture("keep.png", 2000);
    auto store = makeStore();
    store->setSelectedImageID(QString("My Shot 100%.png"));
    const ImageEntry victim = store->images().last();
    ASSERT_EQ(victim.id, "My Shot 100%.png");

    std::optional<bool> outcome;
    store->moveToTrash({victim}, {}, [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(QFile::exists(at("My Shot 100%.png")));
    EXPECT_FALSE(QFile::exists(at("My Shot 100%.png.annotations.json")));
    EXPECT_EQ(trashedNames(trash), QStringList({"My Shot 100%.png", "My Shot 100%.png.annotations.json"}));
    EXPECT_EQ(store->totalCount(), 1);
    EXPECT_EQ(store->selectedImageID(), std::nullopt);
    EXPECT_FALSE(store->trashInProgress());
    EXPECT_FALSE(store->isSaving());

    const QByteArray info = readAll(trash + "/info/My Shot 100%.png.trashinfo");
    EXPECT_TRUE(info.startsWith("[Trash Info]\n"));
    EXPECT_TRUE(info.contains("Path=" + QFile::encodeName(images).toPercentEncoding("/") + "/My%20Shot%20100%25.png\n"))
        << info.constData();
    EXPECT_TRUE(info.contains("DeletionDate=" + QDate::currentDate().toString(Qt::ISODate).toLatin1()));

    const FreedesktopTrash freedesktop(trash);
    for (const QString& name : trashedNames(trash)) ASSERT_TRUE(freedesktop.restore(name));
    EXPECT_EQ(readAll(at("My Shot 100%.png.annotations.json")), "{\"v\":1}");
    store->reload();
    EXPECT_EQ(store->totalCount(), 2);
    EXPECT_TRUE(trashedNames(trash).isEmpty());
}

TEST_F(TrashTest, ClashingNamesInTheTrashGetNumberedAndRestoreToTheirOwnPlaces) {
    const FreedesktopTrash freedesktop(trash);
    QDir().mkpath(root.path() + "/one");
    QDir().mkpath(root.path() + "/two");
    writeText(root.path() + "/one/a.png", "1");
    writeText(root.path() + "/two/a.png", "2");
    const auto first = freedesktop.trash(root.path() + "/one/a.png");
    const auto second = freedesktop.trash(root.path() + "/two/a.png");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->name, "a.png");
    EXPECT_EQ(second->name, "a (2).png");
    EXPECT_EQ(freedesktop.originalPath("a (2).png"), root.path() + "/two/a.png");
    writeText(root.path() + "/two/a.png", "new");
    EXPECT_FALSE(freedesktop.restore("a (2).png")) << "restoring never replaces what is there now";
    EXPECT_EQ(readAll(root.path() + "/two/a.png"), "new");
    EXPECT_FALSE(freedesktop.trash(root.path() + "/missing.png"));
}

TEST_F(TrashTest, PathsAreStoredAsPercentEncodedBytes) {
    EXPECT_EQ(FreedesktopTrash::encodePath("/home/u/ä b#?.png"), "/home/u/%C3%A4%20b%23%3F.png");
    EXPECT_EQ(FreedesktopTrash::decodePath("/home/u/%C3%A4%20b%23%3F.png"), "/home/u/ä b#?.png");
}

TEST_F(TrashTest, ASecondMoveWhileOneRunsIsRefusedAtOnce) {
    capture("a.png", 1000);
    capture("b.png", 2000);
    auto store = makeStore();
    std::optional<bool> first, second;
    store->moveToTrash({store->images()[0]}, {}, [&](bool ok) { first = ok; });
    store->moveToTrash({store->images()[1]}, {}, [&](bool ok) { second = ok; });
    ASSERT_TRUE(second.has_value()) << "the refusal is immediate";
    EXPECT_FALSE(*second);
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(*first);
    EXPECT_EQ(store->totalCount(), 1);
    std::optional<bool> nothing;
    store->moveToTrash({}, {}, [&](bool ok) { nothing = ok; });
    EXPECT_EQ(nothing, false);
}

TEST_F(TrashTest, AFailedMoveLeavesTheCaptureWithItsCompanionsAndSaysSo) {
    capture("a.png", 1000);
    writeText(at("a.png.annotations.json"));
    auto store = makeStore();
    // A file where the trash folder should be: nothing can be moved there.
    QDir().mkpath(QFileInfo(trash).path());
    writeText(trash);
    std::optional<bool> outcome;
    store->moveToTrash(store->images(), {}, [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(QFile::exists(at("a.png")));
    EXPECT_TRUE(QFile::exists(at("a.png.annotations.json")));
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0].message, "Could not move every capture to Trash");
}

TEST_F(TrashTest, ConfirmedTrashOfTheSelectionClearsIt) {
    capture("a.png", 1000);
    capture("b.png", 2000);
    capture("c.png", 3000);
    auto store = makeStore();
    store->confirmTrash();
    EXPECT_TRUE(alerts.isEmpty()) << "nothing selected: no question";
    store->replaceGallerySelection({"c.png", "a.png"}, QString("c.png"), true);
    alertAnswer = 1; // Cancel
    store->confirmTrash();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0].message, "Move 2 images to Trash?");
    EXPECT_EQ(alerts[0].buttons, QStringList({"Move to Trash", "Cancel"}));
    EXPECT_EQ(store->totalCount(), 3);
    alertAnswer = 0;
    store->confirmTrash();
    EXPECT_FALSE(store->isShowingConfirmation());
    ASSERT_TRUE(waitUntil([&] { return store->totalCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !store->gallerySelection().isSelecting; }));
    EXPECT_EQ(ImageStore::trashConfirmationMessage(1), "Move 1 image to Trash?");
}

TEST_F(TrashTest, ClearingUnpinnedCapturesKeepsPinsAndFreshRecordings) {
    for (int i = 0; i < 290; ++i) capture(QString("c%1.png").arg(i), 1000 + i);
    settings->setValue("pinnedCaptureIDs", QStringList{"c5.png", "c6.png"});
    const double old = QDateTime::currentSecsSinceEpoch() - 3600;
    for (const QString name : {"stale", "fresh"}) {
        QDir().mkpath(recordings + "/" + name);
        writeText(recordings + "/" + name + "/manifest.json", "{}");
    }
    setModified(recordings + "/stale/manifest.json", old);
    setModified(recordings + "/stale", old);
    auto store = makeStore();
    EXPECT_EQ(store->unpinnedEntries().size(), 288);
    store->trashUnpinnedCaptures();
    ASSERT_TRUE(waitUntil([&] { return store->totalCount() == 2; }, 20000));
    EXPECT_EQ(ids(store->allImages()).size(), 2);
    EXPECT_FALSE(QFileInfo::exists(recordings + "/stale"));
    EXPECT_TRUE(QFileInfo::exists(recordings + "/fresh"));
}

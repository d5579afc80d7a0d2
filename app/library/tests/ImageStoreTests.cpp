#include "StoreFixture.h"

#include <QFileInfo>
#include <QProcess>
#include <sys/stat.h>

using namespace quillora::library;
using namespace quillora::library::testing;

using ImageStoreTest = StoreFixture;

TEST_F(ImageStoreTest, ScanListsOnlyImagesPinnedFirstThenNewestFirst) {
    capture("old.png", 1000);
    capture("mid.JPG", 2000);
    capture("new.jpeg", 3000);
    capture("pinned-oldest.png", 500);
    writeText(at("clip.mp4"));
    writeText(at(".hidden.png"));
    writeText(at("x.recording.json"), "{}");
    QDir().mkpath(at("album.png"));
    writeImage(at("album.png/inside.png"));
    settings->setValue("pinnedCaptureIDs", QStringList{"pinned-oldest.png"});

    auto store = makeStore();
    EXPECT_EQ(ids(store->images()), QStringList({"pinned-oldest.png", "new.jpeg", "mid.JPG", "old.png"}));
    EXPECT_EQ(store->totalCount(), 4);
    EXPECT_EQ(store->knownImageIDs().size(), 4);
}

TEST_F(ImageStoreTest, EqualDatesKeepTheListingOrder) {
    capture("a.png", 1000);
    capture("b.png", 1000);
    auto store = makeStore();
    const QStringList first = ids(store->images());
    store->reload();
    EXPECT_EQ(ids(store->images()), first);
}

TEST_F(ImageStoreTest, PinsMoveEntriesAtOnceAndSurviveARestart) {
    capture("old.png", 1000);
    capture("new.png", 2000);
    {
        auto store = makeStore();
        store->togglePin(store->images().last());
        EXPECT_EQ(ids(store->images()), QStringList({"old.png", "new.png"}));
        EXPECT_EQ(settings->stringList("pinnedCaptureIDs"), QStringList({"old.png"}));
    }
    settings->sync();
    settings = std::make_unique<quillora::platform::Settings>(root.path() + "/settings.ini");
    auto restarted = makeStore();
    EXPECT_TRUE(restarted->pinnedIDs().contains("old.png"));
    EXPECT_EQ(ids(restarted->images()), QStringList({"old.png", "new.png"}));
    restarted->togglePin(restarted->images().first());
    EXPECT_EQ(ids(restarted->images()), QStringList({"new.png", "old.png"}));
    EXPECT_TRUE(settings->stringList("pinnedCaptureIDs").isEmpty());
}

TEST_F(ImageStoreTest, PinsOfMissingFilesAreKeptForALaterFileOfThatName) {
    settings->setValue("pinnedCaptureIDs", 42); // not a list of names: no pins
    capture("a.png", 1000);
    auto store = makeStore();
    EXPECT_TRUE(store->pinnedIDs().isEmpty());
    store->togglePin(store->images().first());
    QFile::remove(at("a.png"));
    store->reload();
    capture("a.png", 1000);
    store->reload();
    EXPECT_TRUE(store->pinnedIDs().contains("a.png"));
}

TEST_F(ImageStoreTest, PagingShowsOlderCapturesWithoutRescanning) {
    for (int i = 0; i < 300; ++i) writeText(at(QString("c%1.png").arg(i, 3, 10, QChar('0'))));
    auto store = makeStore();
    EXPECT_EQ(store->images().size(), 285);
    EXPECT_EQ(store->totalCount(), 300);
    store->showOlderCaptures();
    EXPECT_EQ(store->images().size(), 300);
    store->showOlderCaptures();
    EXPECT_EQ(store->images().size(), 300);
    EXPECT_EQ(store->visibleLimit(), 855);
}

TEST_F(ImageStoreTest, AnnouncesEveryNewFileAfterTheFirstScanButNeverIPadFiles) {
    capture("before-start.png", 500);
    auto store = makeStore();
    QStringList announced;
    store->onNewImageDetected = [&](const QString& path) { announced.append(QFileInfo(path).fileName()); };
    store->reload();
    EXPECT_TRUE(announced.isEmpty()) << "what the first scan found is not new";
    // The library emptied (Trash, Clear Gallery): the next capture is still announced.
    QFile::remove(at("before-start.png"));
    store->reload();
    ASSERT_EQ(store->totalCount(), 0);
    store->setIsSaving(true); // the writer rescans itself
    capture("first.png", 1000);
    store->reload();
    EXPECT_EQ(announced, QStringList({"first.png"}));
    capture("second.png", 2000);
    store->iPadReceivedFilenames().insert("from-ipad.png");
    capture("from-ipad.png", 3000);
    store->reload();
    EXPECT_EQ(announced, QStringList({"first.png", "second.png"}));
}

TEST_F(ImageStoreTest, TheFirstCaptureIntoALibraryEmptyAtStartIsAnnounced) {
    auto store = makeStore();
    ASSERT_EQ(store->totalCount(), 0);
    QStringList announced;
    store->onNewImageDetected = [&](const QString& path) { announced.append(QFileInfo(path).fileName()); };
    store->setIsSaving(true);
    capture("first.png", 1000);
    store->reload();
    EXPECT_EQ(announced, QStringList({"first.png"}));
}

TEST_F(ImageStoreTest, AFileWrittenByAnotherProcessAppearsThroughTheWatch) {
    capture("existing.png", 1000);
    auto store = makeStore();
    ASSERT_TRUE(store->isWatchingFolder());
    QStringList announced;
    store->onNewImageDetected = [&](const QString& path) { announced.append(QFileInfo(path).fileName()); };
    const QString source = root.path() + "/outside.png";
    writeImage(source, 40, 30);
    ASSERT_EQ(QProcess::execute("cp", {source, at("dropped.png")}), 0);
    ASSERT_TRUE(waitUntil([&] { return store->totalCount() == 2; }));
    EXPECT_EQ(announced, QStringList({"dropped.png"}));
    // Its size is the finished file's, not the empty file first created.
    ASSERT_TRUE(waitUntil([&] {
        return store->images().first().fileSize == QFileInfo(source).size();
    }));
    QFile::remove(at("dropped.png"));
    EXPECT_TRUE(waitUntil([&] { return store->totalCount() == 1; }));
}

TEST_F(ImageStoreTest, WatchIgnoresChangesWhileAWriterIsSaving) {
    auto store = makeStore();
    store->setIsSaving(true);
    capture("written.png", 1000);
    // Give the watch a chance to deliver, then check that it did not rescan.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(store->totalCount(), 0);
    store->reload();
    store->setIsSaving(false);
    EXPECT_EQ(store->totalCount(), 1);
}

TEST_F(ImageStoreTest, ScanPrunesTheSelectionToStillImagesOfThePage) {
    capture("a.png", 1000);
    capture("b.png", 2000);
    capture("rec.jpg", 3000);
    writeText(at("rec.recording.json"), "{}");
    auto store = makeStore();
    store->replaceGallerySelection({"a.png", "b.png", "rec.jpg"}, QString("a.png"), true);
    store->setCopiedSelectionIDs({"a.png"});
    store->reload();
    EXPECT_EQ(store->gallerySelection().selectionOrder, QStringList({"a.png", "b.png"}));
    EXPECT_TRUE(store->copiedSelectionIDs().isEmpty());
    store->setCopiedSelectionIDs({"a.png", "b.png"});
    store->reload(); // nothing to prune: the copied marks stay
    EXPECT_EQ(store->copiedSelectionIDs(), QStringList({"a.png", "b.png"}));
    QFile::remove(at("b.png"));
    store->reload();
    EXPECT_EQ(store->gallerySelection().selectionOrder, QStringList({"a.png"}));
    EXPECT_TRUE(store->copiedSelectionIDs().isEmpty());
    EXPECT_EQ(store->stillImageIDs(), QStringList({"a.png"}));
}

TEST_F(ImageStoreTest, AMissingFolderPublishesAnEmptyPageAndKeepsTheFullList) {
    capture("a.png", 1000);
    auto store = makeStore();
    QDir(images).removeRecursively();
    store->reload();
    EXPECT_TRUE(store->images().isEmpty());
    EXPECT_EQ(store->totalCount(), 1);
    EXPECT_EQ(store->allImages().size(), 1);
}

TEST_F(ImageStoreTest, CreatesTheFolderPrivate) {
    QDir(images).removeRecursively();
    auto store = makeStore();
    EXPECT_EQ(QFileInfo(images).permissions() & 0x0077, 0); // no group or other bits
    EXPECT_TRUE(QFileInfo(images).isDir());
}

// The scan reads each name once: a link counts as what it points to (its date and size), while a
// dangling link, a link to a folder and a pipe named like a capture are left out, so no decoder
// ever opens something that is not a file.
TEST_F(ImageStoreTest, ScanFollowsLinksToFilesAndLeavesOutEverythingThatIsNoFile) {
    capture("real.png", 2000);
    const QString elsewhere = root.path() + "/elsewhere.png";
    writeImage(elsewhere, 30, 20, Qt::blue);
    setModified(elsewhere, 3000);
    ASSERT_TRUE(QFile::link(elsewhere, at("linked.png")));
    ASSERT_TRUE(QFile::link(root.path() + "/gone.png", at("dangling.png")));
    QDir().mkpath(root.path() + "/folder.png");
    ASSERT_TRUE(QFile::link(root.path() + "/folder.png", at("folder-link.png")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("pipe.png")).constData(), 0600), 0);

    auto store = makeStore();
    ASSERT_EQ(ids(store->images()), QStringList({"linked.png", "real.png"}));
    const ImageEntry& linked = store->images().first();
    EXPECT_EQ(linked.path, at("linked.png"));
    EXPECT_EQ(linked.modified, 3000);
    EXPECT_EQ(linked.fileSize, QFileInfo(elsewhere).size());
    EXPECT_EQ(linked, *ImageEntry::fromFile(at("linked.png")));
}

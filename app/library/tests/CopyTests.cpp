#include "StoreFixture.h"
#include "quillora/library/GalleryImageTransfer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <QTemporaryDir>
#include <sys/stat.h>

using namespace quillora::library;
using namespace quillora::library::testing;

using CopyTest = StoreFixture;

namespace {

const QMimeData* clipboardData() { return QGuiApplication::clipboard()->mimeData(); }

ImageEntry entryNamed(const ImageStore& store, const QString& id) {
    for (const auto& e : store.allImages())
        if (e.id == id) return e;
    ADD_FAILURE() << "no entry " << id.toStdString();
    return {};
}

} // namespace

TEST_F(CopyTest, AStillImageGoesToTheClipboardAsAnImage) {
    capture("Shot.png", 1000, Qt::blue);
    auto store = makeStore();
    QStringList copied;
    store->onImageCopied = [&](const QString& path) { copied.append(path); };
    std::optional<Result<QString, ServiceError>> result;
    store->copyEntry(store->images().first(), [&](auto r) { result = r; });
    EXPECT_EQ(store->copyingEntryID(), "Shot.png");
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<QString>(*result));
    EXPECT_EQ(std::get<QString>(*result), at("Shot.png"));
    EXPECT_EQ(store->copyGeneration(), 1);
    EXPECT_EQ(store->copyingEntryID(), std::nullopt);
    EXPECT_EQ(copied, QStringList({at("Shot.png")}));
    EXPECT_EQ(clipboardData()->data("image/png"), readAll(at("Shot.png")));
    EXPECT_EQ(qvariant_cast<QImage>(clipboardData()->imageData()).pixelColor(0, 0), QColor(Qt::blue));
}

TEST_F(CopyTest, AVeryLongCaptureGoesAsAReducedPngWithItsFileReference) {
    writeImage(at("Long.png"), 300, 4000, Qt::green);
    auto store = makeStore();
    std::optional<Result<QString, ServiceError>> result;
    store->copyEntry(store->images().first(), [&](auto r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<QString>(*result));
    EXPECT_FALSE(clipboardData()->data("image/png").isEmpty());
    EXPECT_EQ(clipboardData()->urls(), QList<QUrl>({QUrl::fromLocalFile(at("Long.png"))}));
}

TEST_F(CopyTest, AnUnreadableImageIsReportedAndTheClipboardKept) {
    capture("Gone.png", 1000);
    auto store = makeStore();
    const ImageEntry gone = store->images().first();
    QFile::remove(gone.path);
    QGuiApplication::clipboard()->setText("kept");
    QStringList failures;
    store->onCopyFailure = [&](const QString& m) { failures.append(m); };
    store->copyEntryAndReport(gone);
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }));
    EXPECT_EQ(failures.first(), "The image could not be opened. Restore the original file and try again.");
    EXPECT_EQ(store->copyGeneration(), 0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
}

TEST_F(CopyTest, ANewerCopyWinsAndTheOlderStaysSilent) {
    capture("a.png", 1000, Qt::red);
    capture("b.png", 2000, Qt::yellow);
    auto store = makeStore();
    QStringList failures;
    store->onCopyFailure = [&](const QString& m) { failures.append(m); };
    std::optional<Result<QString, ServiceError>> first;
    store->copyEntry(entryNamed(*store, "a.png"), [&](auto r) { first = r; });
    bool secondDone = false;
    store->copyEntryAndReport(entryNamed(*store, "b.png"), [&] { secondDone = true; });
    EXPECT_EQ(store->copyingEntryID(), "b.png");
    ASSERT_TRUE(waitUntil([&] { return first.has_value() && secondDone; }));
    ASSERT_TRUE(std::holds_alternative<ServiceError>(*first));
    EXPECT_EQ(std::get<ServiceError>(*first).kind, ServiceError::Case::clipboardChanged);
    EXPECT_EQ(store->copyGeneration(), 1);
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_EQ(qvariant_cast<QImage>(clipboardData()->imageData()).pixelColor(0, 0), QColor(Qt::yellow));
}

// Sets an environment variable for the life of the guard.
struct ScopedEnvironment {
    QByteArray name, previous;
    bool had;
    ScopedEnvironment(const char* n, const QByteArray& value) : name(n), previous(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {
        qputenv(n, value);
    }
    ~ScopedEnvironment() {
        if (had) qputenv(name.constData(), previous);
        else qunsetenv(name.constData());
    }
};

// The folders as a desktop has them: the movie in the library in the home folder, the runtime
// folder on a memory file system (when this machine has one). The pasted file is named after the
// capture and is the movie itself, hard-linked in the owner-only scratch folder of the cache.
TEST_F(CopyTest, ARecordingIsCopiedAsAReadableLinkAndRemembered) {
    const QString cache = root.path() + "/home/.cache";
    QTemporaryDir memoryRuntime(QStringLiteral("/dev/shm/quillora-runtime-XXXXXX"));
    const QString runtime = memoryRuntime.isValid() ? memoryRuntime.path() : root.path() + "/runtime";
    QDir().mkpath(runtime);
    ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache.toUtf8());
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.toUtf8());

    capture("Demo.jpg", 1000);
    writeText(at("Demo.recording.json"), "{}");
    QDir().mkpath(recordings + "/Demo");
    writeText(recordings + "/Demo/video.mp4", "movie");
    QFile::link(recordings + "/Demo/video.mp4", at("Demo.mov"));
    auto store = makeStore();
    std::optional<Result<QString, ServiceError>> result;
    store->copyEntry(store->images().first(), [&](auto r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<QString>(*result));
    const QString link = std::get<QString>(*result);
    EXPECT_EQ(QFileInfo(link).fileName(), "Demo.mp4");
    EXPECT_TRUE(QFileInfo(link).dir().dirName().startsWith("quillora-clipboard-"));
    EXPECT_EQ(QFileInfo(QFileInfo(link).path()).path(), cache + "/quillora/tmp");
    struct stat pasted {}, movie {}, scratch {};
    ASSERT_EQ(::stat(QFile::encodeName(link).constData(), &pasted), 0);
    ASSERT_EQ(::stat(QFile::encodeName(recordings + "/Demo/video.mp4").constData(), &movie), 0);
    EXPECT_EQ(pasted.st_ino, movie.st_ino) << "a hard link, not a copy";
    EXPECT_EQ(pasted.st_dev, movie.st_dev);
    ASSERT_EQ(::stat(QFile::encodeName(cache + "/quillora/tmp").constData(), &scratch), 0);
    EXPECT_EQ(scratch.st_mode & 0777, 0700u) << "the scratch folder is the owner's only";
    EXPECT_EQ(readAll(link), "movie");
    EXPECT_EQ(clipboardData()->urls(), QList<QUrl>({QUrl::fromLocalFile(link)}));
    EXPECT_EQ(readAll(QFileInfo(images).path() + "/latest_recording"), "Demo");
    QDir(QFileInfo(link).path()).removeRecursively();
}

TEST_F(CopyTest, DownloadsTakeTheFirstFreeNumberedName) {
    capture("Name.png", 1000);
    auto store = makeStore();
    QDir().mkpath(downloads);
    writeText(downloads + "/Name.png", "old1");
    writeText(downloads + "/Name (2).png", "old2");
    std::optional<Result<QString, DownloadError>> result;
    store->download(store->images().first(), [&](auto r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<QString>(*result));
    EXPECT_EQ(std::get<QString>(*result), downloads + "/Name (3).png");
    EXPECT_EQ(readAll(downloads + "/Name (3).png"), readAll(at("Name.png")));
    EXPECT_EQ(readAll(downloads + "/Name.png"), "old1");
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files | QDir::Hidden).size(), 3) << "no temporary file left";

    store->downloadsFolder = [] { return std::optional<QString>(); };
    std::optional<Result<QString, DownloadError>> missing;
    store->download(store->images().first(), [&](auto r) { missing = r; });
    ASSERT_TRUE(missing && std::holds_alternative<DownloadError>(*missing));
    EXPECT_EQ(std::get<DownloadError>(*missing).message(), "Couldn't find your Downloads folder.");
}

TEST_F(CopyTest, SaveAsReplacesATargetOnlyWithACompleteCopyAndKeepsACaptureSavedOntoItself) {
    capture("Shot.png", 1000, Qt::cyan);
    auto store = makeStore();
    const QByteArray original = readAll(at("Shot.png"));
    const QString target = root.path() + "/elsewhere.png";
    writeText(target, "previous");
    std::optional<std::optional<QString>> done;
    store->saveCopy(store->images().first(), target, [&](auto error) { done = error; });
    ASSERT_TRUE(waitUntil([&] { return done.has_value(); }));
    EXPECT_EQ(*done, std::nullopt);
    EXPECT_EQ(readAll(target), original);

    done.reset();
    store->saveCopy(store->images().first(), at("Shot.png"), [&](auto error) { done = error; });
    ASSERT_TRUE(waitUntil([&] { return done.has_value(); }));
    EXPECT_EQ(*done, std::nullopt);
    EXPECT_EQ(readAll(at("Shot.png")), original);

    // A folder that cannot be written: the failure is told and the old file there stays.
    const QString locked = root.path() + "/locked";
    QDir().mkpath(locked);
    writeText(locked + "/x.png", "keep");
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    done.reset();
    store->chooseSaveLocation = [&](const QString& name) {
        EXPECT_EQ(name, "Shot.png");
        return std::optional<QString>(locked + "/x.png");
    };
    store->saveCopyAs(store->images().first());
    const bool root_user = ::geteuid() == 0;
    if (!root_user) {
        ASSERT_TRUE(waitUntil([&] { return !alerts.isEmpty(); }));
        EXPECT_EQ(alerts.first().message, "Quillora isn't allowed to save there.");
        EXPECT_EQ(readAll(locked + "/x.png"), "keep");
    }
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

class MultiCopyTest : public StoreFixture {
protected:
    std::unique_ptr<ImageStore> store;
    void SetUp() override {
        StoreFixture::SetUp();
        capture("A shot.png", 3000, Qt::red);
        capture("B.png", 2000, Qt::green);
        capture("C.jpg", 1000, Qt::blue);
        writeImage(at("C.jpg"), 8, 6, Qt::blue, "JPEG");
        setModified(at("C.jpg"), 1000);
        store = makeStore();
    }
};

TEST_F(MultiCopyTest, CopiesNumberedSnapshotsInSelectionOrder) {
    store->replaceGallerySelection({"C.jpg", "A shot.png", "B.png"}, QString("C.jpg"), true);
    store->copyGallerySelection();
    EXPECT_TRUE(store->isCopyingImages());
    ASSERT_TRUE(waitUntil([&] { return !store->isCopyingImages(); }));
    EXPECT_EQ(store->copiedSelectionIDs(), QStringList({"C.jpg", "A shot.png", "B.png"}));
    EXPECT_EQ(store->copyGeneration(), 1);

    const QMimeData* data = clipboardData();
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 3);
    const QStringList names = {QFileInfo(urls[0].toLocalFile()).fileName(), QFileInfo(urls[1].toLocalFile()).fileName(),
                               QFileInfo(urls[2].toLocalFile()).fileName()};
    EXPECT_EQ(names, QStringList({"001 C.jpg", "002 A shot.png", "003 B.png"}));
    const QString folder = QFileInfo(urls[0].toLocalFile()).path();
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0);
    EXPECT_EQ(QFileInfo(urls[1].toLocalFile()).permissions() & 0x0077, 0);
    EXPECT_EQ(readAll(urls[1].toLocalFile()), readAll(at("A shot.png")));
    // Properly encoded URIs, and the private type under its own name.
    EXPECT_TRUE(data->data("text/uri-list").contains("002%20A%20shot.png\r\n"));
    EXPECT_EQ(data->data(GalleryImageTransfer::referenceType), data->data("text/uri-list"));
    EXPECT_EQ(data->text(), GalleryImageTransfer::joinedPaths({urls[0].toLocalFile(), urls[1].toLocalFile(),
                                                              urls[2].toLocalFile()}));
    EXPECT_TRUE(data->text().contains("002\\ A\\ shot.png"));
    EXPECT_EQ(data->data("image/png"), GalleryImageTransfer::pngData(urls[0].toLocalFile()));
    EXPECT_EQ(GalleryImageTransfer::readClipboardReference(), urls);
    QDir(folder).removeRecursively();
}

// The snapshots live in the user's private temporary folder under the application's name, never
// under a name made for tests.
TEST_F(MultiCopyTest, SnapshotsLiveUnderTheApplicationsOwnName) {
    const QString root = GalleryImageTransfer::transferRoot();
    EXPECT_TRUE(root.endsWith("/com.quillora.mac-image-transfers")) << root.toStdString();
    EXPECT_FALSE(root.contains("test")) << root.toStdString();
}

TEST_F(MultiCopyTest, RequestsInABurstMakeOneSnapshot) {
    const QString rootFolder = GalleryImageTransfer::transferRoot();
    const QStringList before = QDir(rootFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    store->replaceGallerySelection({"B.png"}, QString("B.png"), true);
    store->copyGallerySelection();
    store->replaceGallerySelection({"B.png", "C.jpg"}, QString("C.jpg"), true);
    store->copyGallerySelection();
    ASSERT_TRUE(waitUntil([&] { return !store->isCopyingImages(); }));
    EXPECT_EQ(store->copyGeneration(), 1);
    EXPECT_EQ(clipboardData()->urls().size(), 2);
    const QStringList after = QDir(rootFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_EQ(after.size(), before.size() + 1);
    QDir(QFileInfo(clipboardData()->urls().first().toLocalFile()).path()).removeRecursively();
}

TEST_F(MultiCopyTest, AMissingFileIsReportedAndLeavesNoSnapshot) {
    store->setIsSaving(true); // the store does not rescan, so the selection still names the file
    store->replaceGallerySelection({"A shot.png", "B.png"}, QString("A shot.png"), true);
    QFile::remove(at("B.png"));
    QGuiApplication::clipboard()->setText("kept");
    const QStringList before = QDir(GalleryImageTransfer::transferRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList failures;
    store->onCopyFailure = [&](const QString& m) { failures.append(m); };
    store->copyGallerySelection();
    ASSERT_TRUE(waitUntil([&] { return !store->isCopyingImages(); }));
    EXPECT_EQ(failures, QStringList({"One of these images could not be read. Nothing was copied. Select the images "
                                     "again and retry."}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
    EXPECT_EQ(QDir(GalleryImageTransfer::transferRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
}

TEST_F(MultiCopyTest, SelectionOfRecordingsOnlyCopiesNothing) {
    writeText(at("B.recording.json"), "{}");
    store->replaceGallerySelection({"B.png"}, QString("B.png"), true);
    QGuiApplication::clipboard()->setText("kept");
    store->copyGallerySelection();
    EXPECT_FALSE(store->isCopyingImages());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
}

TEST_F(MultiCopyTest, OutsideSelectionModeThePreviewIsCopied) {
    store->copyGallerySelection(); // no preview: nothing
    EXPECT_EQ(store->copyingEntryID(), std::nullopt);
    store->setSelectedImageID(QString("B.png"));
    store->copyGallerySelection();
    EXPECT_EQ(store->copyingEntryID(), "B.png");
    ASSERT_TRUE(waitUntil([&] { return store->copyGeneration() == 1; }));
    EXPECT_TRUE(store->copiedSelectionIDs().isEmpty());
}

TEST(GalleryImageTransfer, JoinedPathsQuoteForAShell) {
    EXPECT_EQ(GalleryImageTransfer::joinedPaths({"/t/a b.png", "/t/c.png"}), "/t/a\\ b.png /t/c.png");
    EXPECT_EQ(GalleryImageTransfer::joinedPaths({"/t/$(x);y.png"}), "/t/\\$\\(x\\)\\;y.png");
}

TEST(GalleryImageTransfer, PruningKeepsYoungAndReferencedSnapshots) {
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/old");
    QDir().mkpath(dir.path() + "/referenced");
    const QDateTime now = QDateTime::currentDateTime();
    GalleryImageTransfer::pruneStaleSnapshots(dir.path(), {}, now.addDays(6));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/old"));
    GalleryImageTransfer::pruneStaleSnapshots(
        dir.path(), {QUrl::fromLocalFile(dir.path() + "/referenced/001 a.png")}, now.addDays(8));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/old"));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/referenced"));
}

TEST(GalleryImageTransfer, TiffIsOfferedButOnlyMadeWhenAsked) {
    QTemporaryDir dir;
    const QString copy = dir.path() + "/001 a.png";
    writeImage(copy, 12, 7, Qt::blue);
    std::unique_ptr<QMimeData> data(GalleryImageTransfer::makeMimeData({dir.path(), {copy}}));
    EXPECT_TRUE(data->formats().contains("image/tiff"));
    EXPECT_TRUE(data->hasFormat("image/tiff"));
    const QImage pasted = QImage::fromData(data->data("image/tiff"), "TIFF");
    ASSERT_EQ(pasted.size(), QSize(12, 7));
    EXPECT_EQ(QColor(pasted.pixel(3, 3)), QColor(Qt::blue));

    // Made from the file at the moment of the request: a copy gone by then gives nothing.
    const QString other = dir.path() + "/001 b.png";
    writeImage(other);
    std::unique_ptr<QMimeData> late(GalleryImageTransfer::makeMimeData({dir.path(), {other}}));
    QFile::remove(other);
    EXPECT_TRUE(late->data("image/tiff").isEmpty());
}

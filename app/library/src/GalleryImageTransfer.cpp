/*
 * Copies chosen images into a private snapshot folder and offers the copies on the clipboard in
 * several forms. prepareSnapshot first prunes old folders, then makeSnapshot fills a new one
 * through secureCopy and removes it again on failure or cancellation. writeToClipboard builds the
 * data from that snapshot and writes it only if the clipboard change count still equals the
 * caller's expected value. Because TIFF is encoded on request, the copies must outlive the write;
 * readClipboardReference recovers their URLs, and pruning accepts URLs to protect.
 */
#include "quillora/library/GalleryImageTransfer.h"

#include "ImageStoreFileHelpers.h"
#include "quillora/library/ClipboardChangeCount.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Paths.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QSet>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::library {

namespace {

QByteArray bytes(const QString& path) { return QFile::encodeName(path); }

void checkCancelled(const GalleryImageTransfer::CancelFlag& cancelled) {
    if (cancelled && cancelled->load()) throw GalleryImageTransfer::Cancelled{};
}

QString shellQuoted(const QString& path) {
    QString out;
    for (const QChar c : path) {
        if (c.isLetterOrNumber() || QStringLiteral("_./+-,:@%=^").contains(c)) out += c;
        else if (c == u'\n') out += QStringLiteral("'\n'"); // a backslash would swallow the newline
        else {
            out += u'\\';
            out += c;
        }
    }
    return out;
}

// The multi-image clipboard data. TIFF, the largest form, is only promised: it is encoded from the
// copy when a pasting application asks for it.
class TransferMimeData : public QMimeData {
public:
    explicit TransferMimeData(QString tiffSource) : tiffSource_(std::move(tiffSource)) {}

    QStringList formats() const override {
        QStringList all = QMimeData::formats();
        if (!tiffSource_.isEmpty() && !all.contains(tiffType())) all.append(tiffType());
        return all;
    }
    bool hasFormat(const QString& type) const override {
        return (type == tiffType() && !tiffSource_.isEmpty()) || QMimeData::hasFormat(type);
    }

protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        if (type != tiffType() || tiffSource_.isEmpty()) return QMimeData::retrieveData(type, preferred);
        // Encoded once and kept. A failure is stored as an empty array, so later requests return
        // that instead of decoding the image again.
        if (!tiff_) tiff_ = GalleryImageTransfer::tiffData(tiffSource_).value_or(QByteArray());
        return *tiff_;
    }

private:
    static QString tiffType() { return QStringLiteral("image/tiff"); }
    QString tiffSource_;
    mutable std::optional<QByteArray> tiff_;
};

} // namespace

QString GalleryImageTransfer::message(Failure failure) {
    switch (failure) {
    case Failure::empty: return QStringLiteral("Select at least one screenshot to copy.");
    case Failure::unreadable:
        return QStringLiteral("One of these images could not be read. Nothing was copied. Select the images again and retry.");
    case Failure::storage: return QStringLiteral("Could not prepare these images. Check available storage and try again.");
    case Failure::clipboard: return QStringLiteral("The clipboard could not accept these images. Please try copying again.");
    }
    return {};
}

QString GalleryImageTransfer::transferRoot() {
    // The application's identifier names the folder; without a desktop entry the app is still
    // Quillora, so the product's identifier stands in.
    QString identifier = QGuiApplication::desktopFileName();
    if (identifier.isEmpty()) identifier = QStringLiteral("com.quillora.mac");
    return QString::fromStdString(platform::privateTemporaryFolder().string()) + u'/' + identifier +
           QStringLiteral("-image-transfers");
}

GalleryImageTransfer::Snapshot GalleryImageTransfer::prepareSnapshot(const QStringList& files,
                                                                     const QList<QUrl>& protectedURLs,
                                                                     const QString& root,
                                                                     const CancelFlag& cancelled) {
    checkCancelled(cancelled);
    pruneStaleSnapshots(root, protectedURLs, QDateTime::currentDateTime());
    return makeSnapshot(files, root, cancelled);
}

void GalleryImageTransfer::pruneStaleSnapshots(const QString& root, const QList<QUrl>& protectedURLs,
                                               const QDateTime& now) {
    // A protected file shields the folder that holds it: root/ABC/001 a.png keeps root/ABC,
    // whatever its age. URLs that are not local files protect nothing.
    QSet<QString> protectedFolders;
    for (const QUrl& url : protectedURLs)
        if (url.isLocalFile()) protectedFolders.insert(QDir::cleanPath(QFileInfo(url.toLocalFile()).absolutePath()));
    QDir dir(root);
    if (!dir.exists()) return;
    const QFileInfoList children = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo& child : children) {
        if (protectedFolders.contains(QDir::cleanPath(child.absoluteFilePath()))) continue;
        // Some file systems record no birth time, so the metadata change time stands in; an entry
        // with neither is kept.
        QDateTime created = child.birthTime();
        if (!created.isValid()) created = child.metadataChangeTime();
        if (!created.isValid()) continue;
        // 604800 seconds is seven days of 86400, and an entry exactly that old stays. A link to a
        // folder is removed as a link, without emptying its target.
        if (created.secsTo(now) > 604800) {
            if (child.isDir() && !child.isSymLink()) QDir(child.absoluteFilePath()).removeRecursively();
            else QFile::remove(child.absoluteFilePath());
        }
    }
}

GalleryImageTransfer::Snapshot GalleryImageTransfer::makeSnapshot(const QStringList& files, const QString& root,
                                                                  const CancelFlag& cancelled) {
    if (files.isEmpty()) throw Error(Failure::empty);
    Snapshot snapshot;
    snapshot.directory = root + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        platform::createPrivateDirectory(root.toStdString());
        if (::mkdir(bytes(snapshot.directory).constData(), 0700) != 0) throw Error(Failure::storage);
        for (qsizetype i = 0; i < files.size(); ++i) {
            checkCancelled(cancelled);
            // The number keeps the selection order and makes names distinct: two files called
            // shot.png become 001 shot.png and 002 shot.png, where equal names would fail
            // secureCopy's exclusive create.
            const QString name =
                QString::asprintf("%03d ", static_cast<int>(i + 1)) + QFileInfo(files[i]).fileName();
            const QString destination = snapshot.directory + u'/' + name;
            secureCopy(files[i], destination);
            snapshot.urls.append(destination);
        }
    } catch (const Cancelled&) {
        QDir(snapshot.directory).removeRecursively();
        throw;
    } catch (const Error&) {
        QDir(snapshot.directory).removeRecursively();
        throw;
    } catch (...) {
        // Failures of other kinds, such as createPrivateDirectory throwing, reach the caller as
        // storage errors. Cancelled is rethrown unchanged above, so a caller can tell it from a
        // failure.
        QDir(snapshot.directory).removeRecursively();
        throw Error(Failure::storage);
    }
    return snapshot;
}

void GalleryImageTransfer::secureCopy(const QString& source, const QString& destination) {
    // Links are followed here, so the copy holds the image's bytes rather than a link. The result
    // is empty when the file does not exist.
    const QString resolved = QFileInfo(source).canonicalFilePath();
    if (resolved.isEmpty()) throw Error(Failure::unreadable);
    const int in = ::open(bytes(resolved).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw Error(errno == ENOENT ? Failure::unreadable : Failure::storage);
    // Created 0600 before any byte is written, so the copy is never readable by others.
    const int out = ::open(bytes(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        throw Error(Failure::storage);
    }
    bool ok = storefiles::copyAllBytes(in, out) == 0;
    ::close(in);
    // close can be the first call to report a failed write, so its result counts as much as the
    // copy's.
    if (::close(out) != 0) ok = false;
    if (!ok) throw Error(Failure::storage);
    // The copy is tested rather than the source, since its bytes are what gets offered and the
    // source may change meanwhile. The full decode finds damage that a readable header would hide.
    QImageReader reader(destination);
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg") throw Error(Failure::unreadable);
    if (reader.read().isNull()) throw Error(Failure::unreadable);
}

std::optional<QByteArray> GalleryImageTransfer::pngData(const QString& file) {
    QImageReader reader(file);
    // A PNG is passed on byte for byte, which avoids decoding and keeps its metadata; other
    // formats are re-encoded.
    if (reader.format() == "png") {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return f.readAll();
    }
    const QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return png;
}

std::optional<QByteArray> GalleryImageTransfer::tiffData(const QString& file) {
    QImageReader reader(file);
    const QSize size = reader.size(); // the pixel cap is checked on the header before decoding
    // The cap is 268435456 pixels, so 16384 by 16384 just passes. Multiplying as qint64 keeps a
    // huge width and height from overflowing int. An image whose size cannot be read beforehand is
    // refused.
    if (!size.isValid() || qint64(size.width()) * size.height() > (qint64(1) << 28)) return std::nullopt;
    const QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    QByteArray tiff;
    QBuffer buffer(&tiff);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "TIFF")) return std::nullopt;
    return tiff;
}

QString GalleryImageTransfer::joinedPaths(const QStringList& files) {
    QStringList quoted;
    for (const QString& f : files) quoted.append(shellQuoted(f));
    return quoted.join(u' ');
}

QByteArray GalleryImageTransfer::uriList(const QStringList& files) {
    QByteArray out;
    for (const QString& f : files) out += QUrl::fromLocalFile(f).toEncoded() + "\r\n";
    return out;
}

QMimeData* GalleryImageTransfer::makeMimeData(const Snapshot& snapshot) {
    auto* data = new TransferMimeData(snapshot.urls.isEmpty() ? QString() : snapshot.urls.first());
    const QByteArray uris = uriList(snapshot.urls);
    data->setData(QStringLiteral("text/uri-list"), uris);
    // The same list under its own type lets readClipboardReference find it before falling back to
    // the general URL list.
    data->setData(QString::fromLatin1(referenceType), uris);
    QByteArray copied = "copy";
    for (const QString& f : snapshot.urls) copied += '\n' + QUrl::fromLocalFile(f).toEncoded();
    data->setData(QStringLiteral("x-special/gnome-copied-files"), copied);
    // One clipboard offers one picture per type: the first copy stands for the set.
    if (!snapshot.urls.isEmpty())
        if (auto png = pngData(snapshot.urls.first())) data->setData(QStringLiteral("image/png"), *png);
    data->setText(joinedPaths(snapshot.urls));
    return data;
}

bool GalleryImageTransfer::writeToClipboard(const Snapshot& snapshot, long long expectedChangeCount) {
    QMimeData* data = makeMimeData(snapshot);
    // A different count means the clipboard has changed since the caller's reading, so the newer
    // content is left alone. That case returns false, while a refused write throws. Nothing has
    // taken the data yet, so it is deleted here.
    if (ClipboardChangeCount::shared().value() != expectedChangeCount) {
        delete data;
        return false;
    }
    if (!platform::Clipboard::writeMimeData(data)) throw Error(Failure::clipboard);
    return true;
}

QList<QUrl> GalleryImageTransfer::readClipboardReference() {
    QList<QUrl> result;
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return result;
    const QMimeData* data = clipboard->mimeData();
    if (!data) return result;
    const QString type = QString::fromLatin1(referenceType);
    if (data->hasFormat(type)) {
        // uriList ends its lines with CRLF: splitting leaves a carriage return, which trimming
        // removes, and an empty last piece, which is skipped along with # comment lines.
        for (const QByteArray& line : data->data(type).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.isEmpty() || trimmed.startsWith('#')) continue;
            const QUrl url = QUrl::fromEncoded(trimmed);
            if (url.isValid()) result.append(url);
        }
        return result;
    }
    return data->urls();
}

} // namespace quillora::library

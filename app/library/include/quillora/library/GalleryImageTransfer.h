#pragma once
// Multi-image copies. The selected files are copied into a fresh snapshot folder in the private
// temporary folder, numbered in selection order, and the clipboard refers to those copies, so what
// was copied stays pasteable when the captures in the library change later.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <memory>
#include <stdexcept>

class QMimeData;

namespace quillora::library {

class GalleryImageTransfer {
public:
    // Marks clipboard data as part of a gallery multi-image copy; its value is a URI list of copies.
    static constexpr const char* referenceType = "com.quillora.image-transfer-reference";

    struct Snapshot {
        QString directory;
        QStringList urls; // paths of the copies, in selection order
    };

    enum class Failure { empty, unreadable, storage, clipboard };
    static QString message(Failure failure);

    // Thrown by the steps below; `Cancelled` is never shown to anyone.
    class Error : public std::runtime_error {
    public:
        explicit Error(Failure f) : std::runtime_error(message(f).toStdString()), failure(f) {}
        Failure failure;
    };
    struct Cancelled {};
    using CancelFlag = std::shared_ptr<std::atomic_bool>;

    // <private temporary folder>/<application identifier>-image-transfers
    static QString transferRoot();

    // Prunes stale snapshots, then makes a new one. Runs off the GUI thread.
    static Snapshot prepareSnapshot(const QStringList& files, const QList<QUrl>& protectedURLs, const QString& root,
                                    const CancelFlag& cancelled);
    // Removes children of the root created more than 7 days before `now`, except folders that
    // clipboard references still point into.
    static void pruneStaleSnapshots(const QString& root, const QList<QUrl>& protectedURLs, const QDateTime& now);
    static Snapshot makeSnapshot(const QStringList& files, const QString& root, const CancelFlag& cancelled);
    // Copies one capture (links in the source resolved) to a new 0600 file and checks that the copy
    // is a PNG or JPEG image that decodes.
    static void secureCopy(const QString& source, const QString& destination);

    // The clipboard data of a snapshot: uri list, the private reference type, the file-manager copy
    // list, the first copy's PNG, the joined paths as text, and the first copy's TIFF on request.
    static QMimeData* makeMimeData(const Snapshot& snapshot);
    // Writes when the clipboard's change count still equals `expectedChangeCount`; false when it
    // moved. Throws Error(clipboard) when the clipboard refuses.
    static bool writeToClipboard(const Snapshot& snapshot, long long expectedChangeCount);

    static std::optional<QByteArray> pngData(const QString& file);
    // TIFF bytes of a file's picture, made only when a pasting application asks for "image/tiff".
    static std::optional<QByteArray> tiffData(const QString& file);
    // Paths separated by spaces, each quoted for a POSIX shell with backslashes.
    static QString joinedPaths(const QStringList& files);
    // "text/uri-list" body: one percent-encoded file URI per line.
    static QByteArray uriList(const QStringList& files);
    // The copies the clipboard refers to now (the private type, else its file URLs).
    static QList<QUrl> readClipboardReference();
};

} // namespace quillora::library

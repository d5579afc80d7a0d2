/*
 * Works out where the files that accompany library images live, and translates between the
 * library's QString paths and the standard strings of RecordingFolder. An editable document's path
 * is computed from the image path alone, while recording bundles are looked up or scanned by
 * RecordingFolder and the results converted back.
 */
#include "quillora/library/Companions.h"

#include "quillora/platform/Paths.h"
#include "quillora/recordingcore/RecordingFolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillora::library {

namespace {

QString home() { return QString::fromStdString(platform::homeFolder().string()); }

} // namespace

QString defaultRecordingsRoot() {
    return QFile::decodeName(QByteArray::fromStdString(recordingcore::RecordingFolder::root().string()));
}
QString defaultEditableDocumentsRoot() { return home() + QStringLiteral("/.quillora/editable"); }

QString editableDocumentURL(const QString& editableRoot, const QString& imagePath) {
    // Equivalent spellings must hash alike: /a/./b.png and /a/x/../b.png both become /a/b.png and
    // give one 64-digit name. Symbolic links are not resolved, so a link and its target get
    // different names. Changing this normalisation would orphan documents already stored.
    const QString normalised = QDir::cleanPath(QFileInfo(imagePath).absoluteFilePath());
    const QByteArray digest = QCryptographicHash::hash(normalised.toUtf8(), QCryptographicHash::Sha256).toHex();
    return editableRoot + u'/' + QString::fromLatin1(digest);
}

// One implementation of the lookup and the scan lives with the recording files' other rules; the
// library keeps its QString signatures.
std::optional<QString> recordingBundleDirectory(const QString& stem, const QString& imagesDir,
                                                const QString& recordingsRoot) {
    const auto folder = recordingcore::RecordingFolder::bundleDirectory(
        stem.toStdString(), QFile::encodeName(imagesDir).toStdString(), QFile::encodeName(recordingsRoot).toStdString());
    if (!folder) return std::nullopt;
    return QFile::decodeName(QByteArray::fromStdString(folder->string()));
}

QStringList scanStaleRecordingBundles(const QString& imagesDir, const QString& recordingsRoot, double maxAgeSeconds) {
    QStringList stale;
    for (const auto& folder : recordingcore::RecordingFolder::scanBundles(
             QFile::encodeName(imagesDir).toStdString(), QFile::encodeName(recordingsRoot).toStdString(), maxAgeSeconds))
        stale.append(QFile::decodeName(QByteArray::fromStdString(folder.string())));
    return stale;
}

} // namespace quillora::library

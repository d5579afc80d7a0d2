#include "quillora/library/Companions.h"

#include "quillora/platform/Paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace quillora::library {

namespace {

QByteArray bytes(const QString& path) { return QFile::encodeName(path); }

bool lexists(const QString& path) {
    struct stat st{};
    return ::lstat(bytes(path).constData(), &st) == 0;
}

bool exists(const QString& path) {
    struct stat st{};
    return ::stat(bytes(path).constData(), &st) == 0;
}

QString home() { return QString::fromStdString(platform::homeFolder().string()); }

double mtimeOf(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

} // namespace

QString defaultRecordingsRoot() { return home() + QStringLiteral("/.quillora/recordings"); }
QString defaultEditableDocumentsRoot() { return home() + QStringLiteral("/.quillora/editable"); }

QString editableDocumentURL(const QString& editableRoot, const QString& imagePath) {
    const QString normalised = QDir::cleanPath(QFileInfo(imagePath).absoluteFilePath());
    const QByteArray digest = QCryptographicHash::hash(normalised.toUtf8(), QCryptographicHash::Sha256).toHex();
    return editableRoot + u'/' + QString::fromLatin1(digest);
}

std::optional<QString> recordingBundleDirectory(const QString& stem, const QString& imagesDir,
                                                const QString& recordingsRoot) {
    if (stem.isEmpty() || stem == u"." || stem == u".." || stem.contains(u'/')) return std::nullopt;
    if (!exists(imagesDir + u'/' + stem + QStringLiteral(".recording.json")) &&
        !lexists(imagesDir + u'/' + stem + QStringLiteral(".mov")))
        return std::nullopt;
    const QString folder = recordingsRoot + u'/' + stem;
    struct stat st{};
    if (::lstat(bytes(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (QDir::cleanPath(QFileInfo(folder).absolutePath()) != QDir::cleanPath(QFileInfo(recordingsRoot).absoluteFilePath()))
        return std::nullopt;
    return folder;
}

QStringList scanStaleRecordingBundles(const QString& imagesDir, const QString& recordingsRoot, double maxAgeSeconds) {
    QStringList stale;
    const QDir root(recordingsRoot);
    if (!root.exists()) return stale;
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort);
    for (const QString& name : names) {
        if (name.startsWith(u'.')) continue;
        const QString folder = recordingsRoot + u'/' + name;
        struct stat st{};
        if (::lstat(bytes(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!exists(folder + QStringLiteral("/manifest.json"))) continue;
        if (exists(imagesDir + u'/' + name + QStringLiteral(".recording.json"))) continue;
        if (lexists(imagesDir + u'/' + name + QStringLiteral(".mov"))) continue;
        double newest = mtimeOf(st);
        const QStringList children = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QString& child : children) {
            struct stat cst{};
            if (::lstat(bytes(folder + u'/' + child).constData(), &cst) == 0) newest = std::max(newest, mtimeOf(cst));
        }
        if (now - newest >= maxAgeSeconds) stale.append(folder);
    }
    return stale;
}

} // namespace quillora::library

#include "quillora/library/ImageEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace quillora::library {

QString stemOf(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0) return fileName;
    return fileName.left(dot);
}

QString extensionOf(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0) return {};
    return fileName.mid(dot + 1);
}

bool isCaptureFileName(const QString& fileName) {
    const QString ext = extensionOf(fileName).toLower();
    return ext == u"png" || ext == u"jpg" || ext == u"jpeg";
}

namespace {

bool existsFollowingLinks(const QString& path) {
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

QString siblingPath(const QString& path, const QString& name) {
    return QFileInfo(path).path() + u'/' + name;
}

} // namespace

std::optional<ImageEntry> ImageEntry::fromFile(const QString& path) {
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    ImageEntry entry;
    entry.id = QFileInfo(path).fileName();
    entry.filename = entry.id;
    entry.path = path;
    entry.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    entry.fileSize = static_cast<qint64>(st.st_size);
    entry.fileIdentity = static_cast<quint64>(st.st_ino);
    return entry;
}

bool ImageEntry::hasRecordingSidecar() const {
    return existsFollowingLinks(siblingPath(path, stemOf(filename) + QStringLiteral(".recording.json")));
}

QString ImageEntry::mediaURL() const {
    if (!hasRecordingSidecar()) return path;
    const QString movie = siblingPath(path, stemOf(filename) + QStringLiteral(".mov"));
    if (!existsFollowingLinks(movie)) return path;
    const QString resolved = QFileInfo(movie).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

QString ImageEntry::suggestedFileName() const {
    const QString ext = extensionOf(QFileInfo(mediaURL()).fileName());
    if (ext.isEmpty()) return stemOf(filename);
    return stemOf(filename) + u'.' + ext;
}

} // namespace quillora::library

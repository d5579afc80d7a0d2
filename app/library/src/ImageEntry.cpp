#include "quillora/library/ImageEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

ImageEntry entryFromStat(const QString& name, QString path, const struct stat& st) {
    ImageEntry entry;
    entry.id = name;
    entry.filename = name;
    entry.path = std::move(path);
    entry.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    entry.fileSize = static_cast<qint64>(st.st_size);
    entry.fileIdentity = static_cast<quint64>(st.st_ino);
    return entry;
}

} // namespace

std::optional<QList<ImageEntry>> listCaptureFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    QList<ImageEntry> entries;
    const QString prefix = folder + u'/';
    while (const dirent* item = ::readdir(dir)) {
        const char* raw = item->d_name;
        if (raw[0] == '.') continue; // hidden files, "." and ".."
        // The type from the listing spares the attribute read for folders; links and unknown
        // types are read like files (a link counts as what it points to).
        if (item->d_type == DT_DIR || item->d_type == DT_FIFO || item->d_type == DT_SOCK || item->d_type == DT_CHR ||
            item->d_type == DT_BLK)
            continue;
        const QString name = QFile::decodeName(raw);
        if (!isCaptureFileName(name)) continue;
        struct stat st{};
        if (::fstatat(fd, raw, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        entries.append(entryFromStat(name, prefix + name, st));
    }
    ::closedir(dir); // closes fd too
    return entries;
}

std::optional<ImageEntry> ImageEntry::fromFile(const QString& path) {
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return entryFromStat(QFileInfo(path).fileName(), path, st);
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

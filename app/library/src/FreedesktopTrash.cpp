/*
 * Moves files to the trash by rename and puts them back, keeping a .trashinfo record for each
 * item. trash() tries the home trash first and turns to a trash at the top of the file's own mount
 * only when the error is a different device. Both attempts go through trashInto, which reserves a
 * name by creating the record and then moves the file. restore reads the record in the home trash,
 * moves the item back and then deletes the record.
 */
#include "quillora/library/FreedesktopTrash.h"

#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::library {

namespace {

QByteArray bytes(const QString& path) { return QFile::encodeName(path); }

// lstat looks at the link itself, so a symbolic link whose target is gone still counts as present
// and can be trashed.
bool lexists(const QString& path) {
    struct stat st{};
    return ::lstat(bytes(path).constData(), &st) == 0;
}

// Candidate names in the trash: "name", then "stem (2).ext", "stem (3).ext", ...
QString candidateName(const QString& name, int n) {
    if (n == 1) return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    // The number goes before the last dot: a.tar.gz gives a.tar (2).gz. A leading dot starts no
    // extension, so .profile gives .profile (2).
    if (dot <= 0) return name + QStringLiteral(" (%1)").arg(n);
    return name.left(dot) + QStringLiteral(" (%1)").arg(n) + name.mid(dot);
}

bool ensureTrashFolders(const QString& trashFolder) {
    try {
        platform::createPrivateDirectory((trashFolder + QStringLiteral("/files")).toStdString());
        platform::createPrivateDirectory((trashFolder + QStringLiteral("/info")).toStdString());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The mount point holding `path`: the highest ancestor on the same device.
QString mountTopOf(const QString& path) {
    struct stat st{};
    if (::lstat(bytes(path).constData(), &st) != 0) return {};
    const dev_t device = st.st_dev;
    QString top = QFileInfo(path).absolutePath();
    // For /mnt/usb/a/b.png with a mount at /mnt/usb, top moves from /mnt/usb/a to /mnt/usb and
    // stops there, because /mnt is on another device. At / the parent equals top, which ends the
    // walk.
    for (;;) {
        const QString parent = QFileInfo(top).absolutePath();
        if (parent == top) return top;
        struct stat pst{};
        if (::stat(bytes(parent).constData(), &pst) != 0 || pst.st_dev != device) return top;
        top = parent;
    }
}

} // namespace

FreedesktopTrash::FreedesktopTrash(QString homeTrash) : homeTrash_(std::move(homeTrash)) {}

QString FreedesktopTrash::defaultHomeTrash() {
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QString::fromStdString(platform::homeFolder().string()) + QStringLiteral("/.local/share");
    return dataHome + QStringLiteral("/Trash");
}

QByteArray FreedesktopTrash::encodePath(const QString& absolutePath) {
    // Slashes stay readable while other special bytes are escaped, so /a/b c.png becomes
    // /a/b%20c.png and a newline in a name cannot break the one-line Path entry.
    return bytes(absolutePath).toPercentEncoding("/");
}

QString FreedesktopTrash::decodePath(const QByteArray& encoded) {
    return QFile::decodeName(QByteArray::fromPercentEncoding(encoded));
}

std::optional<FreedesktopTrash::Trashed> FreedesktopTrash::trashInto(const QString& trashFolder,
                                                                     const QString& absolutePath, int* err) const {
    if (!ensureTrashFolders(trashFolder)) {
        *err = EACCES;
        return std::nullopt;
    }
    const QString baseName = QFileInfo(absolutePath).fileName();
    const QByteArray info = "[Trash Info]\nPath=" + encodePath(absolutePath) + "\nDeletionDate=" +
                            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() +
                            "\n";
    for (int n = 1; n < 10000; ++n) {
        const QString name = candidateName(baseName, n);
        const QString infoPath = trashFolder + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo");
        // The info file reserves the name: created exclusively, so two movers never share it.
        const int fd = ::open(bytes(infoPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *err = errno;
            return std::nullopt;
        }
        // The record is flushed to disk before the file moves, so the original path is on record
        // by the time the file leaves it.
        const bool written = ::write(fd, info.constData(), static_cast<size_t>(info.size())) == info.size() &&
                             ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            *err = errno ? errno : EIO;
            ::unlink(bytes(infoPath).constData());
            return std::nullopt;
        }
        const QString target = trashFolder + QStringLiteral("/files/") + name;
        if (::renameat2(AT_FDCWD, bytes(absolutePath).constData(), AT_FDCWD, bytes(target).constData(),
                        RENAME_NOREPLACE) == 0)
            return Trashed{trashFolder, name};
        // Saved before unlink can overwrite it. EXDEV has to reach trash() unchanged, since it
        // selects the fallback to the mount's own trash.
        const int e = errno;
        ::unlink(bytes(infoPath).constData());
        if (e == EEXIST) continue; // a stray item without info holds the name
        *err = e;
        return std::nullopt;
    }
    *err = EEXIST;
    return std::nullopt;
}

std::optional<FreedesktopTrash::Trashed> FreedesktopTrash::trash(const QString& path, QString* error) const {
    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    if (!lexists(absolutePath)) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(ENOENT));
        return std::nullopt;
    }
    int err = 0;
    if (auto done = trashInto(homeTrash_, absolutePath, &err)) return done;
    if (err == EXDEV) {
        // Another file system: its own trash at the top of that mount, as the freedesktop rules ask.
        const QString top = mountTopOf(absolutePath);
        if (!top.isEmpty()) {
            const QString topTrash = top + QStringLiteral("/.Trash-") + QString::number(::getuid());
            struct stat st{};
            // The folder may be absent, in which case trashInto creates it, but an existing one
            // must be a real directory owned by this user. A symbolic link or another user's
            // folder is passed over, and EXDEV stays as the reported error.
            if (::lstat(bytes(topTrash).constData(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::getuid())) {
                if (auto done = trashInto(topTrash, absolutePath, &err)) return done;
            }
        }
    }
    if (error) *error = QString::fromLocal8Bit(std::strerror(err));
    return std::nullopt;
}

std::optional<QString> FreedesktopTrash::originalPath(const QString& name) const {
    QFile info(homeTrash_ + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo"));
    if (!info.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : info.readAll().split('\n')) {
        if (line.startsWith("Path=")) {
            const QString original = decodePath(line.mid(5));
            // restore passes this path to a rename, where a relative one would resolve against the
            // working directory, so it counts as missing information.
            if (!QDir::isAbsolutePath(original)) return std::nullopt;
            return original;
        }
    }
    return std::nullopt;
}

bool FreedesktopTrash::restore(const QString& name, QString* error) const {
    const auto original = originalPath(name);
    if (!original) {
        if (error) *error = QStringLiteral("No trash information for this item.");
        return false;
    }
    const QString source = homeTrash_ + QStringLiteral("/files/") + name;
    // RENAME_NOREPLACE makes the move fail if something now stands at the original path. The
    // record is deleted only after success, so a failed restore can be tried again.
    if (::renameat2(AT_FDCWD, bytes(source).constData(), AT_FDCWD, bytes(*original).constData(), RENAME_NOREPLACE) !=
        0) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::unlink(bytes(homeTrash_ + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo")).constData());
    return true;
}

} // namespace quillora::library

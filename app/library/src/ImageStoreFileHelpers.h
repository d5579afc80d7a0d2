#pragma once
// File and thread helpers shared by the store's own source files (the model, the clipboard copies,
// the selection's transfer and the file hand-outs). Not part of the library's interface.
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::library::storefiles {

inline QByteArray bytes(const QString& path) { return QFile::encodeName(path); }

inline bool existsFollowingLinks(const QString& path) {
    struct stat st{};
    return ::stat(bytes(path).constData(), &st) == 0;
}

inline bool lexists(const QString& path) {
    struct stat st{};
    return ::lstat(bytes(path).constData(), &st) == 0;
}

// Runs `work` on a worker thread and hands its value to `then` on the GUI thread while `guard` lives.
template <class Work, class Then>
void runInBackground(QObject* guard, Work work, Then then) {
    QPointer<QObject> target(guard);
    QThreadPool::globalInstance()->start([target, work = std::move(work), then = std::move(then)]() mutable {
        auto value = work();
        if (!target) return;
        QMetaObject::invokeMethod(
            target.data(),
            [target, then = std::move(then), value = std::move(value)]() mutable {
                if (target) then(std::move(value));
            },
            Qt::QueuedConnection);
    });
}

// Copies what remains of `in` into `out`; answers 0, or the POSIX error that stopped the copy.
inline int copyAllBytes(int in, int out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) return errno ? errno : EIO;
    }
}

// Copies `source` into a new file beside `finalPath` (created 0600 with O_EXCL); answers its path or
// sets `err`. The caller renames or links it into place.
inline std::optional<QString> copyToTemporarySibling(const QString& source, const QString& finalPath, int* err) {
    const QString folder = QFileInfo(finalPath).absolutePath();
    const int in = ::open(bytes(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *err = errno;
        return std::nullopt;
    }
    QString temporary;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        temporary = folder + QStringLiteral("/.quillora-") + QUuid::createUuid().toString(QUuid::Id128) +
                    QStringLiteral(".part");
        out = ::open(bytes(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        *err = errno;
        ::close(in);
        return std::nullopt;
    }
    bool ok = true;
    if (const int copyError = copyAllBytes(in, out)) {
        *err = copyError;
        ok = false;
    }
    if (ok && ::fsync(out) != 0) {
        *err = errno;
        ok = false;
    }
    ::close(in);
    // A copy handed to the user gets ordinary permissions (what a new file of theirs would get).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out, 0666 & ~mask);
    if (::close(out) != 0 && ok) {
        *err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(bytes(temporary).constData());
        return std::nullopt;
    }
    return temporary;
}

} // namespace quillora::library::storefiles

#pragma once
// Helpers for the library's tests: a private folder per test, small image files, and waiting on a
// condition while the event loop runs.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>

namespace quillora::library::testing {

// Runs the event loop until `condition` holds or `ms` pass; answers whether it holds.
inline bool waitUntil(const std::function<bool()>& condition, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    return true;
}

inline void writeImage(const QString& path, int width = 8, int height = 6, QColor color = Qt::red,
                       const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    image.save(path, format);
}

inline void writeText(const QString& path, const QByteArray& bytes = "x") {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

// Sets a file's modification time (seconds since 1970) without following links.
inline void setModified(const QString& path, double seconds) {
    timeval times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_usec = 0;
    times[1] = times[0];
    ::lutimes(QFile::encodeName(path).constData(), times);
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace quillora::library::testing

#include "quillora/platform/Clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>

namespace quillora::platform {

namespace {
// The app's writes, counted on the GUI thread, and the data of the last one.
long writes = 0;
const QMimeData* lastWritten = nullptr;
} // namespace

bool Clipboard::ownsClipboard() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return false;
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return false;
    // Platforms without selections of their own (offscreen) report ownership through the mime data.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) return cb->ownsClipboard();
    return cb->mimeData() != nullptr && !cb->mimeData()->formats().isEmpty();
}

bool Clipboard::writeMimeData(QMimeData* data) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || !QGuiApplication::clipboard()) {
        delete data;
        return false;
    }
    ++writes;
    lastWritten = data;
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    return ownsClipboard();
}

std::optional<long> Clipboard::currentWrite() {
    // The data Qt hands back is the app's own only while the app holds the clipboard; a copy
    // made by another client takes the ownership away, one made by the app brings new data.
    if (!ownsClipboard() || QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard) != lastWritten) return std::nullopt;
    return writes;
}

bool Clipboard::writeImage(const QImage& image, const QByteArray& png, std::optional<QString> file) {
    auto* data = new QMimeData;
    QByteArray bytes = png;
    if (bytes.isEmpty() && !image.isNull()) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    if (!bytes.isEmpty()) data->setData(QStringLiteral("image/png"), bytes);
    if (!image.isNull()) data->setImageData(image);
    if (file) data->setUrls({QUrl::fromLocalFile(*file)});
    return writeMimeData(data);
}

bool Clipboard::writeText(const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    return writeMimeData(data);
}

} // namespace quillora::platform

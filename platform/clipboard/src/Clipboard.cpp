#include "quillora/platform/Clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>

namespace quillora::platform {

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
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    return ownsClipboard();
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

#include "quillora/platform/Clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>

namespace quillora::platform {

namespace {
// The app's writes, counted on the GUI thread, and the data of the last one.
long writes = 0;
const QMimeData* lastWritten = nullptr;
const QString kPng = QStringLiteral("image/png");
const QString kQtImage = QStringLiteral("application/x-qt-image");

// An image offered by its PNG bytes alone. The picture for Qt clients and for the other image
// types is decoded from them when a paste asks for it, so the clipboard never holds the pixels: a
// screen grab's memory goes back to the grabber at once, and a day of captures keeps one encoded
// copy, not the last capture's full-size pixels beside it.
class EncodedImageData : public QMimeData {
public:
    explicit EncodedImageData(const QByteArray& png) { setData(kPng, png); }

    QStringList formats() const override {
        QStringList list = QMimeData::formats();
        if (!list.contains(kQtImage)) list.append(kQtImage);
        return list;
    }
    bool hasFormat(const QString& type) const override { return type == kQtImage || QMimeData::hasFormat(type); }

protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        if (type != kQtImage) return QMimeData::retrieveData(type, preferred);
        QByteArray bytes = data(kPng);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "png");
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (image.isNull()) return {};
        // A palette file (a capture of few colours) reads as indexed pixels; clients get true colour.
        if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
            image.format() == QImage::Format_MonoLSB)
            image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        return image;
    }
};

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
    QByteArray bytes = png;
    if (bytes.isEmpty() && !image.isNull()) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
    }
    QMimeData* data = nullptr;
    if (!bytes.isEmpty()) {
        data = new EncodedImageData(bytes);
    } else {
        data = new QMimeData;
        if (!image.isNull()) data->setImageData(image);
    }
    if (file) data->setUrls({QUrl::fromLocalFile(*file)});
    return writeMimeData(data);
}

bool Clipboard::writeText(const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    return writeMimeData(data);
}

} // namespace quillora::platform

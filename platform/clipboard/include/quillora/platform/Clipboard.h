#pragma once
// Writes to the general clipboard. Every write answers whether the app owns the clipboard
// afterwards, so a refused write is never reported as copied.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMimeData>
#include <QString>
#include <QUrl>
#include <optional>

namespace quillora::platform {

class Clipboard {
public:
    // Clears the clipboard and offers an image: "image/png" with the given bytes (encoded from
    // `image` when empty; they must show the same picture), the image for Qt clients and the
    // other image types, decoded from those bytes when a paste asks, and the file reference when
    // given ("text/uri-list"). Only the encoded bytes are held.
    static bool writeImage(const QImage& image, const QByteArray& png = {}, std::optional<QString> file = {});
    // Clears the clipboard and offers the given data; takes ownership.
    static bool writeMimeData(QMimeData* data);
    static bool writeText(const QString& text);
    // Whether this process holds the clipboard selection now.
    static bool ownsClipboard();
    // Which of the app's writes is on the clipboard now: the number of that write (every write
    // gets the next one) while the app still holds the clipboard, none once anything else was
    // copied since. Two readings are equal exactly when nothing was copied in between.
    static std::optional<long> currentWrite();
};

} // namespace quillora::platform

#pragma once
// The large picture of the previewed capture, with the copied pill after each copy. Pictures are
// decoded off the GUI thread at no more than 1600 pixels on the long side and kept in the shared
// six-picture preview cache, so going back to one of the last few captures shows it at once.
#include "quillora/library/ImageEntry.h"

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QMimeData;

namespace quillora::library {

class AnimatedValue;

class ImagePreviewPanel : public QWidget {
    Q_OBJECT
public:
    explicit ImagePreviewPanel(QWidget* parent = nullptr);

    void setEntry(const std::optional<ImageEntry>& entry);
    // copyGeneration changes start the copied feedback; isCopying shows "Preparing…" after 0.4 s;
    // copiedCount 0 ends the copied feedback.
    void setCopyState(int copyGeneration, bool isCopying, int copiedCount);
    bool hasPicture() const { return !picture_.isNull(); }
    // The selected file gives no picture: the panel says so instead of showing another one.
    bool isUnreadable() const { return unreadable_; }
    QImage picture() const { return picture_; }
    QString pillText() const;
    bool showsCopied() const { return showCopied_; }
    bool showsPreparing() const { return showPreparing_; }

    // "preview-" + the entry's cache key.
    static QString previewKey(const ImageEntry& entry);
    // Decodes a file at no more than `maxPixelSize` on its long side, orientation applied; the
    // header is read first and pictures over the pixel cap are refused.
    static QImage decodeForPreview(const QString& path, int maxPixelSize = previewMaxPixelSize);
    static constexpr int previewMaxPixelSize = 1600;
    static constexpr qint64 maximumPixels = qint64(1) << 28;
    static constexpr int preparingDelayMs = 400;
    static constexpr int copiedShortMs = 800;
    static constexpr int copiedLongMs = 1400;

    std::function<void()> onCopy;
    std::function<void()> onDoubleClick;
    std::function<void(const QPoint& globalPosition)> onMenu;
    // Files a drag from the band carries out (the capture's media file).
    std::function<QStringList()> dragURLs;
    // A drag's own data (a recording, rendered when it is dropped); none or null: copies of the files.
    std::function<QMimeData*()> dragData;

Q_SIGNALS:
    void pictureLoaded();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;

private:
    void loadPreview();

    std::optional<ImageEntry> entry_;
    QImage picture_;
    bool unreadable_ = false;
    std::optional<QString> loadedKey_;
    int copyGeneration_ = 0;
    bool isCopying_ = false;
    int shownCount_ = 1;
    bool showCopied_ = false;
    bool showPreparing_ = false;
    QTimer dismissCopied_;
    QTimer preparingWait_;
    QTimer singleClick_;
    AnimatedValue* pillOpacity_ = nullptr;
    std::optional<QPointF> pressAt_;
    bool pressWasDouble_ = false;
};

} // namespace quillora::library

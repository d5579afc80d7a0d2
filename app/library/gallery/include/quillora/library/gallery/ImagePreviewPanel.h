#pragma once
// The large picture of the previewed capture, with the copied pill after each copy.
#include "quillora/library/ImageEntry.h"

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

namespace quillora::library {

class ImagePreviewPanel : public QWidget {
    Q_OBJECT
public:
    explicit ImagePreviewPanel(QWidget* parent = nullptr);

    void setEntry(const std::optional<ImageEntry>& entry);
    // Shows the pill: "Preparing…" while copying, then "Copied" (or "Copied N images") for a moment.
    void setCopyState(int copyGeneration, bool isCopying, int copiedCount);
    bool hasPicture() const { return !picture_.isNull(); }
    QString pillText() const;

    // Decodes a file for a box of `target` pixels: the header is read first, pictures over the
    // pixel cap are refused, tall captures decode only their top rows.
    static QImage decodeForPreview(const QString& path, const QSize& target);
    static constexpr qint64 maximumPixels = qint64(1) << 28;

    std::function<void()> onCopy;
    std::function<void()> onDoubleClick;
    std::function<void(const QPoint& globalPosition)> onMenu;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;

private:
    std::optional<ImageEntry> entry_;
    QImage picture_;
    QString loadingKey_;
    int copyGeneration_ = 0;
    bool isCopying_ = false;
    int copiedCount_ = 1;
    bool showCopied_ = false;
    QTimer copiedTimer_;
};

} // namespace quillora::library

#include "quillora/library/gallery/ImageThumbnailView.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/library/gallery/CaptureGlyph.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>
#include <chrono>
#include <future>
#include <memory>

namespace quillora::library {

ImageThumbnailView::ImageThumbnailView(QWidget* parent) : QWidget(parent) {
    setFixedHeight(cardHeight);
    setMinimumWidth(10);
    setCursor(Qt::ArrowCursor);
}

void ImageThumbnailView::setEntry(const ImageEntry& entry) {
    const bool changed = !(entry == entry_);
    entry_ = entry;
    isRecording_ = entry.hasRecordingSidecar();
    setAccessibleName(isRecording_ ? QStringLiteral("recording") : entry.suggestedFileName());
    if (changed) {
        thumbnail_ = {};
        requestedKey_.clear();
        update();
    }
}

void ImageThumbnailView::setMarks(bool isSelected, std::optional<int> selectionNumber, bool isPinned, bool isCopied) {
    if (isSelected == isSelected_ && selectionNumber == selectionNumber_ && isPinned == isPinned_ && isCopied == isCopied_)
        return;
    isSelected_ = isSelected;
    selectionNumber_ = selectionNumber;
    isPinned_ = isPinned;
    isCopied_ = isCopied;
    update();
}

void ImageThumbnailView::requestThumbnail() {
    const QString key = entry_.cacheKey();
    if (key == requestedKey_) return;
    requestedKey_ = key;
    auto future = std::make_shared<std::future<std::optional<QImage>>>(
        capture::loadThumbnail(QFile::encodeName(entry_.path).toStdString()));
    if (future->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        if (auto image = future->get()) thumbnail_ = *image;
        return;
    }
    QPointer<ImageThumbnailView> self(this);
    QThreadPool::globalInstance()->start([self, future, key] {
        std::optional<QImage> image = future->get();
        QMetaObject::invokeMethod(
            qApp,
            [self, key, image] {
                if (!self || self->requestedKey_ != key || !image) return;
                self->thumbnail_ = *image;
                self->update();
                emit self->thumbnailLoaded();
            },
            Qt::QueuedConnection);
    });
}

void ImageThumbnailView::paintEvent(QPaintEvent*) {
    if (thumbnail_.isNull()) requestThumbnail();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath clip;
    clip.addRoundedRect(card, 8, 8);
    p.fillPath(clip, QColor(255, 255, 255, 18));
    if (!thumbnail_.isNull()) {
        p.save();
        p.setClipPath(clip);
        // Fill the card, keeping the top of the picture (the part people recognise).
        const QSizeF scaled = QSizeF(thumbnail_.size()).scaled(card.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(card.center().x() - scaled.width() / 2, card.top(), scaled.width(), scaled.height()),
                    thumbnail_);
        p.restore();
    }
    if (isRecording_) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 140));
        p.drawEllipse(card.center(), 12, 12);
        p.setBrush(Qt::white);
        const QPointF c = card.center();
        p.drawPolygon(QPolygonF({c + QPointF(-4, -6), c + QPointF(7, 0), c + QPointF(-4, 6)}));
    }
    if (isPinned_) GalleryIcon::draw(p, GalleryIcon::Kind::pin, QRectF(card.left() + 4, card.top() + 4, 14, 14), Qt::white);
    if (isSelected_) {
        p.setPen(QPen(QColor(64, 140, 255), 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(card.adjusted(1, 1, -1, -1), 7, 7);
    }
    if (selectionNumber_) {
        const QRectF badge(card.right() - 24, card.top() + 4, 20, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(64, 140, 255));
        p.drawEllipse(badge);
        p.setPen(Qt::white);
        QFont f = font();
        f.setPixelSize(11);
        f.setBold(true);
        p.setFont(f);
        p.drawText(badge, Qt::AlignCenter, QString::number(*selectionNumber_));
    }
    if (isCopied_) {
        const QRectF mark(card.left() + 4, card.bottom() - 20, 16, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(52, 199, 89));
        p.drawEllipse(mark);
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(mark.center() + QPointF(-4, 0), mark.center() + QPointF(-1, 3));
        p.drawLine(mark.center() + QPointF(-1, 3), mark.center() + QPointF(4, -3));
    }
}

void ImageThumbnailView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onClick) onClick(entry_, event->modifiers(), 1);
}

void ImageThumbnailView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onClick) onClick(entry_, event->modifiers(), 2);
}

void ImageThumbnailView::contextMenuEvent(QContextMenuEvent* event) {
    if (onMenu) onMenu(entry_, event->globalPos());
}

} // namespace quillora::library

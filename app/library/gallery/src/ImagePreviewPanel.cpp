#include "quillora/library/gallery/ImagePreviewPanel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

namespace quillora::library {

ImagePreviewPanel::ImagePreviewPanel(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(180);
    copiedTimer_.setSingleShot(true);
    copiedTimer_.setInterval(1500);
    connect(&copiedTimer_, &QTimer::timeout, this, [this] {
        showCopied_ = false;
        update();
    });
}

QImage ImagePreviewPanel::decodeForPreview(const QString& path, const QSize& target) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size(); // from the header, before any pixel memory is taken
    if (!full.isValid() || qint64(full.width()) * full.height() > maximumPixels) return {};
    QRect clip(QPoint(0, 0), full);
    const int longSide = std::max(full.width(), full.height());
    if (longSide >= 4000 && full.height() > full.width() && full.height() >= 4 * full.width())
        clip.setHeight(full.width() * 5 / 4); // a very tall capture: its top is what identifies it
    const QSize scaled = clip.size().scaled(target, Qt::KeepAspectRatio).boundedTo(clip.size());
    if (clip.size() != full) reader.setClipRect(clip);
    reader.setScaledSize(scaled.expandedTo(QSize(1, 1)));
    return reader.read();
}

void ImagePreviewPanel::setEntry(const std::optional<ImageEntry>& entry) {
    if (entry.has_value() == entry_.has_value() && (!entry || *entry == *entry_)) return;
    entry_ = entry;
    picture_ = {};
    update();
    if (!entry) return;
    const QString key = QStringLiteral("preview-") + entry->path + QString::number(entry->modified, 'g', 17);
    loadingKey_ = key;
    const QString path = entry->path;
    const QSize target = size().isEmpty() ? QSize(704, 400) : size() * devicePixelRatioF() * 2;
    QPointer<ImagePreviewPanel> self(this);
    QThreadPool::globalInstance()->start([self, path, target, key] {
        QImage image = decodeForPreview(path, target);
        QMetaObject::invokeMethod(
            qApp,
            [self, key, image] {
                if (!self || self->loadingKey_ != key) return;
                self->picture_ = image;
                self->update();
            },
            Qt::QueuedConnection);
    });
}

void ImagePreviewPanel::setCopyState(int copyGeneration, bool isCopying, int copiedCount) {
    if (copyGeneration != copyGeneration_) {
        showCopied_ = copyGeneration > copyGeneration_;
        copyGeneration_ = copyGeneration;
        if (showCopied_) copiedTimer_.start();
    }
    isCopying_ = isCopying;
    copiedCount_ = copiedCount;
    update();
}

QString ImagePreviewPanel::pillText() const {
    if (isCopying_) return QStringLiteral("Preparing…");
    if (!showCopied_) return {};
    if (copiedCount_ > 1) return QStringLiteral("Copied %1 images").arg(copiedCount_);
    return QStringLiteral("Copied");
}

void ImagePreviewPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = QRectF(rect()).adjusted(14, 8, -14, -4);
    QPainterPath clip;
    clip.addRoundedRect(box, 10, 10);
    p.fillPath(clip, QColor(0, 0, 0, 60));
    if (!picture_.isNull()) {
        const QSizeF fitted = QSizeF(picture_.size()).scaled(box.size(), Qt::KeepAspectRatio);
        p.save();
        p.setClipPath(clip);
        p.drawImage(QRectF(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2,
                           fitted.width(), fitted.height()),
                    picture_);
        p.restore();
    } else if (!entry_) {
        p.setPen(QColor(255, 255, 255, 120));
        p.drawText(box, Qt::AlignCenter, QStringLiteral("Select an image"));
    }
    const QString pill = pillText();
    if (!pill.isEmpty()) {
        QFont f = font();
        f.setPixelSize(12);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        const int w = QFontMetrics(f).horizontalAdvance(pill) + 24;
        const QRectF pillBox(box.center().x() - w / 2.0, box.bottom() - 34, w, 24);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 20, 22, 220));
        p.drawRoundedRect(pillBox, 12, 12);
        p.setPen(Qt::white);
        p.drawText(pillBox, Qt::AlignCenter, pill);
    }
}

void ImagePreviewPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onCopy) onCopy();
}

void ImagePreviewPanel::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick();
}

void ImagePreviewPanel::contextMenuEvent(QContextMenuEvent* event) {
    if (onMenu) onMenu(event->globalPos());
}

} // namespace quillora::library

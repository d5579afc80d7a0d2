#include "quillora/library/gallery/ImagePreviewPanel.h"

#include "quillora/editor/ImageCache.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/library/gallery/GalleryThumbnailInteraction.h"
#include "quillora/platform/ImageThumbnail.h"
#include "GalleryDecodeQueue.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFile>
#include <QImageReader>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::library {

ImagePreviewPanel::ImagePreviewPanel(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(180);
    pillOpacity_ = new AnimatedValue(0, this);
    pillOpacity_->onChange = [this] { update(); };
    dismissCopied_.setSingleShot(true);
    connect(&dismissCopied_, &QTimer::timeout, this, [this] {
        showCopied_ = false;
        if (!showPreparing_) pillOpacity_->moveTo(0, 120);
        update();
    });
    preparingWait_.setSingleShot(true);
    preparingWait_.setInterval(preparingDelayMs);
    connect(&preparingWait_, &QTimer::timeout, this, [this] {
        showPreparing_ = true;
        pillOpacity_->moveTo(1, 120);
        update();
    });
    // A single click copies only once it is clear that no second click follows.
    singleClick_.setSingleShot(true);
    connect(&singleClick_, &QTimer::timeout, this, [this] {
        if (entry_ && onCopy) onCopy();
    });
}

QString ImagePreviewPanel::previewKey(const ImageEntry& entry) { return QStringLiteral("preview-") + entry.cacheKey(); }

namespace {

// The file's bytes when it is a regular file (a pipe or a device put in a capture's place is
// never waited on), then the platform's reduced decode of them; none for anything else, which
// then goes the image reader's way.
std::optional<platform::RgbaImage> reducedDecode(const QString& path, int maxPixelSize) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat st{};
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (read) {
        bytes.resize(static_cast<size_t>(st.st_size));
        for (size_t done = 0; read && done < bytes.size();) {
            const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            read = n > 0;
            if (read) done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (!read) return std::nullopt;
    return platform::decodeImageThumbnail(bytes, maxPixelSize);
}

} // namespace

QImage ImagePreviewPanel::decodeForPreview(const QString& path, int maxPixelSize) {
    // PNG and JPEG are decoded straight at the preview's size: a tall capture's full pixels (a
    // 2560 x 14000 capture holds 143 MB of them) are never in memory for a preview.
    if (auto reduced = reducedDecode(path, std::max(1, maxPixelSize))) {
        auto* held = new platform::RgbaImage(std::move(*reduced));
        return QImage(held->pixels.data(), held->width, held->height, static_cast<qsizetype>(held->stride()),
                      QImage::Format_RGBA8888, [](void* p) { delete static_cast<platform::RgbaImage*>(p); }, held);
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize full = reader.size(); // from the header, before any pixel memory is taken
    if (!full.isValid() || qint64(full.width()) * full.height() > maximumPixels) return {};
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) full.transpose();
    const QSize scaled = full.scaled(QSize(maxPixelSize, maxPixelSize), Qt::KeepAspectRatio).boundedTo(full);
    QSize request = scaled.expandedTo(QSize(1, 1));
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) request.transpose();
    reader.setScaledSize(request);
    return reader.read();
}

void ImagePreviewPanel::setEntry(const std::optional<ImageEntry>& entry) {
    const bool same = entry.has_value() == entry_.has_value() && (!entry || (*entry == *entry_ && entry->path == entry_->path));
    entry_ = entry;
    if (!same) loadPreview();
}

void ImagePreviewPanel::loadPreview() {
    if (!entry_) {
        picture_ = {};
        unreadable_ = false;
        loadedKey_.reset();
        update();
        return;
    }
    const QString key = previewKey(*entry_);
    if (auto cached = editor::ImageCache::previews().object(key)) {
        picture_ = *cached;
        unreadable_ = false;
        loadedKey_ = key;
        update();
        return;
    }
    if (loadedKey_ == key) return;
    loadedKey_ = key; // the earlier picture stays on screen until this one is ready
    const QString path = entry_->path;
    QPointer<ImagePreviewPanel> self(this);
    gallerydecode::DecodeQueue::shared().start([self, path, key] {
        QImage image = decodeForPreview(path);
        if (!image.isNull()) editor::ImageCache::previews().setObject(key, image);
        QMetaObject::invokeMethod(
            qApp,
            [self, key, image] {
                if (!self || !self->entry_ || previewKey(*self->entry_) != key) return;
                // A selection whose file gives no picture never keeps the previous one on show:
                // the buttons act on the selection, so the panel shows what they act on.
                self->picture_ = image;
                self->unreadable_ = image.isNull();
                self->update();
                emit self->pictureLoaded();
            },
            Qt::QueuedConnection);
    });
}

void ImagePreviewPanel::setCopyState(int copyGeneration, bool isCopying, int copiedCount) {
    if (copyGeneration != copyGeneration_) {
        copyGeneration_ = copyGeneration;
        shownCount_ = copiedCount > 1 ? copiedCount : 1;
        showCopied_ = true;
        pillOpacity_->moveTo(1, 120);
        dismissCopied_.start(shownCount_ == 1 ? copiedShortMs : copiedLongMs);
    } else if (copiedCount == 0 && showCopied_) {
        dismissCopied_.stop();
        showCopied_ = false;
        if (!showPreparing_) pillOpacity_->moveTo(0, 120);
    }
    if (isCopying != isCopying_) {
        isCopying_ = isCopying;
        if (isCopying) {
            preparingWait_.start();
        } else {
            preparingWait_.stop();
            showPreparing_ = false; // at once, without a fade
            if (!showCopied_) pillOpacity_->jumpTo(0);
        }
    }
    update();
}

QString ImagePreviewPanel::pillText() const {
    if (showCopied_) return shownCount_ > 1 ? QStringLiteral("Copied %1 images").arg(shownCount_) : QStringLiteral("Copied");
    if (showPreparing_) return QStringLiteral("Preparing…");
    return {};
}

void ImagePreviewPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = QRectF(rect()).adjusted(14, 0, -14, 0);
    QPainterPath clip;
    clip.addRoundedRect(box, 8, 8);
    if (!picture_.isNull()) {
        const QRectF inner = box.adjusted(6, 6, -6, -6);
        const QSizeF fitted = QSizeF(picture_.size()).scaled(inner.size(), Qt::KeepAspectRatio);
        p.save();
        p.setClipPath(clip);
        p.drawImage(QRectF(inner.center().x() - fitted.width() / 2, inner.center().y() - fitted.height() / 2,
                           fitted.width(), fitted.height()),
                    picture_);
        p.restore();
    } else if (!entry_) {
        p.setPen(QColor(255, 255, 255, 110));
        QFont f = font();
        f.setPixelSize(11);
        p.setFont(f);
        p.drawText(box, Qt::AlignCenter, QStringLiteral("Select an image"));
    } else if (unreadable_) {
        p.setPen(QColor(255, 255, 255, 220));
        QFont f = font();
        f.setPixelSize(11);
        p.setFont(f);
        p.drawText(box, Qt::AlignCenter, QStringLiteral("The image could not be opened."));
    }
    const QString pill = pillText();
    if (!pill.isEmpty() && pillOpacity_->value() > 0) {
        QFont f = font();
        f.setPixelSize(11);
        f.setWeight(QFont::Medium);
        p.setFont(f);
        const double w = QFontMetricsF(f).horizontalAdvance(pill) + 24 + (showCopied_ ? 14 : 0);
        const QRectF pillBox(box.center().x() - w / 2.0, box.top() + 10, w, 26);
        p.setOpacity(pillOpacity_->value());
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 170));
        p.drawRoundedRect(pillBox, 13, 13);
        QRectF text = pillBox.adjusted(12, 0, -12, 0);
        if (showCopied_) {
            p.setPen(QPen(QColor::fromRgbF(0.19f, 0.82f, 0.35f), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QPointF c(text.left() + 4, text.center().y());
            p.drawPolyline(QPolygonF({c + QPointF(-3.5, 0), c + QPointF(-1, 2.5), c + QPointF(4, -3)}));
            text.setLeft(text.left() + 14);
        }
        p.setPen(Qt::white);
        p.drawText(text, Qt::AlignCenter, pill);
    }
}

void ImagePreviewPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressAt_ = event->position();
    pressWasDouble_ = false;
}

void ImagePreviewPanel::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    singleClick_.stop();
    pressAt_.reset();
    pressWasDouble_ = true;
    if (entry_ && onDoubleClick) onDoubleClick();
}

void ImagePreviewPanel::mouseMoveEvent(QMouseEvent* event) {
    if (!pressAt_ || QLineF(*pressAt_, event->position()).length() < GalleryThumbnailEventView::dragThreshold) return;
    pressAt_.reset();
    if (!entry_ || !dragURLs) return; // without an entry a drag carries nothing
    const QStringList files = dragURLs();
    if (QMimeData* own = dragData ? dragData() : nullptr) {
        auto* drag = new QDrag(this);
        drag->setMimeData(own);
        drag->setPixmap(GalleryThumbnailEventView::makeDragImage(files));
        drag->exec(Qt::CopyAction, Qt::CopyAction);
        return;
    }
    const QStringList copies = GalleryThumbnailEventView::makeDragCopies(files);
    if (copies.isEmpty()) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(GalleryThumbnailEventView::makeDragData(copies));
    drag->setPixmap(GalleryThumbnailEventView::makeDragImage(files));
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void ImagePreviewPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (pressAt_ && !pressWasDouble_ && entry_) singleClick_.start(QApplication::doubleClickInterval());
    pressAt_.reset();
}

void ImagePreviewPanel::contextMenuEvent(QContextMenuEvent* event) {
    if (entry_ && onMenu) onMenu(event->globalPos());
}

} // namespace quillora::library

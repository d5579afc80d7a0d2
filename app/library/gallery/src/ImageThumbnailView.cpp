#include "quillora/library/gallery/ImageThumbnailView.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/library/NotificationCentre.h"
#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/library/gallery/GalleryThumbnailInteraction.h"
#include "GalleryDecodeQueue.h"
#include "GalleryThumbnailDecode.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>
#include <cmath>
#include <limits>

namespace quillora::library {

namespace {

const QColor selectionAccent = QColor::fromRgbF(0.15f, 0.40f, 0.88f);
const QColor placeholderFill = QColor::fromRgbF(0.05f, 0.05f, 0.06f);
constexpr double cornerRadius = 6;
// The panel is dark, so resting thumbnails dim to the dark appearance's 0.6.
constexpr double restingOpacity = 0.6;

} // namespace

ImageThumbnailView::ImageThumbnailView(QWidget* parent) : QWidget(parent) {
    setFixedHeight(cardHeight);
    setMinimumWidth(10);
    setCursor(Qt::ArrowCursor);
    opacity_ = new AnimatedValue(restingOpacity, this);
    opacity_->onChange = [this] { update(); };
    connect(&NotificationCentre::defaultCentre(), &NotificationCentre::posted, this,
            &ImageThumbnailView::handleManifestUpdate);
}

GalleryThumbnailEventView* ImageThumbnailView::interaction() {
    if (!interaction_) {
        // A page holds hundreds of cards; the pointer layer is made only for those that get painted.
        interaction_ = new GalleryThumbnailEventView(this);
        interaction_->setGeometry(rect());
        interaction_->onHover = [this](bool hovered) { setHovered(hovered); };
        interaction_->onFailure = [this] {
            if (onDragFailure) onDragFailure();
        };
        interaction_->dragURLs = [this] { return dragImageURLs ? dragImageURLs() : QStringList{entry_.mediaURL()}; };
        interaction_->dragData = [this]() -> QMimeData* { return dragData ? dragData() : nullptr; };
        configureInteraction();
        interaction_->show();
    }
    return interaction_;
}

void ImageThumbnailView::configureInteraction() {
    if (!interaction_) return;
    interaction_->configure(isRecording_ ? entry_.suggestedFileName() : entry_.filename, isSelected_);
    interaction_->setPressable(!(isRecording_ && selectionMode_));
    if (isRecording_) {
        interaction_->onClick = nullptr;
        interaction_->onPress = [this](Qt::KeyboardModifiers modifiers, int count) {
            if (onClick) onClick(entry_, modifiers, count);
        };
    } else {
        interaction_->onPress = nullptr;
        interaction_->onClick = [this](Qt::KeyboardModifiers modifiers, int count) {
            if (onClick) onClick(entry_, modifiers, count);
        };
    }
}

void ImageThumbnailView::setEntry(const ImageEntry& entry) {
    const bool changed = !(entry == entry_) || entry.path != entry_.path;
    const bool sameCapture = entry.id == entry_.id;
    entry_ = entry;
    if (!changed) return;
    isRecording_ = entry.hasRecordingSidecar();
    configureInteraction();
    // The old picture stays until the new one arrives; a different capture starts afresh.
    if (!sameCapture) {
        thumbnail_ = {};
        recordingDuration_.reset();
    }
    requestedKey_.clear();
    durationRequested_ = false;
    update();
}

void ImageThumbnailView::setMarks(bool isSelected, std::optional<int> selectionNumber, bool isPinned, bool isCopied) {
    if (isSelected == isSelected_ && selectionNumber == selectionNumber_ && isPinned == isPinned_ && isCopied == isCopied_)
        return;
    isSelected_ = isSelected;
    selectionNumber_ = selectionNumber;
    isPinned_ = isPinned;
    isCopied_ = isCopied;
    if (interaction_) interaction_->configure(interaction_->accessibleName(), isSelected_);
    refreshOpacity();
    update();
}

void ImageThumbnailView::setSelectionMode(bool selectionMode) {
    if (selectionMode == selectionMode_) return;
    selectionMode_ = selectionMode;
    // A recording is never selected: while the gallery selects, its card takes no press.
    if (interaction_) interaction_->setPressable(!(isRecording_ && selectionMode_));
    update();
}

void ImageThumbnailView::setHovered(bool hovered) {
    if (hovered == isHovered_) return;
    isHovered_ = hovered;
    refreshOpacity();
}

void ImageThumbnailView::refreshOpacity() {
    opacity_->moveTo(isSelected_ || isHovered_ ? 1.0 : restingOpacity, 150, QEasingCurve::OutQuad);
}

double ImageThumbnailView::thumbnailOpacity() const { return opacity_->value(); }

void ImageThumbnailView::resizeEvent(QResizeEvent*) {
    if (interaction_) interaction_->setGeometry(rect());
}

void ImageThumbnailView::releaseThumbnail() {
    thumbnail_ = QImage();
    requestedKey_.clear();
}

void ImageThumbnailView::requestThumbnail() {
    const QString key = entry_.cacheKey();
    if (key == requestedKey_) return;
    requestedKey_ = key;
    unreadable_ = false;
    // The entry's key is the loader's key, so a cached picture needs no file-system call here.
    if (auto cached = editor::ImageCache::thumbnails().object(key)) {
        thumbnail_ = *cached;
        return;
    }
    QPointer<ImageThumbnailView> self(this);
    const QString path = entry_.path;
    gallerydecode::DecodeQueue::shared().start([self, path, key] {
        // An older card the cache keeps packed decodes quicker than the file.
        std::optional<QImage> image = editor::ImageCache::thumbnails().unpack(key);
        if (!image) image = gallerydecode::loadCardThumbnail(path);
        QMetaObject::invokeMethod(
            qApp,
            [self, key, image] {
                if (!self || self->requestedKey_ != key) return;
                if (image) self->thumbnail_ = *image;
                // A file that gives no picture is shown as one, never as an empty tile.
                self->unreadable_ = !image;
                if (!image) self->thumbnail_ = QImage();
                self->update();
                emit self->thumbnailLoaded();
            },
            Qt::QueuedConnection);
    });
}

// ---------------------------------------------------------------- recording length

QString ImageThumbnailView::formatDuration(double seconds) {
    // Lengths that are not finite or do not fit count as zero (only a broken descriptor gives them).
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) seconds = 0;
    const long long r = std::llround(seconds);
    const long long t = std::max(0LL, r);
    const long long h = t / 3600;
    const long long m = (t - 3600 * h) / 60;
    const long long s = t % 60;
    if (r < 3600) return QString::asprintf("%lld:%02lld", m, s);
    return QString::asprintf("%lld:%02lld:%02lld", h, m, s);
}

std::optional<double> ImageThumbnailView::readRecordingDuration(const QString& descriptorPath) {
    QFile file(descriptorPath);
    // A descriptor is a few hundred bytes; a huge file is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 16 * 1024 * 1024) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject top = document.object();
    if (!top.value(QStringLiteral("duration")).isDouble()) return std::nullopt;
    const double d = top.value(QStringLiteral("duration")).toDouble();
    const QJsonValue trim = top.value(QStringLiteral("trim"));
    if (trim.isObject()) {
        const QJsonValue start = trim.toObject().value(QStringLiteral("startOffset"));
        const QJsonValue end = trim.toObject().value(QStringLiteral("endOffset"));
        if (start.isDouble() && end.isDouble()) {
            const double shown = d - start.toDouble() - end.toDouble();
            return shown >= 0 ? shown : 0.0; // a NaN fails the test too
        }
    }
    return d;
}

QHash<QString, double>& ImageThumbnailView::recordingDurationCache() {
    static QHash<QString, double> cache;
    return cache;
}

QString ImageThumbnailView::lengthText() const {
    return recordingDuration_ ? formatDuration(*recordingDuration_) : QString();
}

void ImageThumbnailView::loadRecordingDuration() {
    if (!isRecording_) return;
    const QString stem = stemOf(entry_.filename);
    if (auto it = recordingDurationCache().constFind(stem); it != recordingDurationCache().constEnd()) {
        recordingDuration_ = it.value();
        update();
        return;
    }
    const QString descriptor = QFileInfo(entry_.path).path() + u'/' + stem + QStringLiteral(".recording.json");
    QPointer<ImageThumbnailView> self(this);
    QThreadPool::globalInstance()->start([self, stem, descriptor] {
        const std::optional<double> length = readRecordingDuration(descriptor);
        QMetaObject::invokeMethod(
            qApp,
            [self, stem, length] {
                if (!length) return;
                // A started read still lands in the cache, even when its card has gone.
                recordingDurationCache().insert(stem, *length);
                if (!self || stemOf(self->entry_.filename) != stem) return;
                self->recordingDuration_ = *length;
                self->update();
                emit self->recordingDurationLoaded();
            },
            Qt::QueuedConnection);
    });
}

void ImageThumbnailView::handleManifestUpdate(const QString& name, const QVariantMap& userInfo) {
    if (name != QLatin1String(recordingManifestUpdatedNotification)) return;
    const QVariant stem = userInfo.value(QStringLiteral("stem"));
    if (stem.typeId() != QMetaType::QString || stem.toString() != stemOf(entry_.filename)) return;
    recordingDurationCache().remove(stem.toString());
    loadRecordingDuration();
}

// ---------------------------------------------------------------- drawing

void ImageThumbnailView::paintEvent(QPaintEvent*) {
    if (!interaction_) QMetaObject::invokeMethod(this, [this] { interaction(); }, Qt::QueuedConnection);
    requestThumbnail();
    if (!durationRequested_ && isRecording_) {
        durationRequested_ = true;
        loadRecordingDuration();
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF card = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(card, cornerRadius, cornerRadius);

    // Layers 1 to 5 dim together for a recording in selection mode.
    p.save();
    if (isRecording_ && selectionMode_) p.setOpacity(0.45);
    p.setClipPath(shape);
    p.fillRect(card, placeholderFill);
    if (!thumbnail_.isNull()) {
        const QSizeF scaled = QSizeF(thumbnail_.size()).scaled(card.size(), Qt::KeepAspectRatioByExpanding);
        p.save();
        p.setOpacity(p.opacity() * opacity_->value());
        p.drawImage(QRectF(card.center().x() - scaled.width() / 2, card.center().y() - scaled.height() / 2,
                           scaled.width(), scaled.height()),
                    thumbnail_);
        p.restore();
    }
    if (unreadable_) {
        QFont f = font();
        f.setPixelSize(11);
        p.setFont(f);
        p.setPen(QColor(255, 255, 255, 220));
        p.drawText(card.adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap, QStringLiteral("Unreadable"));
    }
    p.setClipping(false);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 26), 0.5));
    p.drawRoundedRect(card.adjusted(0.25, 0.25, -0.25, -0.25), cornerRadius, cornerRadius);
    if (isSelected_) {
        p.setPen(QPen(selectionAccent, 2));
        p.drawRoundedRect(card.adjusted(1, 1, -1, -1), cornerRadius - 1, cornerRadius - 1);
    }
    if (isRecording_ && recordingDuration_) {
        QFont f = font();
        f.setPixelSize(11);
        f.setWeight(QFont::Medium);
        f.setStyleHint(QFont::Monospace);
        f.setFamily(QStringLiteral("monospace"));
        p.setFont(f);
        const QString text = lengthText();
        const QSizeF textSize(QFontMetricsF(f).horizontalAdvance(text), QFontMetricsF(f).height());
        const QRectF badge(card.left() + 2, card.top() + 2, textSize.width() + 10, textSize.height() + 4);
        QPainterPath b;
        b.moveTo(badge.bottomLeft());
        b.lineTo(badge.left(), badge.top() + 4);
        b.quadTo(badge.topLeft(), QPointF(badge.left() + 4, badge.top()));
        b.lineTo(badge.topRight());
        b.lineTo(badge.bottomRight());
        b.closeSubpath();
        p.fillPath(b, QColor(0, 0, 0, 153));
        p.setPen(Qt::white);
        p.drawText(badge, Qt::AlignCenter, text);
    }
    if (selectionMode_ && !isRecording_) {
        const QRectF badge(card.right() - 5 - 22, card.bottom() - 5 - 22, 22, 22);
        p.setPen(Qt::NoPen);
        if (selectionNumber_) {
            p.setBrush(selectionAccent);
            p.drawEllipse(badge);
            QFont f = font();
            f.setPixelSize(11);
            f.setWeight(QFont::DemiBold);
            p.setFont(f);
            p.setPen(Qt::white);
            p.drawText(badge, Qt::AlignCenter, QString::number(*selectionNumber_));
        } else {
            p.setBrush(QColor(0, 0, 0, 89));
            p.drawEllipse(badge);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(QColor(255, 255, 255, 217), 1.5));
            p.drawEllipse(badge.adjusted(0.75, 0.75, -0.75, -0.75));
        }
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
    p.restore();
    if (isPinned_) {
        const QRectF badge(card.right() - 4 - 20, card.top() + 4, 20, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 153));
        p.drawEllipse(badge);
        GalleryIcon::draw(p, GalleryIcon::Kind::pin, badge.adjusted(5, 5, -5, -5), Qt::white);
    }
}

void ImageThumbnailView::contextMenuEvent(QContextMenuEvent* event) {
    if (onMenu) onMenu(entry_, event->globalPos());
}

} // namespace quillora::library

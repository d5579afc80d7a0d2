#include "quillora/editor/ViewerDisplay.h"

#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/scrolling/LongCapturePolicy.h"

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace quillora::editor {

QSize longCaptureDisplaySize(QSize pixels) {
    if (pixels.width() < 1 || pixels.height() < 1) return pixels;
    const double length = scrolling::LongCapturePolicy::displayLength(pixels.width(), pixels.height());
    const double longer = std::max(pixels.width(), pixels.height());
    if (!(length > 0) || longer <= length) return pixels;
    const double f = length / longer;
    return QSize(std::max(1, int(std::lround(pixels.width() * f))), std::max(1, int(std::lround(pixels.height() * f))));
}

QImage longCaptureDisplayImage(const QImage& image) {
    const QSize size = longCaptureDisplaySize(image.size());
    if (size == image.size()) return image;
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void showCaptureOnCanvas(canvas::AnnotationCanvasWidget& canvas, const QImage& image, const QImage& display) {
    showCaptureOnCanvas(canvas, image.size(), display);
}

void showCaptureOnCanvas(canvas::AnnotationCanvasWidget& canvas, QSize pixels, const QImage& display) {
    // The canvas's points stay the original's pixels: documents, crops and the full-size render
    // do not depend on the size the capture is shown at.
    canvas.showImage(std::make_shared<platform::RgbaImage>(toRgbaImage(display)),
                     Size{double(pixels.width()), double(pixels.height())});
}

namespace {
// A QImage that owns the decoded pixels instead of copying them (a tall capture's pixels are
// large enough that a second copy matters).
QImage adopt(platform::RgbaImage&& decoded) {
    auto* held = new platform::RgbaImage(std::move(decoded));
    return QImage(held->pixels.data(), held->width, held->height, static_cast<qsizetype>(held->stride()),
                  QImage::Format_RGBA8888, [](void* p) { delete static_cast<platform::RgbaImage*>(p); }, held);
}
} // namespace

std::optional<DecodedCapture> decodeCaptureForDisplay(const std::vector<std::uint8_t>& bytes) {
    if (auto info = platform::readImageInfo(bytes.data(), bytes.size())) {
        const QSize pixels(info->uprightWidth(), info->uprightHeight());
        const QSize size = longCaptureDisplaySize(pixels);
        auto decoded = platform::decodeImageThumbnail(bytes.data(), bytes.size(), std::max(size.width(), size.height()));
        if (!decoded) return std::nullopt;
        DecodedCapture out{adopt(std::move(*decoded)), pixels, {}};
        if (out.display.size() == pixels) out.full = out.display;
        return out;
    }
    QImage image = QImage::fromData(bytes.data(), int(bytes.size()));
    if (image.isNull()) return std::nullopt;
    return DecodedCapture{longCaptureDisplayImage(image), image.size(), image};
}

QImage decodeFullCapture(const std::vector<std::uint8_t>& bytes) {
    if (auto info = platform::readImageInfo(bytes.data(), bytes.size())) {
        auto decoded = platform::decodeImageThumbnail(bytes.data(), bytes.size(),
                                                      std::max(info->uprightWidth(), info->uprightHeight()));
        return decoded ? adopt(std::move(*decoded)) : QImage();
    }
    return QImage::fromData(bytes.data(), int(bytes.size()));
}

namespace {
std::function<void(QPainter&, const QRectF&)>& markPainter() {
    static std::function<void(QPainter&, const QRectF&)> paint;
    return paint;
}
} // namespace

void BrandTitle::setMarkPainter(std::function<void(QPainter&, const QRectF& box)> paint) { markPainter() = std::move(paint); }

BrandTitle::BrandTitle(QWidget* parent) : QWidget(parent) {
    setObjectName("brandTitle");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 0, 0);
    layout->setSpacing(6);
    QPixmap mark;
    if (markPainter()) {
        const qreal ratio = std::max<qreal>(1, devicePixelRatioF());
        mark = QPixmap(QSize(22, 22) * ratio);
        mark.setDevicePixelRatio(ratio);
        mark.fill(Qt::transparent);
        QPainter p(&mark);
        p.setRenderHint(QPainter::Antialiasing);
        markPainter()(p, QRectF(0, 0, 22, 22));
    } else if (const QIcon icon = QApplication::windowIcon(); !icon.isNull()) {
        mark = icon.pixmap(22, 22);
    }
    if (!mark.isNull()) {
        auto* logo = new QLabel(this);
        logo->setObjectName("brandLogo");
        logo->setPixmap(mark);
        logo->setFixedSize(22, 22);
        logo->setScaledContents(true);
        layout->addWidget(logo, 0, Qt::AlignVCenter);
    }
    label_ = new QLabel("Quillora", this);
    label_->setObjectName("brandTitleLabel");
    QFont font = label_->font();
    font.setPointSizeF(13);
    font.setWeight(QFont::DemiBold);
    label_->setFont(font);
    layout->addWidget(label_, 0, Qt::AlignVCenter);
}

void BrandTitle::updateVisibility(int windowWidth, bool iPadConnected) {
    label_->setVisible(windowWidth >= (iPadConnected ? 880 : 800));
}

void zoomCanvasAbout(canvas::AnnotationCanvasWidget& canvas, double magnification, Point centre) {
    const QSize v = canvas.viewport()->size();
    canvas.setMagnification(magnification);
    const double m = canvas.magnification();
    canvas.horizontalScrollBar()->setValue(int(std::lround(centre.x * m - v.width() / 2.0)));
    canvas.verticalScrollBar()->setValue(int(std::lround(centre.y * m - v.height() / 2.0)));
}

ZoomAnimator::ZoomAnimator(std::function<bool()> reduceMotion) : reduceMotion_(std::move(reduceMotion)) {}

ZoomAnimator::~ZoomAnimator() { stop(); }

void ZoomAnimator::stop() {
    if (!animation_) return;
    QVariantAnimation* a = animation_;
    animation_ = nullptr;
    a->disconnect();
    a->stop();
    a->deleteLater();
}

void ZoomAnimator::zoom(canvas::AnnotationCanvasWidget* canvas, double magnification, std::function<void()> done) {
    stop();
    if (!canvas) return;
    // A zoom the user chose ends the short limits a wheel notch set.
    canvas->endWheelLimitForZoom();
    const QSize v = canvas->viewport()->size();
    const Point centre = canvas->toCanvas(QPointF(v.width() / 2.0, v.height() / 2.0));
    const double from = canvas->magnification();
    if ((reduceMotion_ && reduceMotion_()) || std::abs(from - magnification) < 1e-9) {
        zoomCanvasAbout(*canvas, magnification, centre);
        if (done) done();
        return;
    }
    auto* a = new QVariantAnimation(canvas); // goes with the canvas when the content changes
    a->setDuration(durationMs);
    a->setEasingCurve(canvas::AnnotationCanvasWidget::zoomEasingCurve());
    a->setStartValue(from);
    a->setEndValue(magnification);
    QPointer<canvas::AnnotationCanvasWidget> target = canvas;
    QObject::connect(a, &QVariantAnimation::valueChanged, a, [target, centre](const QVariant& value) {
        if (target) zoomCanvasAbout(*target, value.toDouble(), centre);
    });
    QObject::connect(a, &QVariantAnimation::finished, a, [this, a, target, magnification, centre, done] {
        if (animation_ == a) animation_ = nullptr;
        a->deleteLater();
        if (!target) return;
        zoomCanvasAbout(*target, magnification, centre);
        if (done) done();
    });
    animation_ = a;
    a->start();
}

std::vector<AnnotationList> copiedSnapshots(const std::vector<AnnotationList>& snapshots) {
    std::vector<AnnotationList> out;
    out.reserve(snapshots.size());
    for (const auto& snapshot : snapshots) {
        AnnotationList list;
        list.reserve(snapshot.size());
        for (const auto& a : snapshot)
            if (a) list.push_back(a->copy());
        out.push_back(std::move(list));
    }
    return out;
}

QRect defaultViewerFrame(const QRect& v) {
    const double w = std::min(0.75 * v.height() * 16 / 9, 0.75 * v.width());
    const double h = w * 9 / 16;
    const int rw = int(std::lround(w)), rh = int(std::lround(h));
    // Centred on the area's exact middle (QRect::center() rounds it down a pixel on even sides).
    return QRect(int(std::lround(v.x() + (v.width() - rw) / 2.0)), int(std::lround(v.y() + (v.height() - rh) / 2.0)),
                 rw, rh);
}

} // namespace quillora::editor

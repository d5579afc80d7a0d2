#include "quillora/recording/WindowAnnotationCompositor.h"

#include "quillora/platform/Logger.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace quillora::recording {

namespace {
const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.recording", "compositor");
    return log;
}
} // namespace

std::optional<StrokeMapping> StrokeMapping::make(int width, int height, const QRectF& f, double hs) {
    return make(width, height, f, OverlayPlacement{QPointF(0, 0), hs, 1});
}

std::optional<StrokeMapping> StrokeMapping::make(int width, int height, const QRectF& f, const OverlayPlacement& overlay) {
    if (!(f.width() > 0) || !(f.height() > 0) || width <= 0 || height <= 0) return std::nullopt;
    StrokeMapping m;
    m.width = width;
    m.height = height;
    m.windowFrame = f;
    m.mainScreenHeight = overlay.height;
    m.overlayOrigin = overlay.origin;
    m.pointScale = overlay.pointScale > 0 ? overlay.pointScale : 1;
    m.scale = std::min(width / f.width(), height / f.height());
    m.offsetX = (width - f.width() * m.scale) / 2;
    m.offsetY = height - f.height() * m.scale;
    m.windowBottom = overlay.origin.y() + overlay.height - (f.y() + f.height());
    return m;
}

QPointF StrokeMapping::toDisplay(QPointF p) const {
    return {overlayOrigin.x() + p.x() * pointScale, overlayOrigin.y() + mainScreenHeight - p.y() * pointScale};
}

QPointF StrokeMapping::toOutput(QPointF p) const {
    // Through the desktop: the point's place there, then its place in the window's frame (y up).
    const QPointF d = toDisplay(p);
    return {offsetX + scale * (d.x() - windowFrame.x()), offsetY + scale * (windowFrame.y() + windowFrame.height() - d.y())};
}

QPointF StrokeMapping::toImage(QPointF p) const {
    const QPointF o = toOutput(p);
    return {o.x(), height - o.y()};
}

double WindowAnnotationCompositor::referenceDateNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - 978307200.0;
}

struct WindowAnnotationCompositor::Pool {
    std::mutex mutex;
    size_t bytes = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> free;
};

std::optional<FrameBuffer> WindowAnnotationCompositor::poolBuffer(int width, int height) {
    if (!pool_ || width != poolWidth_ || height != poolHeight_) {
        auto pool = std::make_shared<Pool>();
        pool->bytes = static_cast<size_t>(width) * height * 4;
        pool_ = pool;
        poolWidth_ = width;
        poolHeight_ = height;
        ++poolGeneration_;
    }
    std::unique_ptr<std::uint8_t[]> memory;
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->free.empty()) {
            memory = std::move(pool_->free.back());
            pool_->free.pop_back();
        }
    }
    if (!memory) {
        memory.reset(new (std::nothrow) std::uint8_t[pool_->bytes]);
        if (!memory) return std::nullopt;
    }
    std::uint8_t* raw = memory.release();
    std::weak_ptr<Pool> weak = pool_;
    std::shared_ptr<const void> owner(raw, [weak](const void* p) {
        std::unique_ptr<std::uint8_t[]> back(static_cast<std::uint8_t*>(const_cast<void*>(p)));
        if (auto pool = weak.lock()) {
            std::lock_guard lock(pool->mutex);
            if (pool->free.size() < 8) pool->free.push_back(std::move(back));
        }
    });
    return FrameBuffer{owner, raw, width, height, static_cast<size_t>(width) * 4};
}

QRectF WindowAnnotationCompositor::mapRect(const StrokeMapping& m, const QRectF& r) {
    // The window lies flush with the top of the frame, so global y maps straight onto image rows.
    return QRectF(m.offsetX + m.scale * (r.x() - m.windowFrame.x()), m.scale * (r.y() - m.windowFrame.y()),
                  r.width() * m.scale, r.height() * m.scale);
}

FrameBuffer WindowAnnotationCompositor::composite(const FrameBuffer& frame, bool hasStrokes, const StrokePainter& painter,
                                                  const QRectF& windowFrame, const OverlayPlacement& overlay) {
    return composite(frame, hasStrokes, painter, windowFrame, overlay, {});
}

FrameBuffer WindowAnnotationCompositor::composite(const FrameBuffer& frame, bool hasStrokes, const StrokePainter& painter,
                                                  const QRectF& windowFrame, const OverlayPlacement& overlay,
                                                  const std::vector<QRectF>& blackOut) {
    const bool strokes = hasStrokes && painter;
    if ((!strokes && blackOut.empty()) || !(windowFrame.width() > 0) || !(windowFrame.height() > 0)) return frame;
    const int w = frame.width, h = frame.height;
    auto mapping = StrokeMapping::make(w, h, windowFrame, overlay);
    if (!mapping || !frame.data) return frame;
    auto out = poolBuffer(w, h);
    if (!out) {
        logger().error("Compositor pool allocation failed");
        return frame;
    }
    auto* dst = const_cast<std::uint8_t*>(out->data);
    for (int y = 0; y < h; ++y) std::memcpy(dst + out->stride * y, frame.data + frame.stride * y, static_cast<size_t>(w) * 4);
    QImage image(dst, w, h, static_cast<qsizetype>(out->stride), QImage::Format_RGB32);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        if (strokes) painter(p, *mapping, referenceDateNow());
        p.setRenderHint(QPainter::Antialiasing, false);
        for (const QRectF& r : blackOut) p.fillRect(mapRect(*mapping, r).toAlignedRect(), Qt::black);
    }
    return *out;
}

} // namespace quillora::recording

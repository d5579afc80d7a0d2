#include "quillora/canvas/CanvasRendering.h"

#include "quillora/annotation/HandOff.h"

#include "quillora/platform/RgbaImage.h"

#include <QCoreApplication>
#include <QPainter>
#include <QRegion>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>

namespace quillora::canvas {

using namespace editor;

namespace {

// Records nothing but a running hash of every call and its arguments.
class FingerprintPainter final : public Painter {
public:
    DrawingFingerprint result;

    FingerprintPainter() { result.hash = 1469598103934665603ull; }

    void save() override { mix(std::uint64_t(1)); }
    void restore() override { mix(std::uint64_t(2)); }
    void setAlpha(double alpha) override { mix(std::uint64_t(3)), mix(alpha); }
    void setBlendMode(BlendMode mode) override {
        mix(std::uint64_t(4)), mix(std::uint64_t(mode));
        // Blends read the backdrop: drawn apart from it they would look different.
        if (mode != BlendMode::normal) result.cacheable = false;
    }
    void setShadow(const std::optional<Shadow>& shadow) override {
        mix(std::uint64_t(5));
        if (shadow) mix(shadow->color), mix(shadow->offset.x), mix(shadow->offset.y), mix(shadow->blur);
    }
    void beginTransparencyLayer() override { mix(std::uint64_t(6)); }
    void endTransparencyLayer() override { mix(std::uint64_t(7)); }
    void clipToRect(const Rect& r) override { mix(std::uint64_t(8)), mix(r.minX()), mix(r.minY()), mix(r.width()), mix(r.height()); }
    void fillPath(const Path& path, const Color& color, FillRule rule) override {
        mix(std::uint64_t(9)), mix(path), mix(color), mix(std::uint64_t(rule));
    }
    void strokePath(const Path& path, const Color& color, const StrokeStyle& s) override {
        mix(std::uint64_t(10)), mix(path), mix(color), mix(s.width), mix(std::uint64_t(s.cap)), mix(std::uint64_t(s.join)),
            mix(s.miterLimit), mix(s.flatness);
    }
    void drawImage(const platform::RgbaImage&, const Rect&) override {
        // Image contents are not hashed: such annotations are always painted afresh.
        mix(std::uint64_t(11));
        result.cacheable = false;
    }
    void drawTextLine(std::string_view text, const Font& font, Point origin, const Color& color) override {
        mix(std::uint64_t(12)), mix(std::uint64_t(text.size()));
        for (char c : text) mix(std::uint64_t(static_cast<unsigned char>(c)));
        mix(font.size), mix(std::uint64_t(font.weight)), mix(origin.x), mix(origin.y), mix(color);
    }

private:
    void mix(std::uint64_t v) {
        // FNV-1a over the value's bytes, folded as one 64-bit word for speed.
        result.hash = (result.hash ^ v) * 1099511628211ull;
        result.hash ^= result.hash >> 29;
    }
    void mix(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        mix(bits);
    }
    void mix(const Color& c) { mix(c.red), mix(c.green), mix(c.blue), mix(c.alpha); }
    void mix(const Path& path) {
        mix(std::uint64_t(path.elements().size()));
        for (const auto& e : path.elements()) {
            mix(std::uint64_t(e.op));
            int n = e.op == Path::Op::cubic ? 3 : e.op == Path::Op::close ? 0 : 1;
            for (int i = 0; i < n; ++i) mix(e.p[i].x), mix(e.p[i].y);
        }
    }
};

// Hands every call to two painters: a copy is recorded and fingerprinted in one pass.
class TeePainter final : public Painter {
public:
    TeePainter(Painter& first, Painter& second) : a_(first), b_(second) {}
    void save() override { a_.save(), b_.save(); }
    void restore() override { a_.restore(), b_.restore(); }
    void setAlpha(double alpha) override { a_.setAlpha(alpha), b_.setAlpha(alpha); }
    void setBlendMode(BlendMode mode) override { a_.setBlendMode(mode), b_.setBlendMode(mode); }
    void setShadow(const std::optional<Shadow>& shadow) override { a_.setShadow(shadow), b_.setShadow(shadow); }
    void beginTransparencyLayer() override { a_.beginTransparencyLayer(), b_.beginTransparencyLayer(); }
    void endTransparencyLayer() override { a_.endTransparencyLayer(), b_.endTransparencyLayer(); }
    void clipToRect(const Rect& r) override { a_.clipToRect(r), b_.clipToRect(r); }
    void fillPath(const Path& path, const Color& color, FillRule rule) override {
        a_.fillPath(path, color, rule), b_.fillPath(path, color, rule);
    }
    void strokePath(const Path& path, const Color& color, const StrokeStyle& style) override {
        a_.strokePath(path, color, style), b_.strokePath(path, color, style);
    }
    void drawImage(const platform::RgbaImage& image, const Rect& destination) override {
        a_.drawImage(image, destination), b_.drawImage(image, destination);
    }
    void drawTextLine(std::string_view text, const Font& font, Point origin, const Color& color) override {
        a_.drawTextLine(text, font, origin, color), b_.drawTextLine(text, font, origin, color);
    }

private:
    Painter& a_;
    Painter& b_;
};

QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

} // namespace

DrawingFingerprint fingerprintDrawing(const std::function<void(Painter&)>& paint) {
    FingerprintPainter painter;
    paint(painter);
    return painter.result;
}

// One annotation's copy rendered from its recording, by a worker or, when none has started it
// by the time the painter needs it, by the painter's own thread.
class AnnotationRasterCache::Job {
public:
    explicit Job(std::shared_ptr<const annotation::QtPainter::Recording> recording) : recording_(std::move(recording)) {}

    // A worker's turn: renders unless another thread took the job.
    void run() {
        if (!claimed_.exchange(true)) render();
    }
    // The copy, rendered here when nobody started it yet, else awaited.
    const annotation::QtPainter::Raster& result() {
        if (!claimed_.exchange(true)) {
            render();
        } else {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [this] { return finished_; });
        }
        return raster_;
    }

private:
    void render() {
        annotation::QtPainter::Raster raster = recording_->render();
        std::lock_guard lock(mutex_);
        raster_ = std::move(raster);
        finished_ = true;
        done_.notify_all();
    }

    std::shared_ptr<const annotation::QtPainter::Recording> recording_;
    std::atomic<bool> claimed_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    annotation::QtPainter::Raster raster_;
};

namespace {
// The workers that render copies: apart from Qt's own pools, so a long task elsewhere never holds
// a paint up (and the painter's thread renders whatever no worker has started).
QThreadPool& rasterWorkers() {
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(std::max(2, QThread::idealThreadCount() - 1));
        pool->setExpiryTimeout(30000);
    }
    return *pool;
}
} // namespace

// The jobs of a paint, taken in order by as many runners as there are jobs waiting (at most one
// per worker): a paint wakes a handful of threads, not one per annotation.
struct AnnotationRasterCache::JobQueue {
    std::mutex mutex;
    std::deque<std::shared_ptr<Job>> jobs;
    int runners = 0;

    static void add(const std::shared_ptr<JobQueue>& queue, std::shared_ptr<Job> job) {
        QThreadPool& pool = rasterWorkers();
        {
            std::lock_guard lock(queue->mutex);
            queue->jobs.push_back(std::move(job));
            if (queue->runners >= pool.maxThreadCount() || queue->runners >= int(queue->jobs.size())) return;
            ++queue->runners;
        }
        pool.start([queue] {
            for (;;) {
                std::shared_ptr<Job> next;
                {
                    std::lock_guard lock(queue->mutex);
                    if (queue->jobs.empty()) {
                        --queue->runners;
                        return;
                    }
                    next = std::move(queue->jobs.front());
                    queue->jobs.pop_front();
                }
                next->run(); // skips a job the painter's thread took meanwhile
            }
        });
    }
};

AnnotationRasterCache::AnnotationRasterCache() : jobs_(std::make_shared<JobQueue>()) {}

AnnotationRasterCache::~AnnotationRasterCache() = default;

void AnnotationRasterCache::beginPaint(const QRect& viewport, bool parallel) {
    viewport_ = viewport;
    parallel_ = parallel && QCoreApplication::instance();
    ++paintCount_;
}

void AnnotationRasterCache::endPaint() {
    for (auto& [id, entry] : entries_) {
        if (!entry.pending) continue;
        const auto& raster = entry.pending->result(); // rendered already: the painter drew it
        entry.image = raster.image;
        entry.origin = raster.origin - entry.wholeOffset;
        entry.pending.reset();
    }
    std::erase_if(entries_, [this](const auto& item) { return item.second.lastPaint != paintCount_; });
}

void AnnotationRasterCache::paint(const ShapeAnnotation& annotation, Painter& painter,
                                  const std::function<void(Painter&)>& paint) {
    auto* qt = dynamic_cast<annotation::QtPainter*>(&painter);
    if (!qt || viewport_.isEmpty()) return paint(painter);
    const QTransform& t = qt->transform();
    const QPoint whole(int(std::floor(t.dx())), int(std::floor(t.dy())));
    // What the annotation can paint: its bounds, with room for a note's shadow and stroke ends.
    constexpr double margin = 40;
    Rect b = annotation.bounds().standardized();
    QRect device = t.mapRect(QRectF(b.minX() - margin, b.minY() - margin, b.width() + 2 * margin,
                                    b.height() + 2 * margin))
                       .toAlignedRect();
    QRect wanted = device.intersected(viewport_);
    if (wanted.isEmpty()) return;

    const double fracX = t.dx() - whole.x(), fracY = t.dy() - whole.y();
    // A copy made for this transform that covers what is wanted is current when the annotation
    // still draws the same calls. Without one (a new magnification) a copy is made at once, and
    // its calls fingerprinted while they are recorded.
    std::optional<DrawingFingerprint> fingerprint;
    if (auto found = entries_.find(annotation.id()); found != entries_.end()) {
        Entry& entry = found->second;
        if (entry.uncacheable) {
            // It drew images or blended with the backdrop last time: ask before recording.
            fingerprint = fingerprintDrawing(paint);
            if (!fingerprint->cacheable) {
                entry.lastPaint = paintCount_;
                return paint(painter);
            }
        }
        const bool sameView = !entry.covered.isNull() && entry.m11 == t.m11() && entry.m12 == t.m12() &&
                              entry.m21 == t.m21() && entry.m22 == t.m22() && entry.fracX == fracX &&
                              entry.fracY == fracY && entry.covered.contains(wanted.translated(-whole));
        if (sameView) {
            fingerprint = fingerprintDrawing(paint);
            if (fingerprint->cacheable && fingerprint->hash == entry.fingerprint) {
                entry.lastPaint = paintCount_;
                ++reused_;
                qt->drawRaster(entry.image, entry.origin + whole);
                return;
            }
        }
    }
    // Blends with the backdrop or draws images: painted afresh each time, never kept.
    auto paintUncached = [&] {
        Entry& entry = entries_[annotation.id()];
        entry = Entry{};
        entry.uncacheable = true;
        entry.lastPaint = paintCount_;
        paint(painter);
    };
    if (fingerprint && !fingerprint->cacheable) return paintUncached();
    QRect limit = device.intersected(viewport_.adjusted(-reach, -reach, reach, reach));
    if (qint64(limit.width()) * limit.height() > maxRasterPixels) {
        entries_.erase(annotation.id());
        return paint(painter);
    }
    std::shared_ptr<const annotation::QtPainter::Recording> recording;
    if (fingerprint) {
        recording = qt->record(paint, limit);
    } else {
        FingerprintPainter calls;
        recording = qt->record(
            [&](Painter& p) {
                TeePainter both(calls, p);
                paint(both);
            },
            limit);
        fingerprint = calls.result;
        if (!fingerprint->cacheable) return paintUncached();
    }
    Entry& entry = entries_[annotation.id()];
    entry.uncacheable = false;
    entry.lastPaint = paintCount_;
    entry.fingerprint = fingerprint->hash;
    entry.m11 = t.m11(), entry.m12 = t.m12(), entry.m21 = t.m21(), entry.m22 = t.m22();
    entry.fracX = fracX, entry.fracY = fracY;
    entry.covered = limit.translated(-whole);
    entry.wholeOffset = whole;
    entry.image = QImage();
    entry.pending.reset();
    ++rendered_;
    if (!recording) return; // nothing to draw within the limit
    if (parallel_) {
        const QRect region = recording->region();
        auto job = std::make_shared<Job>(std::move(recording));
        entry.pending = job;
        JobQueue::add(jobs_, job);
        qt->drawRaster([job] { return job->result(); }, region);
        return;
    }
    auto raster = recording->render();
    entry.image = std::move(raster.image);
    entry.origin = raster.origin - whole;
    qt->drawRaster(entry.image, entry.origin + whole);
}

void paintCanvasViewport(const CanvasController& controller, QImage& target, const ViewportPaint& view,
                         ViewportCaches* caches) {
    AnnotationRasterCache* cache = caches ? &caches->annotations : nullptr;
    const double m = view.magnification;
    const double scale = m * (view.pixelRatio > 0 ? view.pixelRatio : 1); // target pixels per canvas point
    QTransform transform;
    transform.translate(-view.scroll.x(), -view.scroll.y());
    transform.scale(scale, scale);
    Rect visible(Point{view.scroll.x() / scale, view.scroll.y() / scale},
                 Size{target.width() / scale, target.height() / scale});

    // The canvas colour, and the visible part of the image from the level of the pyramid that fits.
    const QColor canvasColor = toQColor(controller.canvasColor);
    const Rect image = controller.imageRect();
    // An applied crop hides the image outside it on screen as well.
    const std::optional<Rect> imageClip = controller.imageClipRect();
    auto drawBackground = [&, canvasColor, image, imageClip] {
        const BackgroundPyramid* pyramid = view.background && !view.background->isNull() ? view.background : nullptr;
        Rect part = visible.intersection(image);
        if (imageClip) part = part.intersection(*imageClip);
        if (!pyramid || part.isNull() || part.isEmpty() || !(image.width() > 0) || !(image.height() > 0)) {
            target.fill(canvasColor);
            return;
        }
        // The background may be a reduced copy shown over the original's points (a very large
        // capture), or hold more pixels than points (sharper detail for a dense screen).
        const QImage& full = pyramid->image();
        const double sx = full.width() / image.width(), sy = full.height() / image.height();
        const QRectF source((part.minX() - image.minX()) * sx, (part.minY() - image.minY()) * sy, part.width() * sx,
                            part.height() * sy);
        const QRectF onScreen(part.minX() * scale - view.scroll.x(), part.minY() * scale - view.scroll.y(),
                              part.width() * scale, part.height() * scale);
        QPainter p(&target);
        if (pyramid->isOpaque()) {
            // The image hides what it covers: only the canvas around it is filled.
            const QRect inside = onScreen.toAlignedRect().adjusted(1, 1, -1, -1).intersected(target.rect());
            QRegion around(target.rect());
            around -= inside;
            p.setCompositionMode(QPainter::CompositionMode_Source);
            for (const QRect& r : around) p.fillRect(r, canvasColor);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        } else {
            p.fillRect(target.rect(), canvasColor);
        }
        // Nearest pixels when zoomed in keep the original's pixels sharp; smoothing when zoomed
        // out or when the copy is already a resampling of them.
        pyramid->draw(p, onScreen, source, m > 1 && sx >= 1 && sy >= 1);
    };

    std::shared_ptr<annotation::HandOff> background;
    if (cache && QCoreApplication::instance()) {
        // The background goes onto the target on a worker while the annotations are recorded.
        background = std::make_shared<annotation::HandOff>(drawBackground);
        rasterWorkers().start([background] { background->run(); });
    } else {
        drawBackground();
    }
    annotation::QtPainter painter(target, transform);
    if (cache) {
        // Copies this paint lacks (a new magnification, new annotations) render on the workers
        // while the painter queues its draws; flush() then draws everything in order.
        painter.deferDrawing();
        cache->beginPaint(target.rect(), true);
    }
    controller.drawAnnotations(painter, visible, false, cache);
    if (background) background->wait();
    if (cache && QCoreApplication::instance()) {
        QThreadPool& pool = rasterWorkers();
        painter.flush(&pool, std::min(pool.maxThreadCount() + 1, 8));
    } else {
        painter.flush();
    }
    if (cache) cache->endPaint();
}

} // namespace quillora::canvas

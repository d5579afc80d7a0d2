#include "quillora/viewer/ViewerViews.h"

#include "quillora/canvas/CanvasCursors.h"
#include "quillora/export/BackdropRenderer.h"
#include "quillora/tools/ToolCursors.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace quillora::viewer {

QColor playheadPink() { return QColor(224, 96, 152); }
QColor trimYellow() { return QColor::fromRgbF(1.0f, 0.78f, 0.18f); }

namespace {
QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, float(opacity)); }

// Qt rectangles (y down) as the layout's rectangles (y up) within a parent of height `h`, and back.
rc::ScreenRect toScreen(const QRectF& r, double h) { return {r.x(), h - r.bottom(), r.width(), r.height()}; }
QRectF fromScreen(const rc::ScreenRect& r, double h) { return QRectF(r.x, h - r.y - r.height, r.width, r.height); }

} // namespace

// ---- VideoView ----------------------------------------------------------------------------------

VideoView::VideoView(QWidget* parent) : QWidget(parent) {
    setObjectName("recordingPlayerView");
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Every pixel is painted here, the card's corners included: a new frame repaints the video
    // alone, never the stage behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(false);
}

void VideoView::setBehind(const QImage& stage, const QRectF& stageInView) {
    if (stage.cacheKey() == behind_.cacheKey() && stageInView == behindRect_) return;
    behind_ = stage;
    behindRect_ = stageInView;
    corners_.clear();
    update();
}

void VideoView::makeCorners() {
    const double ratio = devicePixelRatioF();
    if (!corners_.empty() && cornersFor_ == size() && cornersRatio_ == ratio) return;
    corners_.clear();
    cornersFor_ = size();
    cornersRatio_ = ratio;
    const double r = std::min({cornerRadius_, width() / 2.0, height() / 2.0});
    if (!(r > 0)) return;
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    const double side = std::ceil(r) + 1;
    for (const QPointF at : {QPointF(0, 0), QPointF(width() - side, 0), QPointF(0, height() - side), QPointF(width() - side, height() - side)}) {
        QImage corner(QSize(int(std::ceil(side * ratio)), int(std::ceil(side * ratio))), QImage::Format_ARGB32_Premultiplied);
        corner.setDevicePixelRatio(ratio);
        corner.fill(Qt::black);
        QPainter p(&corner);
        p.translate(-at);
        if (!behind_.isNull()) {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(behindRect_, behind_);
        }
        // The card's inside is cleared: there the frame shows.
        p.setRenderHint(QPainter::Antialiasing);
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.fillPath(card, Qt::black);
        p.end();
        corners_.emplace_back(at, std::move(corner));
    }
}

void VideoView::setFrame(const QImage& frame) {
    frame_ = frame;
    update();
}

void VideoView::setVideoAspect(double aspect) {
    if (std::isfinite(aspect) && aspect > 0) aspect_ = aspect;
    update();
}

void VideoView::setZoom(double scale, double focusX, double focusY) {
    if (scale == scale_ && focusX == focusX_ && focusY == focusY_) return;
    scale_ = scale;
    focusX_ = focusX;
    focusY_ = focusY;
    update();
}

QRectF VideoView::videoBounds() const {
    const QRectF area = rect();
    if (area.isEmpty()) return {};
    double w = area.width(), h = w / aspect_;
    if (h > area.height()) {
        h = area.height();
        w = h * aspect_;
    }
    return QRectF(area.center().x() - w / 2, area.center().y() - h / 2, w, h);
}

void VideoView::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRectF video = videoBounds();
    // The frame as it shows: magnified about the focus point, which goes to the view's centre. Only
    // the part of the frame that lands in the view is drawn, straight from its pixels (no transform
    // and no clipping path: the painter's quickest way to scale a picture).
    QRectF target = video;
    if (scale_ > 1.0001) {
        const QPointF focus(video.left() + focusX_ * video.width(), video.top() + (1 - focusY_) * video.height());
        const QPointF centre = QRectF(rect()).center();
        target = QRectF(centre + (video.topLeft() - focus) * scale_, video.size() * scale_);
    }
    const QRectF shown = target.intersected(QRectF(rect()));
    // Black where the frame does not reach (bars, or no frame yet).
    const QRegion bars = QRegion(event->rect()) - QRegion(frame_.isNull() ? QRect() : shown.toAlignedRect().adjusted(1, 1, -1, -1));
    for (const QRect& r : bars) p.fillRect(r, Qt::black);
    if (!frame_.isNull() && !shown.isEmpty()) {
        const double kx = frame_.width() / target.width(), ky = frame_.height() / target.height();
        const QRectF source((shown.left() - target.left()) * kx, (shown.top() - target.top()) * ky, shown.width() * kx,
                            shown.height() * ky);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(shown, frame_, source);
    }
    if (cornerRadius_ > 0) {
        makeCorners();
        for (const auto& [at, corner] : corners_) p.drawImage(at, corner);
    }
    if (frame_.isNull()) return;
    if (onFramePainted) QTimer::singleShot(0, this, [this] {
        if (onFramePainted) onFramePainted();
    });
}

void VideoView::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        if (onCmdScroll) onCmdScroll(event);
    } else if (onPanScroll) {
        onPanScroll(event);
    }
    event->accept();
}

void VideoView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick();
}

void VideoView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressAt_ = event->position();
    dragging_ = false;
}

void VideoView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressAt_ || !(event->buttons() & Qt::LeftButton)) return;
    const QPointF translation = event->position() - *pressAt_;
    if (!dragging_) {
        if (translation.manhattanLength() < 3) return;
        dragging_ = true;
        if (onDragPan) onDragPan(GesturePhase::began, *pressAt_, QPointF());
    }
    if (onDragPan) onDragPan(GesturePhase::changed, event->position(), translation);
}

void VideoView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (dragging_ && onDragPan && pressAt_) onDragPan(GesturePhase::ended, event->position(), event->position() - *pressAt_);
    pressAt_.reset();
    dragging_ = false;
}

bool VideoView::event(QEvent* e) {
    if (e->type() == QEvent::NativeGesture) {
        auto* g = static_cast<QNativeGestureEvent*>(e);
        const QPointF at = g->position();
        switch (g->gestureType()) {
        case Qt::BeginNativeGesture:
            pinching_ = false;
            pinchMagnification_ = 0;
            return true;
        case Qt::ZoomNativeGesture:
            pinchMagnification_ += g->value();
            if (!pinching_) {
                pinching_ = true;
                if (onPinch) onPinch(GesturePhase::began, at, pinchMagnification_);
            } else if (onPinch) {
                onPinch(GesturePhase::changed, at, pinchMagnification_);
            }
            return true;
        case Qt::EndNativeGesture:
            if (pinching_ && onPinch) onPinch(GesturePhase::ended, at, pinchMagnification_);
            pinching_ = false;
            return true;
        default: break;
        }
    }
    return QWidget::event(e);
}

// ---- BackdropStage --------------------------------------------------------------------------------

BackdropStage::BackdropStage(QWidget* parent) : QWidget(parent) {
    setObjectName("backdropStage");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void BackdropStage::setImage(const QImage& image) {
    image_ = image;
    update();
}

void BackdropStage::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(rect()), image_);
}

// ---- PlaybackContainer ----------------------------------------------------------------------------

PlaybackContainer::PlaybackContainer(QWidget* parent)
    : QWidget(parent), stageGeneration_(std::make_shared<std::atomic<unsigned>>(0)),
      stageRenders_(std::make_unique<platform::OwnedThreads>()) {
    setObjectName("recordingPlaybackContainer");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    pendingStageDraw_.setSingleShot(true);
    pendingStageDraw_.setInterval(stageRedrawDelayMs);
    connect(&pendingStageDraw_, &QTimer::timeout, this, [this] {
        if (auto work = std::exchange(pendingStageWork_, {})) work();
    });
}

PlaybackContainer::~PlaybackContainer() {
    pendingStageDraw_.stop();
    ++*stageGeneration_;
    stageRenders_->stopAndJoin();
}

void PlaybackContainer::setParts(BackdropStage* stage, VideoView* video, QWidget* editBar, QWidget* sidebar) {
    stage_ = stage;
    video_ = video;
    editBar_ = editBar;
    sidebar_ = sidebar;
    if (stage_) stage_->lower();
    relayout();
}

void PlaybackContainer::setVideoAspectRatio(double ratio) {
    if (std::isfinite(ratio) && ratio > 0) aspect_ = ratio;
    if (video_) video_->setVideoAspect(aspect_);
    relayout();
}

void PlaybackContainer::setSourcePixelSize(std::optional<std::pair<double, double>> size) {
    if (size != sourceSize_) stageKey_.reset();
    sourceSize_ = size;
    relayout();
}

void PlaybackContainer::setBackdrop(const std::optional<rc::VideoBackdrop>& backdrop) {
    if (backdrop != backdrop_) stageKey_.reset();
    backdrop_ = backdrop;
    relayout();
}

void PlaybackContainer::setStageIsDraft(bool draft) {
    if (draft == draft_) return;
    draft_ = draft;
    relayout();
}

void PlaybackContainer::setUsesFullBoundsForVideo(bool full) {
    fullBounds_ = full;
    relayout();
}

void PlaybackContainer::setSidebarWidth(double width) {
    sidebarWidth_ = std::max(0.0, width);
    relayout();
}

void PlaybackContainer::setUnavailable() {
    auto* label = new QLabel("Recording unavailable", this);
    label->setObjectName("recordingUnavailable");
    label->setAlignment(Qt::AlignCenter);
    QFont f = label->font();
    f.setPointSize(13);
    f.setWeight(QFont::Medium);
    label->setFont(f);
    label->setStyleSheet("color: rgba(255,255,255,153); background: transparent;");
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(label);
}

void PlaybackContainer::resizeEvent(QResizeEvent*) { relayout(); }

void PlaybackContainer::relayout() {
    const double h = height();
    const QRectF bounds = rect();
    std::optional<rc::ScreenRect> barRect, sideRect;
    if (editBar_ && !editBar_->isHidden()) {
        const QRect r(0, height() - 144, width(), 144);
        editBar_->setGeometry(r);
        barRect = toScreen(r, h);
    }
    if (sidebar_) {
        const int w = int(std::lround(sidebarWidth_));
        const int bottom = editBar_ && !editBar_->isHidden() ? height() - 144 : height();
        const QRect r(width() - w, 0, w, bottom);
        sidebar_->setGeometry(r);
        sidebar_->setVisible(w > 0 && !fullBounds_);
        if (w > 0 && !fullBounds_) sideRect = toScreen(r, h);
    }
    resetCursorRect();
    const rc::ScreenRect area = rc::PlaybackLayout::videoArea(toScreen(bounds, h), barRect, sideRect, fullBounds_);
    const auto layout = rc::PlaybackLayout::layoutVideoCanvas(area, aspect_, backdrop_, sourceSize_);
    // An empty area (or no aspect) hides the video and the stage.
    canvasRect_ = area.width > 0 && area.height > 0 ? fromScreen(layout.canvas, h).toAlignedRect() : QRect();
    if (video_) {
        if (video_->geometry() != canvasRect_) video_->setGeometry(canvasRect_);
        video_->setVideoAspect(aspect_);
        video_->setCornerRadius(layout.stageVisible ? layout.cornerRadius : 0);
    }
    if (!stage_) return;
    if (!layout.stageVisible || !layout.backdropLayout || !backdrop_) {
        stage_->hide();
        return;
    }
    const QRect stageRect = fromScreen(layout.stage, h).toAlignedRect();
    if (stage_->geometry() != stageRect) stage_->setGeometry(stageRect);
    stage_->show();
    stage_->lower();
    drawBackdropStage(*backdrop_, *layout.backdropLayout, layout.pointsPerPixel);
    if (video_) video_->setBehind(stage_->image(), QRectF(stage_->geometry()).translated(-QPointF(video_->pos())));
}

void PlaybackContainer::drawBackdropStage(const rc::VideoBackdrop& backdrop, const rc::VideoBackdrop::Layout& layout,
                                          double k) {
    if (!stage_) return;
    // Without a window of its own yet, the stage is drawn for a high-density screen.
    const QWindow* handle = window() ? window()->windowHandle() : nullptr;
    const std::optional<double> backing = handle ? std::optional<double>(handle->devicePixelRatio()) : std::nullopt;
    const double p = rc::PlaybackLayout::stagePixelScale(k, backing, draft_);
    const std::string key = rc::PlaybackLayout::stageKey(backdrop, layout, p);
    if (stageKey_ == key) return;
    const bool onlyScale = rc::PlaybackLayout::onlyScaleChanged(stageKey_, key);
    stageKey_ = key;
    stagePixelScale_ = p;
    pendingStageDraw_.stop();
    pendingStageWork_ = {};
    auto work = [this, backdrop, layout, p, key] { renderStage(backdrop, layout, p, key); };
    if (!onlyScale) return work();
    // Same picture at another size: wait until the size settles.
    pendingStageWork_ = std::move(work);
    pendingStageDraw_.start();
}

void PlaybackContainer::renderStage(const rc::VideoBackdrop& backdrop, const rc::VideoBackdrop::Layout& layout,
                                    double pixelScale, const std::string& key) {
    if (!stage_) return;
    ++stageRendersStarted_;
    // The picture is made off the GUI thread; only the newest one asked for is shown.
    const unsigned generation = ++*stageGeneration_;
    auto newest = stageGeneration_;
    QPointer<PlaybackContainer> self(this);
    stageRenders_->start("quillora-stage", [self, this, backdrop, layout, pixelScale, key, generation,
                                            newest](std::stop_token stop) {
        auto superseded = [&] { return stop.stop_requested() || newest->load() != generation; };
        auto image = exporting::BackdropRenderer::renderBackground(backdrop, layout, pixelScale, superseded);
        if (!image || superseded()) return;
        QMetaObject::invokeMethod(
            this,
            [self, key, image = std::move(*image)] {
                if (!self || !self->stage_ || self->stageKey_ != key) return;
                self->stage_->setImage(image);
                // The card's corners show the new picture too.
                if (self->video_)
                    self->video_->setBehind(image, QRectF(self->stage_->geometry()).translated(-QPointF(self->video_->pos())));
            },
            Qt::QueuedConnection);
    });
}

void PlaybackContainer::resetCursorRect() {
    const bool barShown = editBar_ && !editBar_->isHidden();
    QRect r = rect();
    if (barShown) r.setHeight(std::max(0, r.height() - 64));
    cursorRect_ = r;
    if (r.width() > 0 && r.height() > 0)
        setCursor(canvas::qtCursor(tools::sharedSelectCursor(), devicePixelRatioF()));
    else
        unsetCursor();
    // The edit bar's control row, below the rectangle, keeps the ordinary arrow.
    if (!barShown) return;
    for (QWidget* part : editBar_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!part->geometry().translated(editBar_->pos()).intersects(r)) part->setCursor(Qt::ArrowCursor);
}

// ---- WaveformView ---------------------------------------------------------------------------------

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setObjectName("waveform");
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(250);
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        barsOpacity_ = v.toDouble();
        update();
    });
    // The small indicator beside "Loading waveform" turns a twelfth every 80 ms while loading.
    spinner_.setInterval(80);
    connect(&spinner_, &QTimer::timeout, this, [this] {
        spinnerStep_ = (spinnerStep_ + 1) % 12;
        update();
    });
}

void WaveformView::refresh() {
    const bool loading = state && state->isLoading;
    if (loading && !spinner_.isActive()) spinner_.start();
    else if (!loading) spinner_.stop();
    const bool muted = state && state->isMuted;
    if (shownMuted_ == muted) return update();
    const double target = muted ? 0 : 1;
    if (!shownMuted_) {
        barsOpacity_ = target; // as the recording opens: no fade
    } else {
        fade_->stop();
        fade_->setStartValue(barsOpacity_);
        fade_->setEndValue(target);
        fade_->start();
    }
    shownMuted_ = muted;
    update();
}

std::optional<double> WaveformView::playheadFraction() const {
    // No item, no duration or no room: the line and the wash are hidden.
    if (!state || !time || !(state->duration > 0) || width() <= 0 || height() <= 0) {
        lastFraction_.reset();
        return std::nullopt;
    }
    const double t = time();
    // A time the item cannot tell leaves the playhead where it was.
    if (std::isfinite(t)) lastFraction_ = std::clamp(t / state->duration, 0.0, 1.0);
    return lastFraction_;
}

void WaveformView::drawBars(double w, double h) {
    const double ratio = devicePixelRatioF();
    const QSize size(int(std::ceil(w * ratio)), int(std::ceil(h * ratio)));
    if (barsPeaks_ == state->peaks && barsSize_ == size && barsRatio_ == ratio && !pinkBars_.isNull()) return;
    barsPeaks_ = state->peaks;
    barsSize_ = size;
    barsRatio_ = ratio;
    ++barDrawings_;
    const auto& peaks = barsPeaks_;
    const double g = w / peaks.size(), b = std::max(0.7 * g, 1.0), m = 0.46 * h;
    QPainterPath bars;
    for (size_t i = 0; i < peaks.size(); ++i) {
        const double k = std::max(m * peaks[i], 0.5);
        bars.addRoundedRect(QRectF((g - b) / 2 + g * i, h / 2 - k, b, 2 * k), b / 2, b / 2);
    }
    for (auto [pixmap, colour] : {std::pair{&pinkBars_, playheadPink()}, std::pair{&paleBars_, white(0.13)}}) {
        *pixmap = QPixmap(size);
        pixmap->setDevicePixelRatio(ratio);
        pixmap->fill(Qt::transparent);
        QPainter p(pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(bars, colour);
    }
}

void WaveformView::paintEvent(QPaintEvent*) {
    if (!state) return;
    QPainter p(this);
    const double w = std::max(1, width()), h = height();
    const double duration = std::max(state->duration, 0.001);
    // The bars are coloured up to the item's own time, or the playhead clock when it has none.
    const double itemTime = time ? time() : std::numeric_limits<double>::quiet_NaN();
    const double t = std::isfinite(itemTime) ? itemTime : state->extrapolatedTime(std::chrono::system_clock::now());
    const double played = w * t / duration;
    const auto& peaks = state->peaks;
    if (!peaks.empty() && barsOpacity_ > 0) {
        drawBars(w, h);
        // A bar is pink when its centre is played: the first `count` of them, which end at g × count.
        const double g = w / peaks.size();
        const double count = std::clamp(std::floor((played - g / 2) / g) + 1, 0.0, double(peaks.size()));
        const double split = g * count;
        p.setOpacity(barsOpacity_);
        const double r = barsRatio_;
        if (split > 0) p.drawPixmap(QRectF(0, 0, split, h), pinkBars_, QRectF(0, 0, split * r, h * r));
        if (split < w) p.drawPixmap(QRectF(split, 0, w - split, h), paleBars_, QRectF(split * r, 0, (w - split) * r, h * r));
        p.setOpacity(1);
    }
    // Playhead: the wash up to it and a 1.5 wide line.
    if (const auto f = playheadFraction()) {
        QColor wash = playheadPink();
        wash.setAlphaF(0.26f);
        p.fillRect(QRectF(0, 0, *f * w, h), wash);
        p.fillRect(QRectF(*f * (w - 1.5), 0, 1.5, h), playheadPink());
    }
    QString message;
    if (state->isLoading) message = "Loading waveform";
    else if (peaks.empty()) message = "No audio in this recording";
    if (!message.isEmpty()) {
        QFont font = p.font();
        font.setPointSize(11);
        font.setWeight(QFont::Medium);
        p.setFont(font);
        const QFontMetricsF metrics(font);
        const double textWidth = metrics.horizontalAdvance(message);
        const double spinner = state->isLoading ? 12 : 0, gap = state->isLoading ? 6 : 0;
        const double left = (width() - spinner - gap - textWidth) / 2;
        if (state->isLoading) {
            // A small indeterminate indicator: twelve spokes, the brightest one turning.
            p.setRenderHint(QPainter::Antialiasing);
            const QPointF centre(left + spinner / 2, height() / 2.0);
            for (int i = 0; i < 12; ++i) {
                const int age = (spinnerStep_ - i + 12) % 12;
                QPen pen(white(0.15 + 0.55 * (1 - age / 12.0)), 1.5);
                pen.setCapStyle(Qt::RoundCap);
                p.setPen(pen);
                const double a = i * M_PI / 6;
                p.drawLine(centre + QPointF(std::sin(a), -std::cos(a)) * 3.0, centre + QPointF(std::sin(a), -std::cos(a)) * 5.5);
            }
        }
        p.setPen(white(state->isLoading ? 0.55 : 0.4));
        p.drawText(QRectF(left + spinner + gap, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, message);
    }
}

void WaveformView::scrubAt(double x) {
    if (!state) return;
    const double w = std::max(1, width());
    if (onScrub) onScrub(std::clamp(x / w, 0.0, 1.0) * std::max(state->duration, 0.001));
    if (onDeselect) onDeselect();
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) scrubAt(event->position().x());
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) scrubAt(event->position().x());
}

// ---- TrimOverlay ----------------------------------------------------------------------------------

TrimOverlay::TrimOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName("trimOverlay");
    // Hovering a grip highlights it and shows the resize pointer, without a button held.
    setMouseTracking(true);
    for (int i = 0; i < 2; ++i) {
        easing_[i] = new QVariantAnimation(this);
        easing_[i]->setDuration(120);
        easing_[i]->setEasingCurve(QEasingCurve::OutQuad);
        connect(easing_[i], &QVariantAnimation::valueChanged, this, [this, i](const QVariant& v) {
            level_[i] = v.toDouble();
            update();
        });
    }
    hide();
}

QRectF TrimOverlay::gripRect(rc::TrimTimeline::Side side) const {
    if (!trimState) return {};
    const auto g = rc::TrimTimeline::geometry(width(), height(), trimState->startRatio, trimState->endRatio);
    const auto span = rc::TrimTimeline::gripHitArea(g, side);
    return QRectF(span.left, 0, span.width, height());
}

void TrimOverlay::setActive(std::optional<rc::TrimTimeline::Side> side) {
    if (side == active_) return;
    active_ = side;
    for (auto s : {rc::TrimTimeline::Side::start, rc::TrimTimeline::Side::end}) {
        const int i = int(s);
        const double target = active_ == s ? 1 : 0;
        if (level_[i] == target && easing_[i]->state() != QAbstractAnimation::Running) continue;
        easing_[i]->stop();
        easing_[i]->setStartValue(level_[i]);
        easing_[i]->setEndValue(target);
        easing_[i]->start();
    }
    update();
}

void TrimOverlay::hover(QPointF at) {
    std::optional<rc::TrimTimeline::Side> over;
    // The end grip first, as for a press: with the two grips together it is the one that can still move.
    for (auto side : {rc::TrimTimeline::Side::end, rc::TrimTimeline::Side::start})
        if (gripRect(side).contains(at)) {
            over = side;
            break;
        }
    if (over) setCursor(Qt::SizeHorCursor); else unsetCursor();
    if (over == pointerOver_) return;
    // Entering a grip's area highlights it; leaving it lets it go, unless a grip is being dragged.
    const auto left = pointerOver_;
    pointerOver_ = over;
    if (over)
        setActive(over);
    else if (!grabbed_ && active_ == left)
        setActive(std::nullopt);
}

namespace {
QColor trimYellowActive() { return QColor::fromRgbF(1.0f, 0.86f, 0.40f); }

QColor mix(const QColor& a, const QColor& b, double t) {
    const auto lerp = [t](float x, float y) { return float(x + (y - x) * t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

// The overlay's small time texts: 10 points, semibold, monospaced digits.
QFont trimLabelFont(const QFont& base) {
    QFont f = base;
    f.setFamily("monospace");
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(10);
    f.setWeight(QFont::DemiBold);
    return f;
}

// A capsule behind `text`, centred on `centre`, padded `padX` left and right and 2 above and below.
void drawCapsuleText(QPainter& p, const QString& text, QPointF centre, double padX, const QColor& fill, const QColor& ink) {
    const QFontMetricsF m(p.font());
    const QSizeF size(m.horizontalAdvance(text) + 2 * padX, m.height() + 4);
    const QRectF box(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height());
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    p.fillPath(capsule, fill);
    p.setPen(ink);
    p.drawText(box, Qt::AlignCenter, text);
}
} // namespace

void TrimOverlay::paintGrip(QPainter& p, const rc::TrimTimeline::Geometry& g, rc::TrimTimeline::Side side) const {
    const double level = level_[int(side)];
    const auto idle = rc::TrimTimeline::gripVisual(g, side, false);
    const auto active = rc::TrimTimeline::gripVisual(g, side, true);
    const double left = idle.left + (active.left - idle.left) * level;
    const double w = idle.width + (active.width - idle.width) * level;
    const double h = height();
    const bool start = side == rc::TrimTimeline::Side::start;
    // Rounded on the outer side only: the inner edge meets the kept range square.
    const double r = std::min(6.0, w / 2);
    QPainterPath body;
    if (start) {
        body.moveTo(left + w, 0);
        body.lineTo(left + r, 0);
        body.arcTo(QRectF(left, 0, 2 * r, 2 * r), 90, 90);
        body.lineTo(left, h - r);
        body.arcTo(QRectF(left, h - 2 * r, 2 * r, 2 * r), 180, 90);
        body.lineTo(left + w, h);
    } else {
        body.moveTo(left, 0);
        body.lineTo(left + w - r, 0);
        body.arcTo(QRectF(left + w - 2 * r, 0, 2 * r, 2 * r), 90, -90);
        body.lineTo(left + w, h - r);
        body.arcTo(QRectF(left + w - 2 * r, h - 2 * r, 2 * r, 2 * r), 0, -90);
        body.lineTo(left, h);
    }
    body.closeSubpath();
    // A soft shadow (radius 4) grows with the active look.
    if (level > 0)
        for (int ring = 4; ring >= 1; --ring) {
            QPainterPathStroker stroker;
            stroker.setWidth(2 * ring);
            stroker.setJoinStyle(Qt::RoundJoin);
            p.fillPath(stroker.createStroke(body), QColor::fromRgbF(0, 0, 0, float(0.45 * level / 4)));
        }
    p.fillPath(body, mix(trimYellow(), trimYellowActive(), level));
    // The chevron is drawn, not taken from a font: tall and shallow, pointing outwards.
    const double size = 13 + 2 * level;
    const double cw = size * 0.3, ch = size * 0.8;
    const QPointF c(left + w / 2, h / 2);
    const double dir = start ? -1 : 1;
    QPainterPath chevron;
    chevron.moveTo(c.x() - dir * cw / 2, c.y() - ch / 2);
    chevron.lineTo(c.x() + dir * cw / 2, c.y());
    chevron.lineTo(c.x() - dir * cw / 2, c.y() + ch / 2);
    QPen pen(QColor::fromRgbF(0, 0, 0, float(0.65 + 0.2 * level)), size * 0.17);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.strokePath(chevron, pen);
}

void TrimOverlay::paintEvent(QPaintEvent*) {
    if (!trimState) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto g = rc::TrimTimeline::geometry(width(), height(), trimState->startRatio, trimState->endRatio);
    const double h = height();
    const QColor dim = QColor::fromRgbF(0, 0, 0, 0.55f);
    p.fillRect(QRectF(0, 0, std::max(g.startX, 0.0), h), dim);
    p.fillRect(QRectF(g.endX, 0, std::max(g.width - g.endX, 0.0), h), dim);
    const QColor yellow = trimYellow();
    // The frame is never narrower than 24 and stays inside the overlay; its 3-wide line lies inside it.
    p.setPen(QPen(yellow, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(g.frameX + 1.5, 1.5, g.frameWidth - 3, h - 3), 6, 6);
    p.setFont(trimLabelFont(font()));
    const double d = trimState->duration;
    if (g.showsBubble)
        drawCapsuleText(p, QString::fromStdString(rc::formatTrimTime(trimState->keptDuration(), d)), QPointF(g.mid, h / 2), 7,
                        yellow, Qt::black);
    for (auto side : {rc::TrimTimeline::Side::start, rc::TrimTimeline::Side::end}) paintGrip(p, g, side);
    const auto labels = rc::TrimTimeline::timeLabels(g);
    const double labelCentreY = 7 + (QFontMetricsF(p.font()).height() + 4) / 2;
    const QColor capsule = QColor::fromRgbF(0, 0, 0, 0.85f);
    drawCapsuleText(p, QString::fromStdString(rc::formatTrimTime(trimState->startRatio * d, d)),
                    QPointF(labels.startLeft + 27, labelCentreY), 6, capsule, Qt::white);
    drawCapsuleText(p, QString::fromStdString(rc::formatTrimTime(trimState->endRatio * d, d)),
                    QPointF(labels.endLeft + 27, labelCentreY), 6, capsule, Qt::white);
}

void TrimOverlay::mousePressEvent(QMouseEvent* event) {
    if (!trimState || event->button() != Qt::LeftButton) return;
    pressX_ = event->position().x();
    grabbed_.reset();
    scrubbing_ = false;
    // The end grip first: with the two grips together it is the one that can still move.
    for (auto side : {rc::TrimTimeline::Side::end, rc::TrimTimeline::Side::start})
        if (gripRect(side).contains(event->position())) {
            grabbed_ = side;
            grabbedRatio_ = side == rc::TrimTimeline::Side::start ? trimState->startRatio : trimState->endRatio;
            setActive(side);
            return;
        }
    scrubbing_ = true;
    if (onTrimScrub) onTrimScrub(rc::TrimTimeline::trackScrub(pressX_, width(), trimState->duration));
}

void TrimOverlay::mouseMoveEvent(QMouseEvent* event) {
    if (!trimState) return;
    if (!(event->buttons() & Qt::LeftButton)) {
        hover(event->position());
        return;
    }
    const double x = event->position().x();
    if (grabbed_) {
        setActive(grabbed_);
        const double t = rc::TrimTimeline::dragGrip(*trimState, *grabbed_, grabbedRatio_, x - pressX_, width());
        if (onTrimScrub) onTrimScrub(t);
        if (onChanged) onChanged();
        update();
    } else if (scrubbing_ && onTrimScrub) {
        onTrimScrub(rc::TrimTimeline::trackScrub(x, width(), trimState->duration));
    }
}

void TrimOverlay::mouseReleaseEvent(QMouseEvent*) {
    // A drag's end leaves the grip idle even under the pointer, until the pointer comes to it again.
    const bool dragged = grabbed_.has_value();
    grabbed_.reset();
    scrubbing_ = false;
    if (dragged) setActive(std::nullopt);
    update();
}

void TrimOverlay::leaveEvent(QEvent*) {
    unsetCursor();
    pointerOver_.reset();
    if (!grabbed_) setActive(std::nullopt);
}

void TrimOverlay::hideEvent(QHideEvent*) {
    // Each trim starts with idle grips.
    grabbed_.reset();
    scrubbing_ = false;
    active_.reset();
    pointerOver_.reset();
    for (int i = 0; i < 2; ++i) {
        easing_[i]->stop();
        level_[i] = 0;
    }
    unsetCursor();
}

// ---- EditBar --------------------------------------------------------------------------------------

QIcon drawnSymbol(Symbol symbol, const QColor& colour, double lineBox) {
    // Drawn at twice the size so the icon stays sharp on a doubled screen.
    const int side = 28;
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double k = side / 14.0, box = lineBox * k, o = (side - box) / 2;
    QPen pen(colour, 2.0 * k);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath path;
    if (symbol == Symbol::xmark) {
        const double inset = box * 0.2;
        path.moveTo(o + inset, o + inset);
        path.lineTo(o + box - inset, o + box - inset);
        path.moveTo(o + box - inset, o + inset);
        path.lineTo(o + inset, o + box - inset);
    } else {
        path.moveTo(o + box * 0.1, o + box * 0.55);
        path.lineTo(o + box * 0.38, o + box * 0.82);
        path.lineTo(o + box * 0.92, o + box * 0.18);
    }
    p.drawPath(path);
    p.end();
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

int EditBar::trimLayoutLevel(bool trimActive, double rowWidth) {
    if (!trimActive) return 0;
    return rowWidth < 670 ? 2 : rowWidth < 800 ? 1 : 0;
}

double EditBar::requiredRowWidth(int level, bool trimActive, bool hasAudio, bool scriptEnabled) {
    const double left = trimActive ? (level == 2 ? 200 : level == 1 ? 270 : 400) : 190;
    const double right = (hasAudio ? 80 : 32) + (scriptEnabled ? 104 : 0) + (trimActive ? 0 : 238);
    return (std::max(left, right) + 32) * 2 + 32 + 160;
}

bool EditBar::rowIsCentred() const {
    const int level = trimLayoutLevel(controls_.trimActive, width());
    return width() >= requiredRowWidth(level, controls_.trimActive, state_.hasAudio, controls_.scriptEnabled);
}

void EditBar::layoutRow() {
    auto* row = findChild<QWidget*>("controlRow");
    if (!row || !left_) return;
    row->setGeometry(0, 80, width(), 64);
    for (QWidget* g : {left_, transport_, tools_}) {
        g->layout()->activate();
        g->resize(g->sizeHint());
    }
    const auto place = [](QWidget* g, double x) { g->move(int(std::round(x)), (64 - g->height()) / 2); };
    const double w = width(), pad = 16;
    place(left_, pad);
    place(tools_, w - pad - tools_->width());
    if (rowIsCentred())
        place(transport_, (w - transport_->width()) / 2);
    else // beside the tools, 16 from them
        place(transport_, w - pad - tools_->width() - 16 - transport_->width());
}


namespace {
// The control row: its own fill with the hairline along its top drawn over it.
class ControlRow final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(30, 30, 32));
        p.fillRect(QRectF(0, 0, width(), 0.5), white(0.08));
    }
};

QToolButton* makeButton(const QString& name, const QString& text, const QString& help, QWidget* parent,
                        std::function<void()> action) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(help);
    b->setAccessibleName(help);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(true);
    QObject::connect(b, &QToolButton::clicked, b, [action = std::move(action)] {
        if (action) action();
    });
    return b;
}
} // namespace

EditBar::EditBar(rc::EditBarState& state, rc::ViewerFooterState& controls, rc::TrimState& trimState, Callbacks callbacks,
                 std::function<double()> playheadTime, QWidget* parent)
    : QWidget(parent), state_(state), controls_(controls), trim_(trimState), callbacks_(std::move(callbacks)),
      playheadTime_(std::move(playheadTime)) {
    setObjectName("recordingEditBar");
    setFixedHeight(144);
    setStyleSheet("QToolButton { color: white; font-size: 12px; padding: 4px 8px; border-radius: 6px; }"
                  "QToolButton:checked { background: rgba(255,255,255,40); }"
                  "QLabel { color: white; }");
    upper_ = new QWidget(this);
    strip_ = new SegmentsStrip(upper_);
    strip_->state = &state_;
    // The readouts and the strip follow the playhead clock the viewer anchors at every seek, so a
    // seek while paused shows its time before the player has reached it.
    strip_->time = [this] { return clockTime(); };
    strip_->onSelectSegment = callbacks_.onSelectSegment;
    strip_->onSelectSegments = callbacks_.onSelectSegments;
    strip_->onDeselect = callbacks_.onDeselect;
    strip_->onPauseAndSeek = callbacks_.onPauseAndSeek;
    strip_->onMoveSegment = callbacks_.onMoveSegment;
    strip_->onResizeSegment = callbacks_.onResizeSegment;
    strip_->onDragPreview = callbacks_.onSegmentDragPreview;
    waveform_ = new WaveformView(upper_);
    waveform_->state = &state_;
    waveform_->time = playheadTime_;
    waveform_->onScrub = callbacks_.onScrub;
    waveform_->onDeselect = callbacks_.onDeselect;
    overlay_ = new TrimOverlay(upper_);
    overlay_->trimState = &trim_;
    overlay_->onTrimScrub = callbacks_.onTrimScrub;
    overlay_->onChanged = [this] { refresh(); };

    auto* row = new ControlRow(this);
    row->setObjectName("controlRow");
    // Three groups the row places itself (centred or compact, by the row's width).
    const auto group = [row](const char* name, int spacing) {
        auto* g = new QWidget(row);
        g->setObjectName(name);
        auto* box = new QHBoxLayout(g);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(spacing);
        return std::make_pair(g, box);
    };
    auto [left, h] = group("leftGroup", 8);
    auto [transport, th] = group("transportGroup", 24);
    auto [tools, toolBox] = group("toolGroup", 16);
    left_ = left, transport_ = transport, tools_ = tools;
    time_ = new QLabel(left_);
    time_->setObjectName("timeReadout");
    time_->setToolTip("Current time / total duration");
    QFont mono("monospace");
    mono.setPointSize(12);
    mono.setWeight(QFont::Medium);
    time_->setFont(mono);
    h->addWidget(time_);
    trimButtons_ = new QWidget(left_);
    auto* tb = new QHBoxLayout(trimButtons_);
    tb->setContentsMargins(0, 0, 0, 0);
    tb->setSpacing(14);
    auto* trimPair = new QWidget(trimButtons_);
    auto* pair = new QHBoxLayout(trimPair);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(8);
    const QString secondary = "QToolButton { background: rgba(255,255,255,15); color: rgba(255,255,255,217); border-radius: 7px;"
                              " font-size: 12px; font-weight: 500; padding: 0 12px; }"
                              "QToolButton:pressed { background: rgba(255,255,255,26); color: rgba(255,255,255,153); }";
    const QString primary = "QToolButton { background: rgb(255,199,46); color: black; border-radius: 7px;"
                            " font-size: 12px; font-weight: 600; padding: 0 14px; }"
                            "QToolButton:pressed { background: rgba(255,199,46,204); }";
    auto* cancel = makeButton("trimCancel", "Cancel", "Cancel trim", trimPair, callbacks_.onTrimCancel);
    auto* commit = makeButton("trimCommit", "Trim", "Trim", trimPair, callbacks_.onTrimCommit);
    // The narrowest rows have room only for the symbols: a cross and a tick, drawn.
    auto* cancelIcon = makeButton("trimCancelIcon", QString(), "Cancel trim", trimPair, callbacks_.onTrimCancel);
    auto* commitIcon = makeButton("trimCommitIcon", QString(), "Trim", trimPair, callbacks_.onTrimCommit);
    cancelIcon->setIcon(drawnSymbol(Symbol::xmark, white(0.85), 12));
    // Its cross dims to 0.6 while pressed, as the word "Cancel" does.
    connect(cancelIcon, &QToolButton::pressed, cancelIcon, [cancelIcon] { cancelIcon->setIcon(drawnSymbol(Symbol::xmark, white(0.6), 12)); });
    connect(cancelIcon, &QToolButton::released, cancelIcon, [cancelIcon] { cancelIcon->setIcon(drawnSymbol(Symbol::xmark, white(0.85), 12)); });
    commitIcon->setIcon(drawnSymbol(Symbol::checkmark, Qt::black, 13));
    for (auto* b : {cancel, commit}) b->setFixedHeight(28);
    for (auto* b : {cancelIcon, commitIcon}) {
        b->setFixedSize(32, 28);
        b->setIconSize(QSize(14, 14));
    }
    cancel->setStyleSheet(secondary);
    cancelIcon->setStyleSheet(QString(secondary).replace("padding: 0 12px", "padding: 0"));
    commit->setStyleSheet(primary);
    commitIcon->setStyleSheet(QString(primary).replace("padding: 0 14px", "padding: 0"));
    for (auto* b : {cancel, commit, cancelIcon, commitIcon}) pair->addWidget(b);
    tb->addWidget(trimPair);
    trimReadout_ = new QLabel(trimButtons_);
    trimReadout_->setObjectName("trimReadout");
    trimReadout_->setFont(mono);
    tb->addWidget(trimReadout_);
    h->addWidget(trimButtons_);
    // The transport and the tools draw their symbols themselves: no font on the machine needs them.
    const auto chrome = [](const QString& name, Symbol symbol, double iconSize, int side, const QString& help, QWidget* parent,
                           std::function<void()> action) {
        auto* b = new ChromeButton(symbol, iconSize, side, parent);
        b->setObjectName(name);
        b->setToolTip(help);
        b->setAccessibleName(help);
        QObject::connect(b, &QToolButton::clicked, b, [action = std::move(action)] {
            if (action) action();
        });
        return b;
    };
    const auto chip = [](const QString& name, const QString& title, Symbol symbol, const QString& help, QWidget* parent,
                         std::function<void()> action) {
        auto* c = new EditChip(title, symbol, help, parent);
        c->setObjectName(name);
        QObject::connect(c, &QToolButton::clicked, c, [action = std::move(action)] {
            if (action) action();
        });
        return c;
    };
    th->addWidget(chrome("back10", Symbol::goBackward10, 22, 36, "Back 10s", transport_, callbacks_.onRewind10));
    th->addWidget(chrome("playPause", Symbol::play, 28, 40, "Play", transport_, callbacks_.onPlayPause));
    th->addWidget(chrome("forward10", Symbol::goForward10, 22, 36, "Forward 10s", transport_, callbacks_.onForward10));
    toolBox->addWidget(chip("backdropChip", "Background", Symbol::backdrop, "Background", tools_, callbacks_.onBackdrop));
    toolBox->addWidget(chip("trimChip", "Trim", Symbol::scissors, "Trim (Ctrl+T)", tools_, callbacks_.onTrim));
    toolBox->addWidget(chip("scriptChip", "Script", Symbol::textQuote, "Show Script (Ctrl+\\)", tools_, callbacks_.onToggleScript));
    // The playback speed: a menu of the five speeds on a button that shows the current one.
    auto* speed = makeButton("speed", speedLabel(controls_.speed), "Playback speed", tools_, nullptr);
    // The menu opens on a click, not on the press an instant pop-up waits for: a screen reader's
    // press (and its show-menu action, which Qt ignores on instant pop-ups) reaches it too. It opens
    // after the click returns, since the menu runs a loop of its own.
    speed->setPopupMode(QToolButton::DelayedPopup);
    connect(speed, &QToolButton::clicked, speed, [speed] { QTimer::singleShot(0, speed, &QToolButton::showMenu); });
    auto* speeds = new QMenu(speed);
    speeds->setObjectName("speedMenu");
    for (rc::PlaybackSpeed s : rc::allPlaybackSpeeds()) {
        QAction* a = speeds->addAction(speedLabel(s));
        a->setCheckable(true);
        a->setData(rc::rate(s));
        connect(a, &QAction::triggered, this, [this, s] {
            if (callbacks_.onSpeed) callbacks_.onSpeed(s);
        });
    }
    speed->setMenu(speeds);
    speed->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
    toolBox->addWidget(speed);
    toolBox->addWidget(chrome("mute", Symbol::speakerWave, 16, 32, "Mute (M)", tools_, callbacks_.onToggleMute));
    toolBox->addWidget(chrome("fullscreen", Symbol::expand, 18, 32, "Fullscreen (F)", tools_, callbacks_.onFullscreen));
    row->setGeometry(0, 80, width(), 64);

    // Whole milliseconds rounded up, on precise timers: a schedule never runs faster than its rate.
    // Each is a named child of the bar, so the schedule can be read from outside.
    struct Schedule {
        QTimer* timer;
        int hz;
        const char* name;
    };
    for (const Schedule& s : {Schedule{&readoutTimer_, 30, "readoutSchedule"}, Schedule{&stripTimer_, 60, "stripSchedule"},
                              Schedule{&waveformTimer_, 120, "waveformSchedule"}}) {
        s.timer->setParent(this);
        s.timer->setObjectName(s.name);
        s.timer->setTimerType(Qt::PreciseTimer);
        s.timer->setInterval((1000 + s.hz - 1) / s.hz);
    }
    connect(&readoutTimer_, &QTimer::timeout, this, [this] { refreshReadouts(); });
    connect(&stripTimer_, &QTimer::timeout, strip_, qOverload<>(&QWidget::update));
    connect(&waveformTimer_, &QTimer::timeout, waveform_, qOverload<>(&QWidget::update));
    refresh();
}

QToolButton* EditBar::button(const QString& name) const { return findChild<QToolButton*>(name); }

QString EditBar::speedLabel(rc::PlaybackSpeed speed) {
    return QString::number(rc::rate(speed)) + QStringLiteral("×");
}

void EditBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(22, 22, 24));
    p.fillRect(QRectF(0, 0, width(), 0.5), white(0.08));
}

void EditBar::resizeEvent(QResizeEvent*) {
    layoutUpper();
    refresh();
}

void EditBar::layoutUpper() {
    upper_->setGeometry(0, 0, width(), 80);
    strip_->setGeometry(0, 0, width(), 26);
    waveform_->setGeometry(0, 26, width(), 54);
    overlay_->setGeometry(0, 0, width(), 80);
}

double EditBar::clockTime() const { return state_.extrapolatedTime(std::chrono::system_clock::now()); }

void EditBar::tick() {
    refreshReadouts();
    waveform_->update();
    strip_->update();
}

void EditBar::refreshReadouts() {
    const double t = clockTime();
    const auto fmt = [](double s) {
        return QString::fromStdString(rc::formatMinutesSeconds(std::isfinite(s) ? s : 0, rc::MinutesSecondsFormat::padded));
    };
    time_->setText(QString("<span style='color:#e06098'>%1</span> <span style='color:rgba(255,255,255,89)'>/</span> "
                           "<span style='color:rgba(255,255,255,140)'>%2</span>")
                       .arg(fmt(t), fmt(state_.duration)));
    // "Current:" only where the row has room for the widest trim layout.
    const QString current = trimLayoutLevel(controls_.trimActive, width()) == 0
                                ? QString("<span style='color:rgba(255,255,255,140)'>Current:</span>&nbsp;"
                                          "<span style='color:white'>%1</span>&nbsp;&nbsp;&nbsp;")
                                      .arg(fmt(t))
                                : QString();
    trimReadout_->setText(current + QString("<span style='color:rgba(255,199,46,217)'>Trimmed:</span>&nbsp;"
                                            "<span style='color:rgb(255,199,46)'>%1</span>")
                                        .arg(fmt(trim_.keptDuration())));
    // A skip moves the playhead only while it has room that way: at the start "Back 10s" would
    // do nothing, at the end "Forward 10s", and a button that does nothing is shown disabled.
    // The readouts run at every seek and while playing, so the buttons follow the playhead.
    const double edge = 1e-3;
    const double end = std::isfinite(state_.duration) ? state_.duration : 0;
    if (auto* b = chromeButton("back10")) b->setEnabled(std::isfinite(t) && t > edge);
    if (auto* b = chromeButton("forward10")) b->setEnabled(std::isfinite(t) && t < end - edge);
}

void EditBar::showPlayhead() { tick(); }

void EditBar::refresh() {
    const bool trim = controls_.trimActive;
    time_->setVisible(!trim);
    trimButtons_->setVisible(trim);
    const bool icons = trimLayoutLevel(trim, width()) == 2;
    for (const char* name : {"trimCancel", "trimCommit"}) button(name)->setVisible(!icons);
    for (const char* name : {"trimCancelIcon", "trimCommitIcon"}) button(name)->setVisible(icons);
    overlay_->setVisible(trim);
    strip_->setAttribute(Qt::WA_TransparentForMouseEvents, trim);
    if (trim) overlay_->raise();
    if (auto* c = chip("backdropChip")) {
        c->setVisible(!trim);
        c->setActive(controls_.backdrop.has_value() || backdropPanelOpen_);
    }
    if (auto* c = chip("trimChip")) c->setVisible(!trim);
    if (auto* c = chip("scriptChip")) {
        c->setVisible(controls_.scriptEnabled);
        c->setActive(controls_.scriptVisible);
        c->setHelp(controls_.scriptVisible ? "Hide Script (Ctrl+\\)" : "Show Script (Ctrl+\\)");
    }
    if (auto* b = chromeButton("mute")) {
        b->setVisible(state_.hasAudio);
        b->setSymbol(state_.isMuted ? Symbol::speakerSlash : Symbol::speakerWave);
        b->setToolTip(state_.isMuted ? "Unmute (M)" : "Mute (M)");
        b->setAccessibleName(b->toolTip());
    }
    if (auto* b = button("speed")) {
        b->setVisible(!trim);
        b->setText(speedLabel(controls_.speed));
        b->setToolTip("Playback speed " + speedLabel(controls_.speed));
        if (QMenu* menu = b->menu())
            for (QAction* a : menu->actions()) a->setChecked(a->data().toDouble() == rc::rate(controls_.speed));
    }
    if (auto* b = chromeButton("playPause")) {
        b->setSymbol(state_.isPlaying ? Symbol::pause : Symbol::play);
        b->setToolTip(state_.isPlaying ? "Pause" : "Play");
        b->setAccessibleName(b->toolTip());
    }
    waveform_->refresh();
    strip_->refresh();
    for (QTimer* timer : {&readoutTimer_, &stripTimer_, &waveformTimer_}) {
        if (!state_.isPlaying) timer->stop();
        else if (!timer->isActive()) timer->start();
    }
    layoutUpper();
    tick();
    layoutRow();
    overlay_->update();
}

} // namespace quillora::viewer

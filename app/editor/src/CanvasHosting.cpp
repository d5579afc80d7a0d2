#include "quillora/editor/CanvasHosting.h"

#include "quillora/editor/DrawingConstraints.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/editorcontrols/CanvasInspectorBridge.h"
#include "quillora/tools/DrawingTools.h"
#include "quillora/tools/TextReading.h"

#include <QCoreApplication>

#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <cmath>

namespace quillora::editor {

void installDrawingTools(canvas::AnnotationCanvasWidget& canvas) {
    tools::ToolEnvironment environment;
    // The tools outlive no canvas: the controller that owns the factory belongs to the widget.
    auto* controller = &canvas.controller();
    environment.backgroundImage = [controller] { return controller->backgroundImage(); };
    environment.canvasColor = controller->canvasColor;
    const QWindow* window = canvas.window() ? canvas.window()->windowHandle() : nullptr;
    environment.backingScale = window ? window->devicePixelRatio() : 2;
    controller->setToolFactory(tools::makeDrawingToolFactory(std::move(environment)));
    auto bridge = std::make_shared<editorcontrols::CanvasInspectorBridge>(*controller);
    controller->sizeStepKeyHandler = [bridge](const std::string& character) {
        return bridge->handleSizeStepKey(character, canvas::ModifierFlags{});
    };
}

std::shared_ptr<tools::text::HighlightTextDetector> makeApplicationHighlightDetector() {
    auto recognise = [](const platform::RgbaImage& image, ocr::RecognitionLevel level, tools::text::TextRead& read) {
        return tools::text::recognizeTextLines(image, level, read);
    };
    auto mainQueue = [](std::function<void()> delivery) {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(delivery), Qt::QueuedConnection);
    };
    return std::make_shared<tools::text::HighlightTextDetector>(tools::text::TextReadQueue::shared(), recognise,
                                                                mainQueue);
}

void stopTextReading(canvas::CanvasController& canvas) {
    canvas.waitingHighlightStrokes().clear();
    if (auto* detector = canvas.highlightDetector()) detector->stop();
}

QRect cropBarFrame(const QRectF& crop, const QSizeF& bar, const QRectF& visible) {
    double y = crop.bottom() + 10;
    if (y + bar.height() > visible.bottom()) y = crop.top() - 10 - bar.height();
    if (y < visible.top()) y = std::min(visible.bottom(), crop.bottom()) - 10 - bar.height();
    double x = crop.center().x() - bar.width() / 2;
    x = std::max(x, visible.left());
    x = std::min(x, visible.right() - bar.width());
    return QRect(int(std::lround(x)), int(std::lround(y)), int(std::lround(bar.width())), int(std::lround(bar.height())));
}

QRect cropLockFrame(const QRectF& crop, const QSizeF& badge, const QRectF& visible) {
    double x = crop.right() + 6;
    x = std::min(std::max(x, visible.left()), visible.right() - badge.width());
    double y = crop.top() - 6 - badge.height();
    y = std::min(std::max(y, visible.top()), visible.bottom() - badge.height());
    return QRect(int(std::lround(x)), int(std::lround(y)), int(std::lround(badge.width())),
                 int(std::lround(badge.height())));
}

CanvasCropChrome::CanvasCropChrome(canvas::AnnotationCanvasWidget* canvas, std::function<void()> onApplyCrop,
                                   std::function<void()> onShowWholeImage)
    : QObject(canvas), canvas_(canvas), onApplyCrop_(std::move(onApplyCrop)),
      onShowWholeImage_(std::move(onShowWholeImage)) {
    state_.setAspect(canvas->controller().cropAspect());
    canvas->viewport()->installEventFilter(this);
}

CanvasCropChrome::~CanvasCropChrome() = default;

editorcontrols::CropBarView* CanvasCropChrome::cropBarView() const {
    return cropBar_ ? static_cast<editorcontrols::CropBarView*>(cropBar_->hostingView()) : nullptr;
}

bool CanvasCropChrome::eventFilter(QObject* watched, QEvent* event) {
    if (canvas_ && watched == canvas_->viewport() &&
        (event->type() == QEvent::Paint || event->type() == QEvent::Resize || event->type() == QEvent::Show))
        scheduleUpdate();
    return false;
}

void CanvasCropChrome::scheduleUpdate() {
    // Moving the bar while the viewport paints would paint again at once; place it just after.
    if (updateScheduled_ || updating_) return;
    updateScheduled_ = true;
    QPointer<CanvasCropChrome> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->updateScheduled_ = false;
        self->update();
    });
}

double CanvasCropChrome::imagePixelScale() const {
    const auto& c = canvas_->controller();
    const auto& image = c.backgroundImage();
    const Rect r = c.imageRect();
    if (image && r.width() > 0) return double(image->width) / r.width();
    return 1;
}

void CanvasCropChrome::makeCropBar() {
    QPointer<CanvasCropChrome> self(this);
    editorcontrols::CropBarCallbacks callbacks;
    callbacks.onShapeMenu = [self] {
        if (self) self->state_.setShowingAspectPicker(true);
    };
    callbacks.onSelectAspect = [self](CropAspect aspect) {
        if (self) self->setCropAspect(aspect);
    };
    callbacks.onCancel = [self] {
        if (self) self->cancel();
    };
    callbacks.onApply = [self] {
        if (self) self->apply();
    };
    callbacks.onReset = [self] {
        if (self) self->reset();
    };
    auto* view = new editorcontrols::CropBarView(&state_, std::move(callbacks));
    cropBar_ = new editorcontrols::CropBarContainer(view, canvas_->viewport());
    cropBar_->setObjectName("cropBar");
}

void CanvasCropChrome::update() {
    if (!canvas_ || updating_) return;
    updating_ = true;
    auto& c = canvas_->controller();
    const auto pending = c.pendingCropRect();
    const Rect crop = pending ? pending->standardized() : Rect();
    if (pending && crop.width() > 1 && crop.height() > 1) {
        if (!cropBar_) makeCropBar();
        const double scale = imagePixelScale();
        const Rect bounds(0, 0, c.canvasSize().width, c.canvasSize().height);
        const double left = std::max(crop.minX(), bounds.minX()), right = std::min(crop.maxX(), bounds.maxX());
        const double top = std::max(crop.minY(), bounds.minY()), bottom = std::min(crop.maxY(), bounds.maxY());
        const QSizeF pixels = right > left && bottom > top
                                  ? QSizeF(std::ceil((right - left) * scale), std::ceil((bottom - top) * scale))
                                  : QSizeF(0, 0);
        state_.setPixelSize(pixels);
        state_.setCanReset(c.cropRect().has_value());
        const QString content = QString("%1 %2 %3 %4")
                                    .arg(int(state_.aspect()))
                                    .arg(state_.canReset() ? "true" : "false")
                                    .arg(qint64(pixels.width()))
                                    .arg(qint64(pixels.height()));
        if (content != content_) {
            // The bar is measured again once its new content has laid itself out.
            content_ = content;
            scheduleUpdate();
        }
        const QSize barSize = cropBar_->fittingSize();
        const QRectF visible = QRectF(canvas_->viewport()->rect()).adjusted(8, 8, -8, -8);
        const QPointF topLeft = canvas_->toViewport(crop.origin);
        const QPointF bottomRight = canvas_->toViewport(Point{crop.maxX(), crop.maxY()});
        const QRectF cropInView(topLeft, bottomRight);
        const QRect frame = cropBarFrame(cropInView, QSizeF(barSize), visible);
        cropBar_->setFrame(frame);
        cropBar_->setVisible(QRectF(frame).intersects(visible.adjusted(-8, -8, 8, 8)));
        cropBar_->raise();
        placeLockBadge(cropInView, visible);
    } else {
        state_.setShowingAspectPicker(false);
        if (cropBar_) cropBar_->hide();
        if (cropLock_) cropLock_->hide();
    }
    updating_ = false;
}

void CanvasCropChrome::placeLockBadge(const QRectF& crop, const QRectF& visible) {
    if (canvas_->controller().cropAspect() == CropAspect::free) {
        if (cropLock_) cropLock_->hide();
        return;
    }
    if (!cropLock_) {
        QPointer<CanvasCropChrome> self(this);
        auto* badge = new editorcontrols::CropLockBadge([self] {
            if (self) self->setCropAspect(CropAspect::free);
        });
        cropLock_ = new editorcontrols::CropBarContainer(badge, canvas_->viewport());
        cropLock_->setObjectName("cropLock");
    }
    cropLock_->setFrame(cropLockFrame(crop, QSizeF(cropLock_->fittingSize()), visible));
    cropLock_->show();
    cropLock_->raise();
}

void CanvasCropChrome::setCropAspect(CropAspect aspect) {
    if (!canvas_) return;
    auto& c = canvas_->controller();
    c.setCropAspect(aspect);
    state_.setAspect(aspect);
    state_.setShowingAspectPicker(false);
    const Rect image = c.imageRect();
    if (auto r = ratio(aspect, image.size); r && c.pendingCropRect())
        c.setPendingCropRect(fittedRect(*c.pendingCropRect(), *r, image));
    update();
    c.publishSelectionState();
    canvas_->viewport()->update();
}

void CanvasCropChrome::apply() {
    if (!canvas_) return;
    const bool applied = canvas_->controller().applyPendingCrop();
    canvas_->viewport()->update();
    update();
    if (applied && onApplyCrop_) onApplyCrop_();
}

void CanvasCropChrome::cancel() {
    if (!canvas_) return;
    canvas_->controller().discardPendingCrop();
    canvas_->viewport()->update();
    update();
}

void CanvasCropChrome::reset() {
    if (!canvas_) return;
    auto& c = canvas_->controller();
    if (!c.cropRect()) return;
    c.removeCrop();
    c.setPendingCropRect(std::nullopt);
    c.setCropAspect(CropAspect::free);
    state_.setAspect(CropAspect::free);
    canvas_->viewport()->update();
    update();
    if (onShowWholeImage_) onShowWholeImage_();
}

} // namespace quillora::editor

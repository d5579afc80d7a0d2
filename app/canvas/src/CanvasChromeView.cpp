#include "quillora/canvas/CanvasChromeView.h"

#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editorcontrols/CalloutInspector.h"
#include "quillora/editorcontrols/ChromeOverlay.h"
#include "quillora/editorcontrols/ControlStyles.h"
#include "quillora/editorcontrols/CropBar.h"
#include "quillora/platform/desktop/DesktopPreferences.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QTimer>

#include <cmath>

namespace quillora::canvas {

using namespace editor;
namespace ec = editorcontrols;

namespace {

// The handle's fades follow the desktop's reduce-motion setting (or the controls' own switch).
bool handleFadesReduced() {
    return ec::ConnectionHandleButton::reduceMotion() || platform::desktop::MotionPreference::shared().reducesMotion();
}

QRect toQRect(const Rect& r) {
    return QRect(int(std::lround(r.minX())), int(std::lround(r.minY())), int(std::lround(r.width())),
                 int(std::lround(r.height())));
}

QColor toQColor(const Color& c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

// The system's red, for a handle that removes a connection.
const QColor systemRed(255, 59, 48);
// The hint's secondary text on the window background of the dark controls.
const QColor hintTextColor(255, 255, 255, 140);

QFont hintFont() { return ec::controlFont(11, QFont::Medium); }

} // namespace

// --- the handle as the fades see it -------------------------------------------------------------------

class CanvasChromeView::HandleView final : public ConnectionHandleFade::View {
public:
    explicit HandleView(CanvasChromeView& owner) : owner_(owner) {}

    bool isHidden() const override { return !owner_.handle_ || owner_.handle_->isHidden(); }
    double alpha() const override { return effect() ? effect()->opacity() : 1; }
    void setHidden(bool hidden) override {
        if (!owner_.handle_) return;
        owner_.handle_->setHidden(hidden);
        updateMask();
    }
    void setAlpha(double alpha) override {
        stop();
        if (auto* e = effect()) e->setOpacity(alpha);
        updateMask();
    }
    void animateAlpha(double target, double seconds, std::function<void()> completion) override {
        stop();
        auto* e = effect();
        if (!e) return;
        if (seconds <= 0) {
            e->setOpacity(target);
            updateMask();
            if (completion) completion();
            return;
        }
        auto* animation = new QPropertyAnimation(e, "opacity", e);
        animation->setDuration(int(std::lround(seconds * 1000)));
        animation->setStartValue(e->opacity());
        animation->setEndValue(target);
        animation->setEasingCurve(QEasingCurve::OutQuad);
        QObject::connect(animation, &QPropertyAnimation::finished, e, [this, animation, completion] {
            if (animation_ == animation) animation_ = nullptr;
            updateMask();
            if (completion) completion();
        });
        animation_ = animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    void updateCaretTimer() override {
        if (owner_.handle_) owner_.handle_->updateCaretTimer();
    }

private:
    QGraphicsOpacityEffect* effect() const {
        return owner_.handle_ ? qobject_cast<QGraphicsOpacityEffect*>(owner_.handle_->graphicsEffect()) : nullptr;
    }
    // A fade that is taken over never reports its end.
    void stop() {
        if (QPropertyAnimation* running = animation_) {
            animation_ = nullptr;
            QObject::disconnect(running, &QPropertyAnimation::finished, nullptr, nullptr);
            running->stop();
        }
    }
    void updateMask() {
        if (owner_.overlay_) owner_.overlay_->updateMask();
    }

    CanvasChromeView& owner_;
    QPointer<QPropertyAnimation> animation_;
};

// --- construction -----------------------------------------------------------------------------------------

CanvasChromeView::CanvasChromeView(AnnotationCanvasWidget& canvas)
    : canvas_(&canvas), cropState_(std::make_unique<ec::CropBarState>()),
      handleView_(std::make_unique<HandleView>(*this)) {
    // The aspect picker closes itself (a choice or a click outside): the canvas's model follows.
    QObject::connect(cropState_.get(), &ec::CropBarState::changed, cropState_.get(), [this] {
        if (applyingCropState_ || !canvas_) return;
        if (!cropState_->showingAspectPicker() && canvas_->controller().cropBarState().showingAspectPicker) {
            canvas_->controller().cropAspectPickerClosed();
            cropModel_.showingAspectPicker = false;
        }
    });
}

CanvasChromeView::~CanvasChromeView() {
    *alive_ = false;
    // The controls go first: their callbacks and the states they show belong to this object.
    delete overlay_.data();
    delete hint_.data();
}

void CanvasChromeView::runAction(const std::function<void(CanvasController&)>& action) {
    if (!canvas_) return;
    ++actionDepth_;
    action(canvas_->controller());
    --actionDepth_;
    if (canvas_) canvas_->viewport()->update();
}

bool CanvasChromeView::ensureOverlay() {
    if (!canvas_) return false;
    if (!overlay_) {
        overlay_ = new ec::AnnotationChromeView(canvas_->viewport());
        overlay_->setObjectName("chromeOverlay");
        overlay_->setGeometry(canvas_->viewport()->rect());
        overlay_->show();
        overlay_->raise();
    }
    return true;
}

void CanvasChromeView::viewportResized() {
    if (overlay_ && canvas_) overlay_->setGeometry(canvas_->viewport()->rect());
}

// --- connection handle and hint --------------------------------------------------------------------------------

void CanvasChromeView::makeHandle(const Rect& frame) {
    handle_ = new ec::ConnectionHandleButton(overlay_);
    handle_->setObjectName("connectionHandle");
    handle_->setGeometry(toQRect(frame));
    handle_->setFont(ec::controlFont(18, QFont::DemiBold));
    handle_->setGraphicsEffect(new QGraphicsOpacityEffect(handle_));
    handle_->hide();
    auto canvasPoint = [this](QMouseEvent* e) {
        return canvas_->toCanvas(handle_->mapTo(canvas_->viewport(), e->position()));
    };
    handle_->onDown = [this, canvasPoint](QMouseEvent* e) {
        runAction([&](CanvasController& c) { c.connectionHandleDown(canvasPoint(e)); });
    };
    handle_->onDrag = [this, canvasPoint](QMouseEvent* e) {
        runAction([&](CanvasController& c) { c.connectionHandleDragged(canvasPoint(e), translateModifiers(e->modifiers())); });
    };
    handle_->onUp = [this, canvasPoint](QMouseEvent* e) {
        const bool accepts = handle_ && handle_->acceptsPoint(e->position());
        runAction([&](CanvasController& c) { c.connectionHandleUp(canvasPoint(e), accepts); });
    };
    handle_->onHover = [this](bool hovering) {
        runAction([&](CanvasController& c) { c.connectionHandleHovered(hovering); });
    };
    handle_->onPress = [this] {
        runAction([](CanvasController& c) { c.connectionHandlePressed(); });
    };
    // A finger on a note's handle drags the arrow out as a touch gesture; the label placeholder of
    // a free arrow takes a finger as a click instead (showConnectionHandle sets which).
    auto touchPoint = [this](QPointF p) { return canvas_->toCanvas(handle_->mapTo(canvas_->viewport(), p)); };
    handle_->onTouchMove = [this, touchPoint](QPointF p) {
        runAction([&](CanvasController& c) { c.touchMoved(touchPoint(p), translateModifiers(QGuiApplication::queryKeyboardModifiers())); });
    };
    handle_->onTouchEnd = [this, touchPoint](QPointF p) {
        runAction([&](CanvasController& c) { c.touchEnded(touchPoint(p)); });
    };
    handle_->onTouchCancel = [this] {
        runAction([](CanvasController& c) { c.rollBackInputTransaction(); });
    };
}

void CanvasChromeView::showConnectionHandle(const ConnectionHandleModel& model) {
    if (!ensureOverlay()) return;
    if (!handle_) makeHandle(model.frame);
    handle_->setGeometry(toQRect(model.frame));
    if (model.hasSubjectNote) {
        handle_->onTouchBegin = [this](QPointF p) {
            const Point at = canvas_->toCanvas(handle_->mapTo(canvas_->viewport(), p));
            runAction([&](CanvasController& c) { c.beginArrowDragFromHandle(at); });
        };
    } else {
        handle_->onTouchBegin = nullptr;
    }
    fade_.show(*handleView_, handleFadesReduced());
    handle_->labelPreview = model.labelPreview;
    handle_->updateCaretTimer();
    if (handle_->showsCaret != model.showsCaret) {
        handle_->showsCaret = model.showsCaret;
        handle_->updateCaretTimer();
        handle_->update();
    }
    handle_->setTint(model.tint ? std::optional<QColor>(toQColor(*model.tint)) : std::nullopt);
    handle_->previewScale = model.previewScale;
    handle_->excludedHandle =
        model.excludedHandle ? std::optional<QPointF>(QPointF(model.excludedHandle->x, model.excludedHandle->y))
                             : std::nullopt;
    switch (model.background) {
    case ConnectionHandleModel::Background::accent: handle_->layerBackground = ec::accentColor(); break;
    case ConnectionHandleModel::Background::removal: handle_->layerBackground = systemRed; break;
    case ConnectionHandleModel::Background::clear: handle_->layerBackground = QColor(); break;
    }
    handle_->layerCornerRadius = model.cornerRadius;
    handle_->layerBorderWidth = model.borderWidth;
    handle_->layerBorderColor = model.borderWidth > 0 ? QColor(Qt::white) : QColor();
    handle_->setText(QString::fromStdString(model.title));
    handle_->titleFont = ec::controlFont(model.titleSize, QFont::Medium);
    handle_->titleColor = model.titleColor == ConnectionHandleModel::TitleColor::white ? QColor(Qt::white)
                                                                                       : toQColor(secondaryLabelColor);
    handle_->setAccessibleName(QString::fromStdString(model.accessibilityLabel));
    handle_->setAccessibleDescription(QString::fromStdString(model.accessibilityHelp));
    handle_->setToolTip(QString::fromStdString(model.toolTip));
    handle_->raise();
    handle_->update();
    overlay_->updateMask();
}

void CanvasChromeView::hideConnectionChrome() {
    hideHintLabel();
    if (handle_) fade_.hide(*handleView_, handleFadesReduced());
}

double CanvasChromeView::hintLabelFittedWidth(const std::string& text) {
    // The label's text plus the small insets a fitted label keeps.
    return std::ceil(QFontMetricsF(hintFont()).horizontalAdvance(QString::fromStdString(text))) + 4;
}

void CanvasChromeView::showHintLabel(const std::string& text, const Rect& frame) {
    if (!ensureOverlay()) return;
    if (!hint_) {
        // Beside the overlay rather than in it: the overlay's mask, which lets clicks through,
        // would also cut the label (which never takes clicks) out of sight.
        hint_ = new ec::ConnectionHintLabel(canvas_->viewport());
        hint_->setObjectName("connectionHint");
        hint_->setFont(hintFont());
        hint_->setAlignment(Qt::AlignCenter);
        const QColor background = ec::toolbarBackgroundColor();
        hint_->setStyleSheet(QStringLiteral("background-color: rgb(%1, %2, %3); color: rgba(%4, %5, %6, %7); "
                                            "border-radius: 5px;")
                                 .arg(background.red())
                                 .arg(background.green())
                                 .arg(background.blue())
                                 .arg(hintTextColor.red())
                                 .arg(hintTextColor.green())
                                 .arg(hintTextColor.blue())
                                 .arg(hintTextColor.alpha()));
    }
    hint_->setText(QString::fromStdString(text));
    hint_->setGeometry(toQRect(frame));
    hint_->show();
    hint_->raise();
}

void CanvasChromeView::hideHintLabel() {
    if (hint_) hint_->hide();
}

// --- callout inspector ------------------------------------------------------------------------------------------

bool CanvasChromeView::hasCalloutInspector() const { return inspector_ != nullptr; }

void CanvasChromeView::showCalloutInspector(const CalloutAnnotation& note) {
    if (!ensureOverlay()) return;
    if (!inspector_) {
        inspectorState_ = std::make_unique<ec::CalloutInspectorState>();
        inspector_ = new ec::CalloutInspectorContainer(
            inspectorState_.get(),
            [this](CalloutFontTier tier) { runAction([&](CanvasController& c) { c.setSelectedCalloutFontTier(tier); }); },
            [this](ec::CalloutMode mode) {
                runAction([&](CanvasController& c) { c.setSelectedCalloutMode(ec::calloutShapeFor(mode)); });
            },
            [this](NoteAlignment alignment) {
                runAction([&](CanvasController& c) { c.setSelectedCalloutAlignment(alignment); });
            },
            overlay_);
        inspector_->setObjectName("calloutInspector");
        inspector_->hide();
    }
    inspectorState_->syncFromCallout(note);
    inspector_->show();
    inspector_->raise();
}

void CanvasChromeView::syncCalloutInspector(const CalloutAnnotation& note) {
    if (inspectorState_) inspectorState_->syncFromCallout(note);
}

void CanvasChromeView::hideCalloutInspector() {
    if (inspector_) inspector_->hide();
}

std::optional<Rect> CanvasChromeView::calloutInspectorFrame() const {
    if (!inspector_ || inspector_->isHidden()) return std::nullopt;
    const QRect g = inspector_->geometry();
    return Rect(g.x(), g.y(), g.width(), g.height());
}

Size CanvasChromeView::calloutInspectorPreferredSize(double availableWidth) {
    if (!inspectorState_) return Size{0, 0};
    inspectorState_->updateRows(availableWidth);
    const QSizeF s = inspectorState_->preferredSize();
    return Size{s.width(), s.height()};
}

void CanvasChromeView::placeCalloutInspector(const Rect& frame) {
    if (!inspector_) return;
    const QRect g = toQRect(frame);
    if (inspector_->geometry() != g) inspector_->setGeometry(g);
    inspector_->show();
    inspector_->raise();
}

// --- crop bar and badge ------------------------------------------------------------------------------------------

ec::CropBarView* CanvasChromeView::cropBarView() const {
    return cropBar_ ? static_cast<ec::CropBarView*>(cropBar_->hostingView()) : nullptr;
}

void CanvasChromeView::syncCropBarState(const CropBarModel& model) {
    cropModel_ = model;
    if (actionDepth_ == 0) return applyCropBarState();
    // Inside a bar's own button: the bar takes its new content on the next turn.
    if (cropStateFlushQueued_ || !canvas_) return;
    cropStateFlushQueued_ = true;
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, canvas_.data(), [this, alive] {
        if (alive.expired()) return;
        cropStateFlushQueued_ = false;
        applyCropBarState();
    });
}

void CanvasChromeView::applyCropBarState() {
    auto& s = *cropState_;
    const CropBarModel& m = cropModel_;
    applyingCropState_ = true;
    if (s.aspect() != m.aspect) s.setAspect(m.aspect);
    const QSizeF pixels(m.pixelSize.width, m.pixelSize.height);
    if (s.pixelSize() != pixels) s.setPixelSize(pixels);
    if (s.canReset() != m.canReset) s.setCanReset(m.canReset);
    if (s.showingAspectPicker() != m.showingAspectPicker) s.setShowingAspectPicker(m.showingAspectPicker);
    applyingCropState_ = false;
}

void CanvasChromeView::makeCropBar() {
    ec::CropBarCallbacks callbacks;
    callbacks.onShapeMenu = [this] { runAction([](CanvasController& c) { c.showCropAspectPicker(); }); };
    callbacks.onSelectAspect = [this](CropAspect aspect) {
        runAction([&](CanvasController& c) { c.setCropAspect(aspect); });
    };
    callbacks.onCancel = [this] { runAction([](CanvasController& c) { c.cancelCropFromBar(); }); };
    callbacks.onApply = [this] { runAction([](CanvasController& c) { c.applyPendingCrop(); }); };
    callbacks.onReset = [this] { runAction([](CanvasController& c) { c.removeCrop(); }); };
    auto* view = new ec::CropBarView(cropState_.get(), std::move(callbacks));
    cropBar_ = new ec::CropBarContainer(view, overlay_);
    cropBar_->setObjectName("cropBar");
    cropBar_->hide();
}

Size CanvasChromeView::cropBarFittingSize() {
    if (!ensureOverlay()) return Size{0, 0};
    if (!cropBar_) makeCropBar();
    const QSize s = cropBar_->fittingSize();
    return Size{double(s.width()), double(s.height())};
}

void CanvasChromeView::placeCropBar(const Rect& frame, bool visible) {
    if (!cropBar_) return;
    cropBar_->setFrame(toQRect(frame));
    cropBar_->setVisible(visible);
    if (visible) cropBar_->raise();
}

void CanvasChromeView::hideCropBar() {
    if (cropBar_) cropBar_->hide();
}

Size CanvasChromeView::cropLockFittingSize() {
    if (!ensureOverlay()) return Size{0, 0};
    if (!cropLock_) {
        auto* badge = new ec::CropLockBadge(
            [this] { runAction([](CanvasController& c) { c.setCropAspect(CropAspect::free); }); });
        cropLock_ = new ec::CropBarContainer(badge, overlay_);
        cropLock_->setObjectName("cropLock");
        cropLock_->hide();
    }
    const QSize s = cropLock_->fittingSize();
    return Size{double(s.width()), double(s.height())};
}

void CanvasChromeView::placeCropLock(const Rect& frame) {
    if (!cropLock_) return;
    cropLock_->setFrame(toQRect(frame));
    cropLock_->show();
    cropLock_->raise();
}

void CanvasChromeView::hideCropLock() {
    if (cropLock_) cropLock_->hide();
}

void CanvasChromeView::cursorRectsInvalidated() {
    if (canvas_) canvas_->applyCursorRect();
}

} // namespace quillora::canvas

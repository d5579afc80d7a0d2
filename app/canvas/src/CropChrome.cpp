// The crop bar beside a pending crop (what it shows, where it goes), the lock
// badge of a fixed aspect, what the bar's buttons do on the canvas, leaving the crop tool, and the
// canvas's cursor rectangle while a crop is edited.
#include "quillora/canvas/CanvasChrome.h"
#include "quillora/canvas/CanvasController.h"

#include "quillora/platform/RgbaImage.h"

#include <cmath>

namespace quillora::canvas {

using namespace editor;

// --- placement rules ------------------------------------------------------------------------------------

Rect cropBarFrameFor(const Rect& crop, Size bar, const Rect& inner) {
    const Rect c = crop.standardized();
    const double w = bar.width, h = bar.height;
    double y = c.maxY() + 10;                                              // below
    if (y + h > inner.maxY()) y = c.minY() - 10 - h;                       // above
    if (y < inner.minY()) y = std::min(inner.maxY(), c.maxY()) - 10 - h;   // inside, above the lower edge
    double x = c.midX() - w / 2;
    x = std::max(x, inner.minX());
    x = std::min(x, inner.maxX() - w); // a bar wider than the area sticks to its right edge
    return Rect(std::round(x), std::round(y), w, h);
}

Rect cropLockFrameFor(const Rect& crop, Size badge, const Rect& inner) {
    const Rect c = crop.standardized();
    const double w = badge.width, h = badge.height;
    const double x = std::min(inner.maxX() - w, std::max(inner.minX(), c.maxX() + 6));
    const double y = std::min(inner.maxY() - h, std::max(inner.minY(), c.minY() - 6 - h));
    return Rect(std::round(x), std::round(y), w, h);
}

std::string cropBarContentSignature(const CropBarModel& model) {
    auto whole = [](double v) { return std::isfinite(v) ? static_cast<long long>(v) : 0LL; };
    return std::string(toString(model.aspect)) + " " + (model.canReset ? "true" : "false") + " " +
           std::to_string(whole(model.pixelSize.width)) + " " + std::to_string(whole(model.pixelSize.height));
}

// --- the bar -------------------------------------------------------------------------------------------------

double CanvasController::sourcePixelsPerPoint() const {
    // The view knows the source's full pixel size: a long capture shown from a reduced preview
    // still crops at its own pixels.
    if (auto s = host_->sourcePixelsPerPoint()) return *s;
    if (imageRect_.width() > 0 && image_ && image_->width > 0) return double(image_->width) / imageRect_.width();
    if (savedPixelScale_) return *savedPixelScale_;
    return backingScale;
}

void CanvasController::layoutCropBar() {
    auto* host = chrome_.host;
    auto hide = [&] {
        chrome_.cropBar.showingAspectPicker = false;
        if (!host) return;
        host->syncCropBarState(chrome_.cropBar);
        host->hideCropBar();
        host->hideCropLock();
    };
    if (!pendingCropRect_) return hide();
    const Rect crop = pendingCropRect_->standardized();
    if (!(crop.width() > 1 && crop.height() > 1)) return hide();
    if (!host || !host->ensureOverlay()) return hide();

    // What the bar shows: the part of the crop on the canvas, in whole image pixels, and Reset.
    const Rect onCanvas = crop.intersection(Rect(Point{}, canvasSize_));
    const double s = sourcePixelsPerPoint();
    chrome_.cropBar.pixelSize = onCanvas.isNull() ? Size{0, 0}
                                                  : Size{std::ceil(s * onCanvas.width()), std::ceil(s * onCanvas.height())};
    chrome_.cropBar.canReset = cropRect_.has_value();
    host->syncCropBarState(chrome_.cropBar);
    const std::string content = cropBarContentSignature(chrome_.cropBar);
    if (content != chrome_.cropBarContent) {
        // Measured once more after the bar has laid out its new content.
        chrome_.cropBarContent = content;
        std::weak_ptr<bool> alive = alive_;
        scheduler_->schedule(0, [this, alive] {
            if (!alive.expired()) layoutCropBar();
        });
    }
    const Size bar = host->cropBarFittingSize();
    const Rect visible = overlayVisibleBounds();
    Rect inner = visible.insetBy(8, 8);
    if (inner.isNull()) inner = visible;
    const Rect c = toOverlay(crop);
    const Rect frame = cropBarFrameFor(c, bar, inner);
    // Hidden while the crop is scrolled out of sight.
    host->placeCropBar(frame, frame.intersects(inner.insetBy(-8, -8)));
    placeCropLockBadge(c, inner);
}

void CanvasController::placeCropLockBadge(const Rect& crop, const Rect& inner) {
    auto* host = chrome_.host;
    if (!host) return;
    if (cropAspect_ == CropAspect::free) return host->hideCropLock();
    host->placeCropLock(cropLockFrameFor(crop, host->cropLockFittingSize(), inner));
}

// --- the bar's actions ----------------------------------------------------------------------------------------

void CanvasController::showCropAspectPicker() {
    chrome_.cropBar.showingAspectPicker = true;
    if (chrome_.host) chrome_.host->syncCropBarState(chrome_.cropBar);
}

void CanvasController::cropAspectPickerClosed() { chrome_.cropBar.showingAspectPicker = false; }

void CanvasController::resetCropAspect() {
    cropAspect_ = CropAspect::free;
    chrome_.cropBar.aspect = CropAspect::free;
    if (chrome_.host) chrome_.host->syncCropBarState(chrome_.cropBar);
}

void CanvasController::setCropAspect(CropAspect aspect) {
    cropAspect_ = aspect;
    chrome_.cropBar.aspect = aspect;
    if (chrome_.host) chrome_.host->syncCropBarState(chrome_.cropBar);
    if (auto r = ratio(aspect, imageRect_.size); r && pendingCropRect_)
        setPendingCropRect(fittedRect(*pendingCropRect_, *r, imageRect_));
    layoutCropBar();
    refreshAfterToolEdit();
}

void CanvasController::cancelCropFromBar() {
    if (!pendingCropRect_) return;
    setPendingCropRect(std::nullopt);
    if (cropRect_) leaveCropToolAfterCrop();
    refreshAfterToolEdit();
}

void CanvasController::leaveCropToolAfterCrop() {
    if (state_->currentToolType() == ToolType::crop) {
        state_->selectTool(ToolType::select);
        resetInteractionState();
    }
    host_->cropApplied();
}

void CanvasController::dropPendingCropEqualToApplied() {
    if (!cropRect_ || !pendingCropRect_ || pendingCropRect_->standardized() != cropRect_->standardized()) return;
    setPendingCropRect(std::nullopt);
    refreshAfterToolEdit();
    host_->cropApplied();
}

// --- cursor rectangle -------------------------------------------------------------------------------------------

std::optional<ToolCursor> CanvasController::cursorRectCursor() const {
    if (pendingCropRect_ && (currentToolType_ == ToolType::crop || currentToolType_ == ToolType::select))
        return std::nullopt;
    ToolCursor cursor = currentTool_ ? currentTool_->cursor() : ToolCursor::of(ToolCursor::Kind::arrow);
    if (cursor.kind == ToolCursor::Kind::pen) cursor.width *= effectiveMagnification();
    return cursor;
}

void CanvasController::invalidateCursorRects() {
    if (chrome_.host) chrome_.host->cursorRectsInvalidated();
}

} // namespace quillora::canvas

#pragma once
// What the shell uses of the scrolling capture controller and its capture stage: one controller per
// scrolling capture, which reports its end through exactly one of three callbacks, and the stage the
// shell takes off the screen once the result is saved.
#include "quillora/common/ServiceSupport.h"

#include "quillora/capture/region/ScrollTarget.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <functional>
#include <optional>

namespace quillora::scrolling {

struct ScrollingCaptureResult {
    QByteArray png;  // the stitched image, encoded
    QImage image;    // the stitched image
    bool verified = false;  // false when the last part was not confirmed
    std::optional<QString> note;  // shown to the user
};

// The on-screen capture stage (pill, cover and panels).
class CaptureStage {
public:
    virtual ~CaptureStage() = default;
    // Hides the pill, orders out and closes the stage's panels.
    virtual void close() = 0;
};

class NullCaptureStage final : public CaptureStage {
public:
    void close() override {}
};

class RecordingCaptureStage final : public CaptureStage {
public:
    services::CallLog log;
    void close() override { log.record("close"); }
};

// One scrolling capture. The shell sets the callbacks and `wantsRecording` before
// `requestSelection`; only the callbacks clear its capturing flag, so the controller calls exactly
// one of them when the capture is over.
class ScrollingCaptureController {
public:
    virtual ~ScrollingCaptureController() = default;

    std::function<void()> onCancelled;
    // A new pick is about to start (the shell leaves it unset).
    std::function<void()> onSelectionWillStart;
    // The capture ended without an image; the text says why.
    std::function<void(const QString& message)> onMessage;
    std::function<void(const ScrollingCaptureResult& result)> onFinished;

    virtual bool wantsRecording() const = 0;
    virtual void setWantsRecording(bool value) = 0;

    // The capture stage, present while it is on screen; the shell closes it after saving the
    // result and then clears it.
    virtual CaptureStage* stage() const = 0;
    virtual void clearStage() = 0;

    // Target choice, scrolling and stitching, on the user's request.
    virtual void requestSelection() = 0;
};

// Nothing to capture with: a started capture ends at once as cancelled, so the shell's capturing
// flag never stays set.
class NullScrollingCaptureController final : public ScrollingCaptureController {
public:
    bool wantsRecording() const override { return wantsRecording_; }
    void setWantsRecording(bool value) override { wantsRecording_ = value; }
    CaptureStage* stage() const override { return nullptr; }
    void clearStage() override {}
    void requestSelection() override {
        if (onCancelled) onCancelled();
    }

private:
    bool wantsRecording_ = false;
};

class RecordingScrollingCaptureController final : public ScrollingCaptureController {
public:
    services::CallLog log;
    CaptureStage* presetStage = nullptr;

    bool wantsRecording() const override { return wantsRecording_; }
    void setWantsRecording(bool value) override {
        log.record("setWantsRecording", value);
        wantsRecording_ = value;
    }
    CaptureStage* stage() const override { return presetStage; }
    void clearStage() override {
        log.record("clearStage");
        presetStage = nullptr;
    }
    void requestSelection() override { log.record("requestSelection"); }

private:
    bool wantsRecording_ = false;
};

// Where the page selector of a scrolling capture hands what the user chose: the
// chosen rectangle in global points and the target found there (with its scroll bar when the
// accessibility look-up found one), or none for a freely dragged area, for which the controller
// resolves the target itself; or that the user pressed Escape. The controller that
// scrolls and stitches implements it.
class ScrollTargetReceiver {
public:
    virtual ~ScrollTargetReceiver() = default;
    virtual void targetChosen(const capture::region::GRect& rect, const std::optional<capture::region::CaptureTarget>& target) = 0;
    virtual void selectionCancelled() = 0;
};

// No controller yet: the choice goes nowhere.
class NullScrollTargetReceiver final : public ScrollTargetReceiver {
public:
    void targetChosen(const capture::region::GRect&, const std::optional<capture::region::CaptureTarget>&) override {}
    void selectionCancelled() override {}
};

class RecordingScrollTargetReceiver final : public ScrollTargetReceiver {
public:
    services::CallLog log;
    std::optional<capture::region::GRect> rect;
    std::optional<capture::region::CaptureTarget> target;
    void targetChosen(const capture::region::GRect& r, const std::optional<capture::region::CaptureTarget>& t) override {
        rect = r;
        target = t;
        log.record("targetChosen", t.has_value());
    }
    void selectionCancelled() override { log.record("selectionCancelled"); }
};

// The stage's cover colour, black at alpha 0.28, made once. The page selector dims the screens
// towards this colour's alpha.
inline const QColor& stageCoverColorInit() {
    static const QColor color = QColor::fromRgbF(0, 0, 0, 0.28f);
    return color;
}

} // namespace quillora::scrolling

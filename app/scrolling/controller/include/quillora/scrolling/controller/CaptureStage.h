#pragma once
// The capture stage on screen while a scrolling capture runs: the screen dimmed around a ringed
// hole over the capture area, a card beside it with the stitched image growing strip by strip,
// a still cover over the area while the page is moved to its start, and the pill with the
// status, Cancel and Save image. Every panel is a top-level window that bypasses the window
// manager and never takes focus, so the target stays in front; all but the pill let clicks and
// wheel turns through to the page. With a compositing manager the panels are translucent and
// fade; without one the frame is shaped to the ring and card and pill are opaque and shaped.
#include "quillora/scrolling/controller/CaptureStageStandIn.h"
#include "quillora/scrolling/controller/StageModels.h"

#include <QColor>
#include <QRect>

#include <functional>
#include <memory>

namespace quillora::scrolling::controller {

struct StageOptions {
    cr::GRect screen;   // the screen holding the area (root pixels)
    cr::GRect workArea; // its work area
    double cornerRadius = 0;
    bool compositing = false;
    QColor ring;        // the palette's highlight colour
    // Whether the desktop asks for reduced motion (asked at each change): the pill's ring, hover,
    // button states and springs then change at once. None: never.
    std::function<bool()> reduceMotion;
};

class QtCaptureStage final : public ScrollStage {
public:
    QtCaptureStage(cr::GRect area, StageOptions options, std::function<void()> save, std::function<void()> cancel);
    ~QtCaptureStage() override;

    void close() override;
    std::optional<cr::GRect> pillRect() const override;
    void setCornerRadius(double radius) override;
    void showCover(const QImage& image, cr::GRect rect) override;
    bool coverDrawn() const override;
    void removeCover() override;
    bool hasStack() const override;
    void beginStack(bool growsUp) override;
    void addPiece(const QImage& image, std::int64_t top, std::int64_t bottom, bool eased) override;

    stage::CapturePillModel& pill();
    // The pill's Save image (true) or Cancel button in screen pixels; none without a pill.
    std::optional<cr::GRect> buttonRect(bool save) const;
    // The pill's words as drawn (shortened with an ellipsis only when they do not fit); empty
    // without a pill.
    QString pillWords() const;
    // How far the pill shows, as they ease: the progress ring's share, and the Save image (true)
    // or Cancel button's hover and enabled states (0 to 1); 0 without a pill.
    double ringShown() const;
    // Seconds the pill's pulsing dot has breathed since it last appeared; none while it shows no
    // pulsing dot (or there is no pill).
    std::optional<double> dotAge() const;
    double buttonHoverShown(bool save) const;
    double buttonEnabledShown(bool save) const;
    // X window ids of the panels (0 when absent), for tests and diagnostics.
    unsigned long framePanelId() const;
    unsigned long pillPanelId() const;

private:
    void statusChanged() override;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The stage for an area on the screen that holds it (Qt's screen list, the compositing manager
// asked now, the application palette's highlight colour, the desktop's reduce-motion setting),
// its hole rounded by `cornerRadius` (a whole window's own corners; 0: square).
std::unique_ptr<ScrollStage> makeScreenStage(cr::GRect area, double cornerRadius, std::function<void()> save, std::function<void()> cancel);

} // namespace quillora::scrolling::controller

#pragma once
// The capture stage as the controller uses it: a status with its tone on a pill, the pill's
// rectangle and a spot beside it, the still cover and the live stack. The app shows the full
// stage (CaptureStage.h); PillStage is the plain one the command-line tool shows (a small pill
// window below the area with the status and the "Save image" and "Cancel" buttons).
#include "quillora/capture/region/Geometry.h"
#include "quillora/scrolling/controller/StageModels.h"
#include "scrolling/services/ScrollingServices.h"

#include <QImage>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace quillora::scrolling::controller {

namespace cr = capture::region;

class ScrollStage : public CaptureStage {
public:
    // Sets the pill's status when it differs from the current one.
    void updateStatus(const CaptureStatus& next) {
        if (next == status_) return;
        status_ = next;
        statusChanged();
    }
    const CaptureStatus& status() const { return status_; }
    // The pill's rectangle in screen points; none without a pill.
    virtual std::optional<cr::GRect> pillRect() const = 0;
    // The hole's corners once a whole window's corner radius is known (0: square).
    virtual void setCornerRadius(double radius) { (void)radius; }
    // 60 points right of the pill's left edge at its vertical middle.
    std::optional<cr::GPoint> spotBesidePill() const {
        const auto r = pillRect();
        if (!r) return std::nullopt;
        return cr::GPoint{r->x + 60, r->midY()};
    }

    // A still picture laid over `rect` (screen points) while the page is brought to its start;
    // removing it without one changes nothing.
    virtual void showCover(const QImage& image, cr::GRect rect) {
        (void)image;
        (void)rect;
    }
    virtual void removeCover() {}
    // Whether the cover shown last is drawn on the screen yet (true without one).
    virtual bool coverDrawn() const { return true; }
    // The live stack, when the stage has one: `beginStack` empties it, `addPiece` adds the rows
    // top...bottom of the joined image in a rendition 400 pixels wide.
    virtual bool hasStack() const { return false; }
    virtual void beginStack(bool growsUp) { (void)growsUp; }
    virtual void addPiece(const QImage& image, std::int64_t top, std::int64_t bottom, bool eased) {
        (void)image;
        (void)top;
        (void)bottom;
        (void)eased;
    }

protected:
    virtual void statusChanged() {}

private:
    CaptureStatus status_{"Getting ready", CaptureStatus::Tone::waiting, std::nullopt};
};

// The stand-in pill: a frameless window of ours, placed below the capture area (above it when
// there is no room below, else at the screen's bottom edge) so it never lies over the area.
class PillStage final : public ScrollStage {
public:
    PillStage(cr::GRect area, cr::GRect screen, std::function<void()> save, std::function<void()> cancel);
    ~PillStage() override;
    void close() override;
    std::optional<cr::GRect> pillRect() const override;

private:
    void statusChanged() override;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::scrolling::controller

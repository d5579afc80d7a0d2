/*
 * Keeps a growing list of strips taken from captured frames and turns it into one RGBA canvas. A
 * frame enters through start or, with its travel from the one before, through placeSeam;
 * truncateStrips and trimTail shorten what has been laid, and render is const, so producing an
 * image leaves the state as it was. Beside the strips, the object holds recent frames and waiting
 * slices for the repair of pinned regions. All of this state is public, so code outside can also
 * change it.
 */
#pragma once
// The image assembler, which lays frames as strips and renders the tall image.
#include "quillora/platform/RgbaImage.h"
#include "quillora/scrolling/CaptureFrame.h"
#include "quillora/scrolling/ScrollPinned.h"
#include "quillora/scrolling/ScrollSeam.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillora::scrolling {

struct CaptureStrip {
    CaptureFrame frame;
    std::int64_t start = 0;
};

struct ImageAssembler {
    // The middle and following frames are always present, while earlier and newer are optional, so
    // code that reads a slice must handle either one being absent.
    struct WaitingSlice {
        std::optional<CaptureFrame> earlier;
        CaptureFrame middle;
        CaptureFrame following;
        std::int64_t from = 0, to = 0, stripStart = 0, movementBefore = 0, movementAfter = 0;
        std::optional<CaptureFrame> newer;
        std::int64_t movementNewer = 0;
    };
    struct FirstScreen {
        PinnedGrid region;
        std::int64_t rowStart = 0;
        CaptureFrame pixels;
        bool halved = false;
    };

    // Supplies the three fields below that have no initialiser, so an assembler cannot be
    // default-constructed. The rest start out as zero, false or empty.
    ImageAssembler(ScrollAxis axis, std::int64_t maxLength, double scale);

    ScrollAxis axis;
    std::int64_t maxLength;
    double scale;
    std::vector<CaptureStrip> strips;
    std::int64_t totalLength = 0;
    std::int64_t fullLength = 0;
    bool isShrunk = false;
    std::int64_t viewportWidth = 0;
    std::int64_t viewportHeight = 0;
    std::optional<CaptureFrame> lastFrame;
    std::int64_t lastSkip = 0;
    std::int64_t lastMovement = 0;
    std::int64_t skipBeforeLast = 0;
    std::optional<ScrollSeam::Choice> lastSeam;
    std::optional<CaptureFrame> header;
    ScrollPinned::Accumulator pinnedAccumulator;
    bool tracksPinned = false;
    // Holding several whole frames is cheap: their pixels are SharedBytes, whose copies share one
    // buffer.
    std::optional<CaptureFrame> beforeLast;
    std::optional<CaptureFrame> beforeBeforeLast;
    std::int64_t movementBeforeLast = 0;
    std::int64_t framesLaid = 0;
    std::vector<WaitingSlice> waiting;
    // Optional because 0 is itself a possible start, so it could not also mean that no strip start
    // is recorded.
    std::optional<std::int64_t> lastStripStart;
    std::optional<std::int64_t> beforeLastStripStart;
    std::int64_t firstSeamRow = 0;
    std::optional<FirstScreen> firstScreen;
    std::optional<CaptureFrame> firstFrame;
    std::optional<CaptureFrame> secondFrame;
    std::optional<ScrollPinned::Repair> lastRepair;

    void start(const CaptureFrame& frame);
    bool layHeader(const CaptureFrame& frame);
    std::int64_t outputRow(std::int64_t rows) const;
    std::int64_t outputLimit() const;
    std::int64_t minimumMovement() const;
    // Throws FrameMatchException(noReliableMotion) and leaves the assembler unchanged.
    void placeSeam(const CaptureFrame& frame, std::int64_t travel, const std::optional<PinnedGrid>& grid, bool allowNoOverlap,
                   std::int64_t skip, bool chooseSeam);
    void truncateStrips(std::int64_t length);
    void trimTail(std::int64_t rows, const CaptureFrame& newLastFrame);
    void resetTracking();
    // The output as one RGBA image; `extraRows` zero rows are added below it (the final composition's
    // footer), so that the canvas is allocated once. Throws FrameMatchException.
    platform::RgbaImage render(std::int64_t maxPixels, bool capToLimit, std::int64_t extraRows = 0) const;

    // Pinned-region repair.
    void trackPinned(const std::optional<CaptureFrame>& newFrame, std::int64_t movement, bool force);
    void rememberFirstScreen(const CaptureFrame& first, const PinnedGrid& grid);
    // An empty result means no repair for this slice, so callers must test it before use.
    std::optional<ScrollPinned::Repair> repairPinned(const WaitingSlice& slice);
    // Static like dropLeading: both work only from their arguments, return a new frame instead of
    // changing the one passed in, and can return none.
    static std::optional<CaptureFrame> halveFrame(const CaptureFrame& frame, ScrollAxis axis, std::int64_t target);
    static std::optional<CaptureFrame> dropLeading(std::int64_t n, const CaptureFrame& frame, ScrollAxis axis);
};

} // namespace quillora::scrolling

#pragma once
// Test support: frames cut from a tall generated page at known offsets, with the furniture of a
// real scrolling window (fixed header and footer, scroll bar, floating overlay, blinking spinner,
// side panel). The page itself is generated row by row, so tall pages cost no memory.
#include "quillora/scrolling/CaptureFrame.h"

#include <cstdint>
#include <vector>

namespace quillora::scrolling::testing {

struct PageStyle {
    std::int64_t width = 1280;        // viewport and page width
    std::int64_t viewportHeight = 900;
    std::int64_t pageHeight = 6000;   // content rows of the page
    std::int64_t headerHeight = 64;   // fixed rows at the top of the viewport (0 for none)
    std::int64_t footerHeight = 32;   // fixed rows at the bottom (0 for none)
    std::int64_t panelWidth = 0;      // fixed side panel at the left edge (0 for none)
    std::int64_t scrollbarWidth = 14; // scroll bar at the right edge (0 for none)
    bool overlay = false;             // a floating button fixed on screen over the content
    bool spinner = false;             // a small animation fixed on screen, changing every frame
    // Page rows [blankFrom, blankTo) are plain background (a blank stretch).
    std::int64_t blankFrom = 0;
    std::int64_t blankTo = 0;
    std::uint32_t seed = 1;
};

class FrameSynthesizer {
public:
    explicit FrameSynthesizer(PageStyle style);

    const PageStyle& style() const { return style_; }
    // Rows of the viewport that show the page.
    std::int64_t contentTop() const { return style_.headerHeight; }
    std::int64_t contentHeight() const { return style_.viewportHeight - style_.headerHeight - style_.footerHeight; }
    // Largest offset at which the viewport still shows page rows only.
    std::int64_t maxOffset() const { return style_.pageHeight - contentHeight(); }
    // Columns of the page content (between the side panel and the scroll bar).
    std::int64_t contentLeft() const { return style_.panelWidth; }
    std::int64_t contentRight() const { return style_.width - style_.scrollbarWidth; }
    // Columns the overlay and the spinner occupy (empty when absent).
    Range overlayColumns() const;
    Range spinnerColumns() const;

    // One page row (width x 4 bytes, opaque RGBA).
    void pageRow(std::int64_t y, std::uint8_t* out) const;
    // The page rows [from, to) as one buffer.
    std::vector<std::uint8_t> pageRows(std::int64_t from, std::int64_t to) const;
    // The viewport with the page scrolled by `offset` rows; `tick` drives the spinner.
    CaptureFrame frame(std::int64_t offset, std::int64_t tick = 0) const;

private:
    PageStyle style_;
};

} // namespace quillora::scrolling::testing

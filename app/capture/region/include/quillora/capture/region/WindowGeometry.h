#pragma once
// Arithmetic between a selection in points and pictures of one window in pixels, the measured
// corner radius of a window shot, and the checks and corner boxes of a rebuilt window frame.
#include "quillora/capture/region/Geometry.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/scrolling/PixelFrame.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quillora::capture::region {

// The stitching engine's FrameError.invalidDimensions, as the window geometry throws it.
class InvalidDimensions : public scrolling::FrameException {
public:
    InvalidDimensions() : scrolling::FrameException(scrolling::FrameError::invalidDimensions) {}
};

struct WindowOutline {
    int left = 0, right = 0, top = 0, bottom = 0;
    static WindowOutline zero() { return {}; }
    static WindowOutline of(GRect window, GRect area, double scale);
    GRect inset(GRect rect, double scale) const;
    // Paints the transparent rounded corners of a crop (opaque: alpha 255) with the neighbouring
    // content colour, cuts the border pixels off the touching sides, and fills the transparent
    // row ends that are left (PixelFrame::opaqueRowRange). Never throws.
    scrolling::PixelFrame apply(const scrolling::PixelFrame& frame) const;
    bool operator==(const WindowOutline&) const = default;
};

struct WindowCaptureGeometry {
    int width = 0, height = 0;
    GRect pixelCrop;
    WindowOutline outline;

    static constexpr double maxSide = 16384;
    static constexpr double maxPixels = 24'000'000;

    // Throws InvalidDimensions.
    static WindowCaptureGeometry make(GRect window, GRect area, double scale);
    static WindowCaptureGeometry forArea(GRect area, double scale);
    // The selected area of one whole-window picture, without the window's border. Throws
    // InvalidDimensions for a picture that is not exactly width x height pixels; the frame
    // conversion's own FrameException passes through.
    scrolling::PixelFrame crop(const platform::RgbaImage& picture) const;
};

std::optional<GRect> windowImageCropRect(double pictureWidth, double pictureHeight, GRect rect, double windowWidth,
                                         double windowHeight);

struct AreaRemainder {
    static std::optional<GRect> rect(std::optional<double> bottom, int pictureHeight, GRect content, double scale);
    // The stitched image with the remainder beneath it; none unless both are equally wide and the
    // remainder is at least one row high.
    static std::optional<platform::RgbaImage> append(const platform::RgbaImage& remainder,
                                                     const platform::RgbaImage& stitched);
};

struct WindowCorners {
    // Corner radius in points from the alpha of a window picture (row 0 at the top), or none.
    static std::optional<double> radius(const std::vector<std::uint8_t>& alpha, int width, int height, double scale);
    // The same from the alpha of an RGBA picture.
    static std::optional<double> radius(const platform::RgbaImage& picture, double scale);
};

struct WindowFrame {
    struct Corner {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Corner&) const = default;
    };
    // The border thickness cut from a stitched picture `stitchedWidth` wide of a window `windowWidth`
    // wide, or none when the two cannot belong together.
    static std::optional<int> outlineFor(int stitchedWidth, int stitchedHeight, int windowWidth, int windowHeight,
                                         int shadowedWidth, int shadowedHeight);
    // Canvas size for a stitched picture `stitchedHeight` high (width, height).
    static std::pair<int, int> canvasSize(int shadowedWidth, int shadowedHeight, int windowHeight, int stitchedHeight,
                                          int outline);
    static std::optional<std::vector<Corner>> findCorners(const std::vector<std::uint8_t>& mask, int width, int height,
                                                          int margin);

    // Opaque for the window geometry: alpha 250 or more.
    static constexpr int opaqueAlpha = 250;

    struct WindowLook {
        std::vector<std::uint8_t> system; // the shadowed shot, RGBA premultiplied, row by row
        int systemWidth = 0;
        int left = 0, top = 0;            // the window's top-left corner in the shadowed shot
        std::vector<std::uint8_t> alphas; // width x height: the window's shape
        int width = 0, height = 0;
        int outline = 0;

        // Some point within `outline` (a disc) of window point (x, y) lies outside the window or
        // is not opaque in the shape.
        bool nearEdge(int x, int y) const;
        // The shadowed shot's pixel at window point (x, y).
        const std::uint8_t* shot(int x, int y) const {
            return system.data() + (size_t(top + y) * size_t(systemWidth) + size_t(left + x)) * 4;
        }
    };

    // A premultiplied RGBA bitmap (the canvas and the inner steps' pictures).
    struct Bitmap {
        int width = 0, height = 0;
        std::vector<std::uint8_t> pixels;
        std::uint8_t* at(int x, int y) { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
        const std::uint8_t* at(int x, int y) const { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
    };

    // Gives a stitched picture of a whole window's content (its border cut off) the
    // window's real look: the shadowed shot stretched to the new height, the content where the
    // window's content was, the border tint along the edges, the rounded corners re-created from
    // the shot, and the title-bar buttons repainted. Images are straight RGBA as the PNG codec
    // reads and writes them (the work is done on premultiplied pixels); `buttons` is in pixels of
    // the shape (WindowShots.buttons). None when anything does not fit.
    static std::optional<platform::RgbaImage> rebuild(const platform::RgbaImage& stitched, const platform::RgbaImage& shadowed,
                                                      const platform::RgbaImage& shape, std::optional<GRect> buttons);
    // Per channel (red, green, blue), the median of shot(x1, y) - shot(x2, y) over the middle half
    // of the window's rows.
    static std::array<int, 3> edgeProfile(const WindowLook& look, int x1, int x2);
    // Adds the shot's border tint to the canvas's `outline`-wide edges of a rebuilt window h high.
    static void tintEdges(Bitmap& canvas, int h, const std::vector<Corner>& corners, const WindowLook& look);
    // Repaints the title-bar buttons in rectangle (x, y, w, h) of the canvas from the shot (qw wide).
    static void paintButtons(Bitmap& canvas, const std::vector<std::uint8_t>& shot, int qw, int x, int y, int w, int h);
};

} // namespace quillora::capture::region

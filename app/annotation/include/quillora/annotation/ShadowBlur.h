#pragma once
// Blurred shadows for the QPainter backend. A shadow is the coverage of what casts it, tinted and
// blurred, so only the alpha plane is blurred (a quarter of the work of blurring four channels),
// and a wide blur is computed on a coarser grid and drawn stretched back with bilinear filtering:
// a Gaussian several pixels wide holds nothing that the finer grid would keep.
#include <QColor>
#include <QImage>
#include <QRectF>

#include <cstdint>
#include <vector>

namespace quillora::annotation {

// Radius of each of the three box passes that approximate a Gaussian of `sigma`; 0 for no blur.
int boxBlurRadius(double sigma);

// An 8-bit plane blurred in place by three box passes in each direction (pixels beyond it count
// as zero).
void blurPlane(std::vector<std::uint8_t>& plane, int width, int height, int radius);

// The coarse grid a shadow of `sigma` is blurred on: pixels of the caster per grid pixel.
int shadowGridFactor(double sigma);
// How far beyond its caster (pixels) a shadow of `sigma` reaches.
int shadowReach(double sigma);

struct ShadowRaster {
    QImage image; // premultiplied, in the shadow colour
    QRectF rect;  // where it is drawn, stretched, relative to the caster's top-left pixel
};

// The shadow of a premultiplied image, before its offset: its alpha tinted with `color` and
// blurred with a Gaussian of `sigma` pixels, on the coarse grid that `sigma` allows (or on a grid
// of `gridFactor` pixels when one is given: 1 blurs at full resolution).
ShadowRaster makeShadow(const QImage& caster, const QColor& color, double sigma, int gridFactor = 0);

} // namespace quillora::annotation

// Window frame reconstruction.
#include "quillora/capture/region/WindowGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

namespace quillora::capture::region {

namespace {

using Bitmap = WindowFrame::Bitmap;

bool opaque(std::uint8_t alpha) { return alpha >= WindowFrame::opaqueAlpha; }

// The upper limit can be lowered to a pixel's alpha, since a premultiplied colour may not exceed
// it.
std::uint8_t clampByte(int v, int high = 255) { return std::uint8_t(std::clamp(v, 0, high)); }

// A straight RGBA image as premultiplied pixels.
Bitmap premultiplied(const platform::RgbaImage& image) {
    Bitmap b{image.width, image.height, image.pixels};
    for (size_t i = 0; i + 3 < b.pixels.size(); i += 4) {
        const unsigned a = b.pixels[i + 3];
        if (a == 255) continue;
        // Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 =
        // 100.
        for (int c = 0; c < 3; ++c) b.pixels[i + size_t(c)] = std::uint8_t((b.pixels[i + size_t(c)] * a + 127) / 255);
    }
    return b;
}

// Undoes premultiplied() up to rounding: 100 at alpha 128 comes back as 199, not 200. Fully
// transparent pixels get colour 0, which avoids dividing by zero. The cap at 255 matters because
// tinting can lift a colour above its alpha; 200 at alpha 128 would give 398 and wrap in the cast.
platform::RgbaImage straight(Bitmap&& b) {
    platform::RgbaImage image;
    image.width = b.width;
    image.height = b.height;
    image.pixels = std::move(b.pixels);
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const unsigned a = image.pixels[i + 3];
        if (a == 255) continue;
        for (int c = 0; c < 3; ++c)
            image.pixels[i + size_t(c)] = a == 0 ? 0 : std::uint8_t(std::min(255u, (image.pixels[i + size_t(c)] * 255 + a / 2) / a));
    }
    return image;
}

// Source-over of one premultiplied pixel.
void over(std::uint8_t* dst, const std::uint8_t* src) {
    const unsigned a = src[3];
    if (a == 255) {
        std::memcpy(dst, src, 4);
        return;
    }
    // Alpha is blended by the same formula as the colours. A source of 100 at alpha 128 over an
    // opaque 200 gives 100 + 200 * 127 / 255, about 200, and the alpha stays 255.
    for (int c = 0; c < 4; ++c) dst[c] = std::uint8_t(src[c] + (dst[c] * (255 - a) + 127) / 255);
}

bool validImage(const platform::RgbaImage& image) {
    // The byte count must match exactly, because the code after this check indexes pixels without
    // testing bounds again.
    return image.width >= 1 && image.height >= 1 && image.pixels.size() == size_t(image.width) * size_t(image.height) * 4;
}

// The content layer of step 10 in rebuilt-window coordinates (0 <= x < W, 0 <= y < h): the four
// bands stretched from S's outer rows and columns when d >= 2, then S itself.
struct Content {
    const Bitmap& s;
    int o, d;
    const std::uint8_t* at(int x, int y) const {
        const int t = s.width, u = s.height;
        if (d >= 2) {
            // Bands are drawn first and S over them; they do not overlap S.
            const int stretched = std::min(t - 1, int((x + 0.5) * t / (t + d)));
            if (y < o) return s.at(stretched, 0);
            if (y >= o + u) return s.at(stretched, u - 1);
            // The top and bottom bands were handled first and take the corners too, so y - o is a
            // valid row of S here.
            if (x < o) return s.at(0, y - o);
            if (x >= o + t) return s.at(t - 1, y - o);
        }
        return s.at(x - o, y - o);
    }
};

// Reorders the caller's vector. For an even count it takes the upper middle value, so 1, 2, 3, 4
// gives 3; an empty vector gives 0.
int median(std::vector<int>& values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void addDifference(std::uint8_t* pixel, const std::array<int, 3>& diff) {
    for (int c = 0; c < 3; ++c) pixel[c] = clampByte(pixel[c] + diff[size_t(c)]);
}

std::array<int, 3> difference(const std::uint8_t* a, const std::uint8_t* b) {
    return {int(a[0]) - int(b[0]), int(a[1]) - int(b[1]), int(a[2]) - int(b[2])};
}

} // namespace

// Looks for a non-opaque or outside pixel within a disc of radius outline. With outline 1 that is
// the pixel and its four direct neighbours; with 0 it is the pixel alone.
bool WindowFrame::WindowLook::nearEdge(int x, int y) const {
    const int o = std::max(outline, 0);
    for (int dy = -o; dy <= o; ++dy)
        for (int dx = -o; dx <= o; ++dx) {
            if (dx * dx + dy * dy > o * o) continue;
            const int px = x + dx, py = y + dy;
            if (px < 0 || py < 0 || px >= width || py >= height) return true;
            if (!opaque(alphas[size_t(py) * size_t(width) + size_t(px)])) return true;
        }
    return false;
}

// Gives the typical colour step from column x2 to column x1 over the middle half of the rows, 100
// to 299 for a height of 400. The median keeps a few rows with unusual content from shifting it.
std::array<int, 3> WindowFrame::edgeProfile(const WindowLook& look, int x1, int x2) {
    std::array<std::vector<int>, 3> diffs;
    for (int y = look.height / 4; y < 3 * look.height / 4; ++y) {
        const auto d = difference(look.shot(x1, y), look.shot(x2, y));
        for (int c = 0; c < 3; ++c) diffs[size_t(c)].push_back(d[size_t(c)]);
    }
    return {median(diffs[0]), median(diffs[1]), median(diffs[2])};
}

// Recreates the window's border on the stretched content. For each outline ring i, the step
// between ring i and the first pixel inside the outline is measured in the shot and added to the
// canvas. Corner rows and columns are left out because rebuild() replaces them afterwards.
void WindowFrame::tintEdges(Bitmap& canvas, int h, const std::vector<Corner>& corners, const WindowLook& look) {
    const int o = look.outline;
    if (o <= 0) return;
    int cw = 0, ch = 0;
    for (const Corner& c : corners) {
        cw = std::max(cw, c.width);
        ch = std::max(ch, c.height);
    }
    const int W = look.width, H = look.height;
    for (int i = 0; i < o; ++i) {
        const auto leftProfile = edgeProfile(look, i, o);
        const auto rightProfile = edgeProfile(look, W - 1 - i, W - 1 - o);
        for (int y = ch; y < std::max(ch, h - ch); ++y) {
            std::array<int, 3> leftDiff, rightDiff;
            int row = -1;
            // Rows near either end have a counterpart in the shot; those between use the profile.
            // With H = 400 and h = 1000, rows 0 to 199 map to themselves, rows 800 to 999 map to
            // 200 to 399, and rows 200 to 799 use the median steps.
            if (y < H / 2) row = y;
            else if (y >= h - H / 2) row = y + H - h;
            if (row >= 0) {
                leftDiff = difference(look.shot(i, row), look.shot(o, row));
                rightDiff = difference(look.shot(W - 1 - i, row), look.shot(W - 1 - o, row));
            } else {
                leftDiff = leftProfile;
                rightDiff = rightProfile;
            }
            addDifference(canvas.at(look.left + i, look.top + y), leftDiff);
            addDifference(canvas.at(look.left + W - 1 - i, look.top + y), rightDiff);
        }
        // The width is the same in the shot and the rebuilt window, so columns pair up directly
        // and need no profile.
        for (int x = cw; x < std::max(cw, W - cw); ++x) {
            addDifference(canvas.at(look.left + x, look.top + i), difference(look.shot(x, i), look.shot(x, o)));
            addDifference(canvas.at(look.left + x, look.top + h - 1 - i),
                          difference(look.shot(x, H - 1 - i), look.shot(x, H - 1 - o)));
        }
    }
}

// Carries the buttons over from the shot while replacing the title-bar colour around them with
// what the canvas shows there. The rectangle uses the same coordinates in shot and canvas; if it
// does not fit in both, nothing is painted.
void WindowFrame::paintButtons(Bitmap& canvas, const std::vector<std::uint8_t>& shot, int qw, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > std::min(canvas.width, qw) || y + h > canvas.height) return;
    if (shot.size() < size_t(qw) * size_t(y + h) * 4) return;
    auto shotAt = [&](int px, int py) { return shot.data() + (size_t(py) * size_t(qw) + size_t(px)) * 4; };
    auto key = [](const std::uint8_t* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; };
    auto distance = [](const std::uint8_t* p, const std::array<int, 3>& c) {
        return std::abs(p[0] - c[0]) + std::abs(p[1] - c[1]) + std::abs(p[2] - c[2]);
    };

    // The title-bar colour: the most frequent among the opaque shot pixels.
    std::map<std::uint32_t, int> counts;
    for (int py = y; py < y + h; ++py)
        for (int px = x; px < x + w; ++px)
            if (const auto* p = shotAt(px, py); opaque(p[3])) ++counts[key(p)];
    if (counts.empty()) return;
    // On a tie the smallest packed colour wins, because the map is ordered by key and max_element
    // returns the first maximum.
    const auto most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
    const std::array<int, 3> bg{int(most->first >> 16), int((most->first >> 8) & 0xff), int(most->first & 0xff)};

    // What the canvas now shows where the shot shows the title bar.
    std::array<std::vector<int>, 3> under;
    for (int py = y; py < y + h; ++py)
        for (int px = x; px < x + w; ++px) {
            const auto* p = shotAt(px, py);
            if (!opaque(p[3]) || distance(p, bg) >= 7) continue;
            const auto* q = canvas.at(px, py);
            for (int c = 0; c < 3; ++c) under[size_t(c)].push_back(q[c]);
        }
    // If less than a quarter of the rectangle matches the title bar, the colour estimate is too
    // thin and the shot is copied as it is. For 60 by 20 pixels that means fewer than 300 matches.
    if (std::int64_t(under[0].size()) * 4 < std::int64_t(w) * h) {
        for (int py = y; py < y + h; ++py) std::memcpy(canvas.at(x, py), shotAt(x, py), size_t(w) * 4);
        return;
    }
    const std::array<int, 3> nb{median(under[0]), median(under[1]), median(under[2])};

    for (int py = y; py < y + h; ++py)
        for (int px = x; px < x + w; ++px) {
            const auto* p = shotAt(px, py);
            std::uint8_t* out = canvas.at(px, py);
            if (!opaque(p[3])) {
                std::memcpy(out, p, 4);
                continue;
            }
            const int dist = distance(p, bg);
            // The share of button colour in this pixel: 0 for plain title bar, 1 for pure button,
            // in between on smoothed edges.
            double c = 0;
            if (dist >= 7) {
                // The pixel farthest from the title-bar colour within 3 pixels, kept inside the
                // rectangle, stands for the pure button colour.
                const std::uint8_t* peak = p;
                int best = dist;
                for (int ny = std::max(y, py - 3); ny <= std::min(y + h - 1, py + 3); ++ny)
                    for (int nx = std::max(x, px - 3); nx <= std::min(x + w - 1, px + 3); ++nx) {
                        const auto* q = shotAt(nx, ny);
                        if (const int dq = distance(q, bg); dq > best) {
                            best = dq;
                            peak = q;
                        }
                    }
                double dot = 0, length = 0;
                for (int k = 0; k < 3; ++k) {
                    const double pv = p[k] - bg[size_t(k)], kv = peak[k] - bg[size_t(k)];
                    dot += pv * kv;
                    length += kv * kv;
                }
                // Projects the pixel's offset from the background onto the peak's offset. In grey,
                // with background 240, peak 40 and pixel 140, the share is 0.5; if the canvas
                // shows 200, the result is 140 + 0.5 * (200 - 240) = 120, halfway between 200 and
                // 40.
                c = length == 0 ? 1 : std::clamp(dot / length, 0.0, 1.0);
            }
            for (int k = 0; k < 3; ++k)
                out[k] = clampByte(int(std::round(p[k] + (1 - c) * (nb[size_t(k)] - bg[size_t(k)]))));
            out[3] = 255;
        }
}

// Builds a tall window picture from the stitched content, a shot of the window with its shadow,
// and the window's shape. The layers go on in a fixed order: stretched shadow background, content,
// edge tint, corners, buttons. Returns nothing if the sizes disagree, the window cannot be located
// in the shot, or the shape has no usable corners.
std::optional<platform::RgbaImage> WindowFrame::rebuild(const platform::RgbaImage& stitched, const platform::RgbaImage& shadowed,
                                                        const platform::RgbaImage& shape, std::optional<GRect> buttons) {
    if (!validImage(stitched) || !validImage(shadowed) || !validImage(shape)) return std::nullopt;
    const int t = stitched.width, u = stitched.height, W = shape.width, H = shape.height;
    const int qw = shadowed.width, qh = shadowed.height;
    const auto outline = outlineFor(t, u, W, H, qw, qh);
    if (!outline) return std::nullopt;
    const int o = *outline, d = W - t;

    const Bitmap S = premultiplied(stitched);
    const Bitmap Q = premultiplied(shadowed);
    std::vector<std::uint8_t> mask(size_t(W) * size_t(H));
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = shape.pixels[i * 4 + 3];

    // The window in the shadowed shot.
    int left = -1, top = -1;
    // The middle row and column avoid the rounded corners, so the first opaque pixel on each marks
    // the window's edge and not its shadow.
    for (int x = 0; x < qw; ++x)
        if (opaque(Q.at(x, qh / 2)[3])) {
            left = x;
            break;
        }
    for (int y = 0; y < qh; ++y)
        if (opaque(Q.at(qw / 2, y)[3])) {
            top = y;
            break;
        }
    // The whole window must lie inside the shot, since later steps read shot pixels by window
    // coordinates.
    if (left < 0 || top < 0 || qw < left + W || qh < top + H) return std::nullopt;

    const auto corners = findCorners(mask, W, H, d);
    if (!corners) return std::nullopt;
    const WindowLook look{Q.pixels, qw, left, top, mask, W, H, o};

    // extra is the number of rows added to the window. It cannot be negative, because outlineFor()
    // has already required u + d >= H.
    const int h = u + d, extra = h - H;
    const std::int64_t canvasHeight = std::int64_t(h) + qh - H;
    // Keeps the canvas's byte count within the range of int.
    if (canvasHeight > std::numeric_limits<int>::max() / 4 / std::max(qw, 1)) return std::nullopt;
    Bitmap canvas{qw, int(canvasHeight), {}};
    canvas.pixels.assign(size_t(qw) * size_t(canvasHeight) * 4, 0);

    // Background: the shadowed shot stretched at its middle row.
    const int upper = qh / 2, lower = qh - upper;
    const size_t rowBytes = size_t(qw) * 4;
    for (int y = 0; y < upper; ++y) std::memcpy(canvas.at(0, y), Q.at(0, y), rowBytes);
    for (int y = 0; y < lower; ++y) std::memcpy(canvas.at(0, canvas.height - lower + y), Q.at(0, upper + y), rowBytes);
    for (int y = upper; y < canvas.height - lower; ++y) std::memcpy(canvas.at(0, y), Q.at(0, upper), rowBytes);

    // Content over it, covering the rebuilt window (left, top, W, h).
    const Content content{S, o, d};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < W; ++x) over(canvas.at(left + x, top + y), content.at(x, y));

    // Must follow the content, because it adds to the colours already there, and must precede the
    // corners, which overwrite their boxes.
    tintEdges(canvas, h, *corners, look);

    // Corners: the content near the window's edge is laid over the shot's own corner.
    for (const Corner& c : *corners) {
        // Lower corners move down by the added rows; upper ones stay where they are.
        const int shift = c.y < H / 2 ? 0 : extra;
        Bitmap layer{c.width, c.height, std::vector<std::uint8_t>(size_t(c.width) * size_t(c.height) * 4, 0)};
        for (int k = 0; k < c.height; ++k)
            for (int l = 0; l < c.width; ++l) over(layer.at(l, k), content.at(c.x + l, c.y + shift + k));
        // The loop below changes layer while looking up neighbours, so it reads them from this
        // untouched copy.
        const Bitmap drawn = layer;
        // Points outline + 1 pixels towards the window's inside, past the border, where content
        // and shot can be compared.
        const int dx = c.x == 0 ? o + 1 : -(o + 1), dy = c.y == 0 ? o + 1 : -(o + 1);
        for (int k = 0; k < c.height; ++k)
            for (int l = 0; l < c.width; ++l) {
                const int X = c.x + l, Y = c.y + k;
                if (!look.nearEdge(X, Y)) continue;
                const std::uint8_t* P = look.shot(X, Y);
                const int a = (X >= 0 && Y >= 0 && X < W && Y < H) ? mask[size_t(Y) * size_t(W) + size_t(X)] : 0;
                const int li = std::clamp(l + dx, 0, c.width - 1), ki = std::clamp(k + dy, 0, c.height - 1);
                const std::uint8_t* N = drawn.at(li, ki);
                const std::uint8_t* U = look.shot(c.x + li, c.y + ki);
                std::uint8_t* out = layer.at(l, k);
                // Adds to the shot's pixel the difference between new and old content further in,
                // weighted by the window's coverage a. With N = 200, U = 180 and P = 100, full
                // coverage gives 120 and a = 128 gives 110. Where a is 0, the shadow pixel stays
                // as it was.
                for (int ch = 0; ch < 3; ++ch) out[ch] = clampByte(a * (N[ch] - U[ch]) / 255 + P[ch], P[3]);
                out[3] = P[3];
            }
        for (int k = 0; k < c.height; ++k) std::memcpy(canvas.at(left + c.x, top + c.y + shift + k), layer.at(0, k), size_t(c.width) * 4);
    }

    if (buttons) {
        // The rectangle counts from the window's own corner, so it is clipped to the window before
        // left and top move it into the shot.
        const GRect r = buttons->intersected({0, 0, double(W), double(H)}).integral();
        if (!r.isEmpty())
            paintButtons(canvas, Q.pixels, qw, int(r.x) + left, int(r.y) + top, int(r.width), int(r.height));
    }
    return straight(std::move(canvas));
}

} // namespace quillora::capture::region

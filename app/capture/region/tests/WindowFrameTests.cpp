// Window frame reconstruction as table tests: WindowFrame.rebuild on made-up window shots (the worked numeric
// examples: width differences, a 10 000-row stitch, square corners, a broken edge, outline 0,
// the buttons' quarter rule and the title-bar recolouring), and its inner steps.
#include "quillora/capture/region/WindowGeometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

using namespace quillora::capture::region;
using quillora::platform::RgbaImage;

namespace {

using Pixel = std::array<int, 4>;

Pixel at(const RgbaImage& image, int x, int y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}
void put(RgbaImage& image, int x, int y, Pixel v) {
    std::uint8_t* p = image.row(y) + x * 4;
    for (int c = 0; c < 4; ++c) p[c] = std::uint8_t(v[size_t(c)]);
}

const Pixel border0{150, 150, 150, 255}, border1{180, 180, 180, 255}, inside{200, 200, 200, 255};
const Pixel shadow{0, 0, 0, 40};
const Pixel contentColour{120, 130, 140, 255};

Pixel ring(int W, int H, int x, int y) {
    const int r = std::min({x, y, W - 1 - x, H - 1 - y});
    return r == 0 ? border0 : r == 1 ? border1 : inside;
}

// A window W x H whose corners are cut `steps` deep (row y of a corner loses 2 * steps - y
// pixels), with a two-pixel border, inside a shadow: left 6, top 4, right and bottom 6.
struct Shots {
    RgbaImage shadowed, shape;
    int left = 6, top = 4;
};
Shots makeWindow(int W, int H, int steps, std::function<Pixel(int, int)> colour = {}) {
    Shots s;
    if (!colour) colour = [W, H](int x, int y) { return ring(W, H, x, y); };
    s.shape = RgbaImage(W, H);
    s.shadowed = RgbaImage(W + 12, H + 10);
    for (int y = 0; y < s.shadowed.height; ++y)
        for (int x = 0; x < s.shadowed.width; ++x) put(s.shadowed, x, y, shadow);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int cx = std::min(x, W - 1 - x), cy = std::min(y, H - 1 - y);
            const bool cut = cy < steps && cx < 2 * steps - cy;
            if (cut) continue; // transparent in the shape, shadow in the shot
            put(s.shape, x, y, colour(x, y));
            put(s.shadowed, s.left + x, s.top + y, colour(x, y));
        }
    return s;
}

RgbaImage uniform(int w, int h, Pixel v) {
    RgbaImage image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put(image, x, y, v);
    return image;
}

Pixel plus(Pixel base, Pixel a, Pixel b) {
    Pixel out = base;
    for (int c = 0; c < 3; ++c) out[size_t(c)] = std::clamp(base[size_t(c)] + a[size_t(c)] - b[size_t(c)], 0, 255);
    return out;
}

} // namespace

TEST(WindowFrameRebuild, WidthDifferences) {
    // Stitched 1 596 pixels wide in a 1 600-pixel window: o = 2, bands 2 pixels thick;
    // 1 597: none (odd difference); 1 580: none (difference 20).
    const Shots shots = makeWindow(1600, 40, 0);
    struct Row {
        int width;
        bool built;
    } rows[] = {{1596, true}, {1597, false}, {1580, false}, {1600, true}, {1602, false}};
    for (const Row& r : rows) {
        const auto out = WindowFrame::rebuild(uniform(r.width, 40, contentColour), shots.shadowed, shots.shape, std::nullopt);
        EXPECT_EQ(out.has_value(), r.built) << r.width;
    }
    const auto out = WindowFrame::rebuild(uniform(1596, 40, contentColour), shots.shadowed, shots.shape, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 1612);
    EXPECT_EQ(out->height, 44 + 50 - 40); // h + qh - H with h = u + d = 44
    // The bands: pixel step 1 of the left edge is the content with the border's tint.
    EXPECT_EQ(at(*out, shots.left + 1, shots.top + 20), plus(contentColour, border1, inside));
    EXPECT_EQ(at(*out, shots.left + 0, shots.top + 20), plus(contentColour, border0, inside));
    EXPECT_EQ(at(*out, shots.left + 2, shots.top + 20), contentColour);
    EXPECT_EQ(at(*out, shots.left + 800, shots.top + 1), plus(contentColour, border1, inside));
}

TEST(WindowFrameRebuild, TallStitchMovesTheBottomCornersDown) {
    // A stitched picture 10 000 pixels high for a window of H = 1 200: the canvas is
    // qw x (10 004 + qh - 1 200) pixels and the bottom corners are drawn 8 804 pixels lower.
    const int W = 40, H = 1200;
    const Shots shots = makeWindow(W, H, 3);
    const auto out = WindowFrame::rebuild(uniform(W - 4, 10000, contentColour), shots.shadowed, shots.shape, std::nullopt);
    ASSERT_TRUE(out);
    const int qh = shots.shadowed.height;
    EXPECT_EQ(out->width, shots.shadowed.width);
    EXPECT_EQ(out->height, 10004 + qh - 1200);
    // The transparent corner pixels show the shot's shadow, top and (moved) bottom.
    const Pixel topLeft = at(shots.shadowed, shots.left, shots.top);
    EXPECT_EQ(topLeft, shadow);
    EXPECT_EQ(at(*out, shots.left, shots.top), topLeft);
    EXPECT_EQ(at(*out, shots.left + 5, shots.top), at(shots.shadowed, shots.left + 5, shots.top));
    for (int x : {0, 1, 2, 5}) {
        EXPECT_EQ(at(*out, shots.left + x, shots.top + H - 1 + 8804), at(shots.shadowed, shots.left + x, shots.top + H - 1)) << x;
        EXPECT_EQ(at(*out, shots.left + W - 1 - x, shots.top + H - 1 + 8804),
                  at(shots.shadowed, shots.left + W - 1 - x, shots.top + H - 1))
            << x;
    }
    // Where the shot's bottom corner would be without the move there is tinted content.
    EXPECT_EQ(at(*out, shots.left, shots.top + H - 1), plus(contentColour, border0, inside));
    // Below the window, the shot's lower rows (its shadow).
    EXPECT_EQ(at(*out, shots.left + 20, out->height - 1), shadow);
    // An opaque pixel deep in a corner box keeps the content.
    EXPECT_EQ(at(*out, shots.left + 8, shots.top + 6), contentColour);
}

TEST(WindowFrameRebuild, SquareCornersGiveStretchedShotContentAndTintedEdges) {
    const int W = 20, H = 16;
    const Shots shots = makeWindow(W, H, 0);
    RgbaImage stitched = uniform(16, 30, contentColour);
    put(stitched, 5, 5, {1, 2, 3, 255});
    const auto out = WindowFrame::rebuild(stitched, shots.shadowed, shots.shape, std::nullopt);
    ASSERT_TRUE(out);
    const int h = 34;
    ASSERT_EQ(out->height, h + shots.shadowed.height - H);
    struct Row {
        std::string what;
        int x, y;  // canvas
        Pixel want;
    } rows[] = {
        {"shadow above", 0, 0, shadow},
        {"shadow below", 10, out->height - 1, shadow},
        {"stretched middle row of the shadow", 2, 20, shadow},
        {"content", shots.left + 2 + 5, shots.top + 2 + 5, Pixel{1, 2, 3, 255}},
        {"content inside the border", shots.left + 2, shots.top + 17, contentColour},
        {"left edge, upper rows", shots.left + 1, shots.top + 3, plus(contentColour, border1, inside)},
        {"left edge, middle (profile)", shots.left + 0, shots.top + 17, plus(contentColour, border0, inside)},
        {"right edge, lower rows", shots.left + W - 1, shots.top + h - 3, plus(contentColour, border0, inside)},
        {"top edge", shots.left + 9, shots.top + 1, plus(contentColour, border1, inside)},
        {"bottom edge", shots.left + 9, shots.top + h - 1, plus(contentColour, border0, inside)},
        {"bottom band", shots.left + 9, shots.top + h - 3, contentColour},
    };
    for (const Row& r : rows) EXPECT_EQ(at(*out, r.x, r.y), r.want) << r.what;
}

TEST(WindowFrameRebuild, Refusals) {
    const Shots shots = makeWindow(20, 16, 2);
    struct Row {
        std::string what;
        std::function<void(RgbaImage& stitched, Shots& s)> change;
    } rows[] = {
        {"a transparent pixel in the middle of the top edge", [](RgbaImage&, Shots& s) { put(s.shape, 10, 0, {0, 0, 0, 0}); }},
        {"stitched too short (u + d < H)", [](RgbaImage& st, Shots&) { st = uniform(16, 11, contentColour); }},
        {"shadowed narrower than the window", [](RgbaImage&, Shots& s) { s.shadowed = uniform(19, 26, shadow); }},
        {"no window in the shadowed shot", [](RgbaImage&, Shots& s) { s.shadowed = uniform(32, 26, shadow); }},
        {"window leaves the shadowed shot", [](RgbaImage&, Shots& s) {
             s.shadowed = uniform(32, 26, shadow);
             for (int y = 0; y < 26; ++y)
                 for (int x = 14; x < 32; ++x) put(s.shadowed, x, y, inside);
         }},
        {"an empty stitch", [](RgbaImage& st, Shots&) { st = RgbaImage(); }},
    };
    for (const Row& r : rows) {
        RgbaImage stitched = uniform(16, 30, contentColour);
        Shots s = shots;
        r.change(stitched, s);
        EXPECT_FALSE(WindowFrame::rebuild(stitched, s.shadowed, s.shape, std::nullopt)) << r.what;
    }
    EXPECT_TRUE(WindowFrame::rebuild(uniform(16, 30, contentColour), shots.shadowed, shots.shape, std::nullopt));
}

TEST(WindowFrameRebuild, OutlineZeroOnlyRecompositesCornerPixelsOutsideTheShape) {
    const int W = 20, H = 16;
    Shots shots = makeWindow(W, H, 3);
    // An anti-aliased pixel where the top-left run ends.
    put(shots.shape, 6, 0, {199, 199, 199, 128});
    put(shots.shadowed, shots.left + 6, shots.top, {199, 199, 199, 128});
    const auto out = WindowFrame::rebuild(uniform(W, 30, contentColour), shots.shadowed, shots.shape, std::nullopt);
    ASSERT_TRUE(out);
    // No edge is tinted: the border of the shot does not show.
    EXPECT_EQ(at(*out, shots.left + 0, shots.top + 8), contentColour);
    EXPECT_EQ(at(*out, shots.left + 10, shots.top + 0), contentColour);
    // Corner pixels that are opaque in the shape keep the content; transparent ones show the shot.
    EXPECT_EQ(at(*out, shots.left + 3, shots.top + 3), contentColour);
    EXPECT_EQ(at(*out, shots.left + 6, shots.top + 1), contentColour);
    EXPECT_EQ(at(*out, shots.left + 0, shots.top + 0), shadow);
    EXPECT_EQ(at(*out, shots.left + 0, shots.top + 2), shadow);
    // The anti-aliased pixel: a x (N - U) / 255 + P with N the content and U the shot one pixel
    // inside (border ring 1), P the shot's own (premultiplied 100 at alpha 128).
    const int premultiplied = std::clamp(128 * (120 - 180) / 255 + 100, 0, 128);
    const Pixel got = at(*out, shots.left + 6, shots.top + 0);
    EXPECT_EQ(got[3], 128);
    EXPECT_NEAR(got[0], premultiplied * 255.0 / 128, 1.0);
}

TEST(WindowFrameRebuild, Buttons) {
    const int W = 60, H = 30;
    const Pixel titleBar{236, 236, 236, 255}, red{255, 95, 87, 255};
    auto titled = [&](int x, int y) -> Pixel {
        if (y >= 10) return inside;
        const int dx = x - 10, dy = y - 5;
        if (dx * dx + dy * dy <= 9) return red;
        return titleBar;
    };
    const Shots shots = makeWindow(W, H, 0, titled);
    const RgbaImage dark = uniform(W, 40, Pixel{40, 40, 40, 255});
    // Title-bar colour (236, 236, 236) in the shot, (40, 40, 40) in the content.
    const auto out = WindowFrame::rebuild(dark, shots.shadowed, shots.shape, GRect{4, 0, 20, 10});
    ASSERT_TRUE(out);
    EXPECT_EQ(at(*out, shots.left + 20, shots.top + 2), (Pixel{40, 40, 40, 255})) << "a pure title-bar pixel";
    EXPECT_EQ(at(*out, shots.left + 10, shots.top + 5), red) << "the red button's centre";
    EXPECT_EQ(at(*out, shots.left + 30, shots.top + 2), (Pixel{40, 40, 40, 255})) << "outside the buttons: content";

    // Fewer than a quarter of the pixels in the title-bar colour: the shot is copied unchanged.
    auto busy = [&](int x, int y) -> Pixel {
        if (y >= 10) return inside;
        return {(x * 10) % 256, y * 20, 90, 255};
    };
    const Shots noisy = makeWindow(W, H, 0, busy);
    const auto copied = WindowFrame::rebuild(dark, noisy.shadowed, noisy.shape, GRect{4, 0, 20, 10});
    ASSERT_TRUE(copied);
    for (int y = 0; y < 10; ++y)
        for (int x = 4; x < 24; ++x)
            ASSERT_EQ(at(*copied, noisy.left + x, noisy.top + y), busy(x, y)) << x << "," << y;
    // Buttons outside the window are not painted.
    const auto outside = WindowFrame::rebuild(dark, shots.shadowed, shots.shape, GRect{100, 100, 10, 10});
    ASSERT_TRUE(outside);
    EXPECT_EQ(at(*outside, shots.left + 10, shots.top + 5), (Pixel{40, 40, 40, 255}));
}

// ---- inner steps

TEST(WindowFrameSteps, NearEdge) {
    WindowFrame::WindowLook look;
    look.width = 10;
    look.height = 8;
    look.alphas.assign(80, 255);
    look.alphas[size_t(3 * 10 + 5)] = 100; // a hole at (5, 3)
    struct Row {
        int outline, x, y;
        bool near;
    } rows[] = {
        {0, 0, 0, false}, {0, 5, 3, true}, {0, 4, 3, false},
        {1, 0, 4, true},  {1, 1, 4, false}, {1, 4, 3, true}, {1, 4, 4, false}, // (4,4) to (5,3) is √2 away
        {2, 4, 4, true},  {2, 2, 2, false}, {2, 1, 2, true}, {2, 7, 3, true}, {2, 8, 5, true}, {2, 7, 5, false}, {2, 7, 6, true},
    };
    for (const Row& r : rows) {
        look.outline = r.outline;
        EXPECT_EQ(look.nearEdge(r.x, r.y), r.near) << r.outline << " " << r.x << "," << r.y;
    }
}

TEST(WindowFrameSteps, EdgeProfileIsTheMedianOfTheMiddleRows) {
    WindowFrame::WindowLook look;
    look.width = 4;
    look.height = 8;
    look.systemWidth = 4;
    look.system.assign(4 * 8 * 4, 0);
    // Column 0 minus column 2 over rows 2..5: red differences 5, 9, -3, 7 -> sorted -3 5 7 9 -> 7.
    const int reds[8] = {100, 100, 15, 19, 7, 17, 100, 100};
    for (int y = 0; y < 8; ++y) {
        look.system[size_t((y * 4 + 0) * 4)] = std::uint8_t(reds[y]);
        look.system[size_t((y * 4 + 2) * 4)] = 10;
        look.system[size_t((y * 4 + 0) * 4 + 1)] = 50;
        look.system[size_t((y * 4 + 2) * 4 + 1)] = 60;
    }
    EXPECT_EQ(WindowFrame::edgeProfile(look, 0, 2), (std::array<int, 3>{7, -10, 0}));
}

TEST(WindowFrameSteps, PaintButtonsRefusesRectanglesThatDoNotFit) {
    WindowFrame::Bitmap canvas{10, 10, std::vector<std::uint8_t>(400, 7)};
    const std::vector<std::uint8_t> shot(8 * 10 * 4, 255);
    struct Row {
        int x, y, w, h;
    } rows[] = {{0, 0, 0, 5}, {-1, 0, 4, 4}, {0, -1, 4, 4}, {5, 0, 4, 4}, {0, 7, 4, 4}};
    for (const Row& r : rows) {
        WindowFrame::paintButtons(canvas, shot, 8, r.x, r.y, r.w, r.h);
        EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(400, 7)) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    WindowFrame::paintButtons(canvas, shot, 8, 0, 0, 4, 4);
    EXPECT_NE(canvas.pixels, std::vector<std::uint8_t>(400, 7));
}

TEST(WindowFrameSteps, CornerBoxesUseTheMargin) {
    const Shots s = makeWindow(30, 20, 3);
    std::vector<std::uint8_t> mask(600);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = s.shape.pixels[i * 4 + 3];
    const auto corners = WindowFrame::findCorners(mask, 30, 20, 4);
    ASSERT_TRUE(corners);
    // Runs: 6 along the rows, 3 down the columns; boxes margin + run, at most half the window.
    const std::vector<WindowFrame::Corner> want{{0, 0, 10, 7}, {20, 0, 10, 7}, {0, 13, 10, 7}, {20, 13, 10, 7}};
    EXPECT_EQ(*corners, want);
    const auto capped = WindowFrame::findCorners(mask, 30, 20, 16);
    ASSERT_TRUE(capped);
    EXPECT_EQ((*capped)[0], (WindowFrame::Corner{0, 0, 15, 10}));
}

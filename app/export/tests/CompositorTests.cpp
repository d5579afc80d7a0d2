// The zoom and backdrop compositor on 4:2:0 pictures, the backdrop renderer, and the encoder
// settings' parameter sets.
#include "quillora/export/BackdropRenderer.h"
#include "quillora/export/RecordingExporter.h"
#include "quillora/export/ZoomCompositor.h"
#include "quillora/media/MovieEditing.h"
#include "quillora/recordingcore/RecordingEncoderSettings.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace quillora;
using namespace quillora::exporting;
using recordingcore::VideoBackdrop;
using recordingcore::ZoomState;

namespace {

// Luma rising linearly in x and y, so bilinear sampling is exact anywhere inside.
media::YuvPicture ramp(int w, int h) {
    // x + y must stay below 256 or the ramp wraps; the largest picture used here, 128×96, peaks at
    // 222. Flat chroma must come through scaling unchanged.
    media::YuvPicture p;
    p.allocate(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.y[size_t(y) * w + x] = std::uint8_t(x + y);
    std::fill(p.u.begin(), p.u.end(), 100);
    std::fill(p.v.begin(), p.v.end(), 150);
    return p;
}



struct ZoomCase {
    const char* name;
    ZoomState state;
};
// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// raw bytes.
void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

class ZoomTable : public ::testing::TestWithParam<ZoomCase> {};

// Works out the visible rectangle independently and compares luma with the ramp's value at the
// matching source point. For RightBottomQuarter the rectangle starts at (64, 48), so output (4, 4)
// maps to (65.75, 49.75) and should be near 115.5.
TEST_P(ZoomTable, ShowsTheRectangleAboutTheFocusEnlargedToTheFrame) {
    const int w = 128, h = 96;
    const auto source = ramp(w, h);
    media::YuvPicture out;
    ZoomCompositor::zoom(source, out, GetParam().state);
    const auto& s = GetParam().state;
    const double vw = w / s.scale, vh = h / s.scale;
    const double left = s.focusX * w - vw / 2, top = (1 - s.focusY) * h - vh / 2; // y down
    // Starts a few samples inside the border and moves in odd steps, so different fractions of a
    // source sample are tried. The tolerance of 1 covers weights cut to 1/256 and the final
    // rounding.
    for (int y = 4; y < h - 4; y += 7)
        for (int x = 4; x < w - 4; x += 9) {
            const double sx = left + (x + 0.5) / s.scale - 0.5, sy = top + (y + 0.5) / s.scale - 0.5;
            EXPECT_NEAR(out.y[size_t(y) * w + x], std::clamp(sx, 0.0, w - 1.0) + std::clamp(sy, 0.0, h - 1.0), 1.0)
                << x << "," << y;
        }
    // Blending equal samples with weights that add up to 256 gives the same value back, so flat
    // chroma must match exactly.
    EXPECT_EQ(out.u[0], 100);
    EXPECT_EQ(out.v[0], 150);
}

// Scale 2 at (0.25, 0.75) starts at (0, 0) because focusY counts from the bottom; scale 4 at the
// centre starts at (48, 36) and shows 32×24 samples.
INSTANTIATE_TEST_SUITE_P(Cases, ZoomTable,
                         ::testing::Values(ZoomCase{"Identity", ZoomState::identity()},
                                           ZoomCase{"RightBottomQuarter", ZoomState{2, 0.75, 0.25}},
                                           ZoomCase{"LeftTopQuarter", ZoomState{2, 0.25, 0.75}},
                                           ZoomCase{"CentreFourTimes", ZoomState{4, 0.5, 0.5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bilinear sampling with the edges held, one sample at a time, in 1/256 steps rounded once: what
// every scaled sample must equal exactly.
std::uint8_t bilinear(const std::vector<std::uint8_t>& plane, int w, int h, double x, double y) {
    // Clamping comes before the split into whole and fraction, so a position left of the plane
    // gives sample 0 with weight 0 rather than a negative index.
    x = std::clamp(x, 0.0, double(w - 1));
    y = std::clamp(y, 0.0, double(h - 1));
    const int x0 = int(x), y0 = int(y), x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const int fx = int((x - x0) * 256), fy = int((y - y0) * 256);
    // Both horizontal blends stay unrounded, up to 65280, and only the return line rounds.
    // Rounding here as well could move results by one and break the exact comparison.
    const int top = plane[size_t(y0) * w + x0] * (256 - fx) + plane[size_t(y0) * w + x1] * fx;
    const int bottom = plane[size_t(y1) * w + x0] * (256 - fx) + plane[size_t(y1) * w + x1] * fx;
    return std::uint8_t((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
}

struct ScaleCase {
    const char* name;
    double sx, sy, sw, sh; // source rectangle
    int dx0, dy0, dx1, dy1; // destination rectangle
};
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ScaleTable : public ::testing::TestWithParam<ScaleCase> {};

// Compares every luma sample of the output, inside and outside the destination, with the
// reference, so a write beyond the rectangle fails as surely as a wrong blend.
TEST_P(ScaleTable, EverySampleIsTheBilinearSampleOfItsSourcePoint) {
    const int w = 96, h = 64;
    media::YuvPicture source;
    source.allocate(w, h);
    std::uint32_t state = 12345; // rough texture, so a wrong neighbour or weight shows
    // Takes the top byte of a linear congruential generator, whose low bits repeat after short
    // periods. The fixed seed makes each run use the same texture.
    for (auto* plane : {&source.y, &source.u, &source.v})
        for (auto& v : *plane) v = std::uint8_t((state = state * 1103515245u + 12345u) >> 24);
    const auto& c = GetParam();
    media::YuvPicture out;
    out.allocate(w, h);
    // A marker for untouched luma: samples outside the destination must still be 7 afterwards.
    std::fill(out.y.begin(), out.y.end(), 7);
    scaleInto(source, c.sx, c.sy, c.sw, c.sh, out, c.dx0, c.dy0, c.dx1, c.dy1);
    const double dw = c.dx1 - c.dx0, dh = c.dy1 - c.dy0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool inside = x >= c.dx0 && x < c.dx1 && y >= c.dy0 && y < c.dy1;
            const std::uint8_t expected =
                inside ? bilinear(source.y, w, h, c.sx + (x + 0.5 - c.dx0) * c.sw / dw - 0.5, c.sy + (y + 0.5 - c.dy0) * c.sh / dh - 0.5)
                       : 7;
            ASSERT_EQ(out.y[size_t(y) * w + x], expected) << x << "," << y;
        }
    const int cw = w / 2, ch = h / 2;
    // The chroma range rounds outwards for odd edges. UnevenStretch ends at luma 95 and 63, so it
    // covers chroma columns 1 to 47 and rows 1 to 31, while its scale still comes from the
    // unrounded size of 93×61.
    for (int y = c.dy0 / 2; y < (c.dy1 + 1) / 2; ++y)
        for (int x = c.dx0 / 2; x < (c.dx1 + 1) / 2; ++x)
            ASSERT_EQ(out.u[size_t(y) * cw + x],
                      bilinear(source.u, cw, ch, c.sx / 2 + (x + 0.5 - c.dx0 / 2.0) * c.sw / dw - 0.5,
                               c.sy / 2 + (y + 0.5 - c.dy0 / 2.0) * c.sh / dh - 0.5))
                << x << "," << y;
}

// FarDownSkippingRows steps four source rows per output row, so the row buffers cannot simply
// carry over. PastTheEdgesHeld starts at -12 with 1.25 source samples per output sample: column 0
// maps to -11.875 and is held at 0.
INSTANTIATE_TEST_SUITE_P(Cases, ScaleTable,
                         ::testing::Values(ScaleCase{"SameSize", 0, 0, 96, 64, 0, 0, 96, 64},
                                           ScaleCase{"TwiceAboutAPoint", 20.5, 10.25, 48, 32, 0, 0, 96, 64},
                                           ScaleCase{"DownIntoACard", 0, 0, 96, 64, 8, 6, 88, 58},
                                           ScaleCase{"FarDownSkippingRows", 0, 0, 96, 64, 30, 20, 54, 36},
                                           ScaleCase{"PastTheEdgesHeld", -12, -9, 120, 80, 0, 0, 96, 64},
                                           ScaleCase{"UnevenStretch", 40, 3, 30, 60, 2, 2, 95, 63}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZoomCompositor, TheRightBottomQuarterOfAFullHdFrameFillsTheOutput) {
    // Zoom (2, 0.75, 0.25): x 960…1920 and y 0…540 from the bottom, y 540…1080 from the top.
    media::YuvPicture source;
    source.allocate(1920, 1080);
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1920; ++x) source.y[size_t(y) * 1920 + x] = (x >= 960 && y >= 540) ? 200 : 30;
    std::fill(source.u.begin(), source.u.end(), 128);
    std::fill(source.v.begin(), source.v.end(), 128);
    media::YuvPicture out;
    ZoomCompositor::zoom(source, out, ZoomState{2, 0.75, 0.25});
    long bright = 0;
    // Not every sample can be bright: output column 0 maps to 959.75 and mixes 30 and 200 to about
    // 158, and row 0 does the same. Together they are about 0.15% of the frame, inside the 0.5%
    // allowed.
    for (auto v : out.y) bright += v > 190;
    EXPECT_GT(bright, long(out.y.size() * 0.995));
}

TEST(ZoomCompositor, WithoutSegmentsOrBackdropTheOutputIsTheSource) {
    const auto source = ramp(64, 36);
    // No segments means the identity zoom, and the render size equals the source size, so compose
    // takes its plain copy path and the planes must match byte for byte.
    ZoomCompositor compositor({{}, recordingcore::TimeMap({{0, 10}}, 1), 64, 36, std::nullopt});
    media::YuvPicture out;
    compositor.compose(source, out, 1.0);
    EXPECT_EQ(out.y, source.y);
    EXPECT_EQ(out.u, source.u);
}

TEST(ZoomCompositor, BackdropPlacesTheCardAndKeepsZoomInsideIt) {
    media::YuvPicture source;
    source.allocate(1920, 1080);
    // One flat luma value keeps the inside of the card at 235 whatever part the zoom shows, so any
    // other value comes from the canvas or the mask.
    std::fill(source.y.begin(), source.y.end(), 235);
    std::fill(source.u.begin(), source.u.end(), 128);
    std::fill(source.v.begin(), source.v.end(), 128);
    VideoBackdrop backdrop; // mark, source aspect, padding 0.07, corners 0.5, shadow 0.6
    recordingcore::ZoomSegment zoom;
    zoom.startSeconds = 0, zoom.endSeconds = 10, zoom.scale = 3, zoom.focusX = 0.1, zoom.focusY = 0.9;
    ZoomCompositor compositor({{zoom}, recordingcore::TimeMap({{0, 10}}, 1), 1920, 1080, backdrop});
    media::YuvPicture zoomed, plain;
    compositor.compose(source, zoomed, 5.0);
    // Reference with the same backdrop but no segments; any difference outside the card could then
    // only come from the zoom.
    ZoomCompositor unzoomed({{}, recordingcore::TimeMap({{0, 10}}, 1), 1920, 1080, backdrop});
    unzoomed.compose(source, plain, 5.0);
    // Card (135, 76, 1650, 928) from the bottom: rows 76…1004 from the top.
    EXPECT_EQ(zoomed.y[size_t(540) * 1920 + 960], 235);
    // Shows that the canvas differs from the card's luma here, so the comparisons outside the card
    // can tell the two apart.
    EXPECT_NE(zoomed.y[size_t(10) * 1920 + 10], 235);
    // Outside the card both frames show the same canvas: the zoom never spills over.
    for (int y : {10, 60, 1040})
        for (int x : {10, 100, 1900}) EXPECT_EQ(zoomed.y[size_t(y) * 1920 + x], plain.y[size_t(y) * 1920 + x]);
    // Inside the bounding box but outside the rounded corner (radius 28): canvas.
    EXPECT_EQ(zoomed.y[size_t(76) * 1920 + 135], plain.y[size_t(76) * 1920 + 135]);
    // The equality above would also hold if both frames left the corner uncut, since both would
    // then be 235; this rules that out.
    EXPECT_NE(zoomed.y[size_t(76) * 1920 + 135], 235);
    // Counts successful backdrop renders, so the first frame must have caused exactly one.
    EXPECT_EQ(compositor.backdropRenders(), 1);
    compositor.compose(source, zoomed, 6.0);
    EXPECT_EQ(compositor.backdropRenders(), 1); // same backdrop and size: cached
}

TEST(BackdropRenderer, FlatFillsAndTheMarkGradient) {
    VideoBackdrop paper;
    paper.fill = VideoBackdrop::Fill::paper;
    // Without a shadow the paper fill must be one exact colour everywhere, including the centre,
    // where the card will later be placed.
    paper.shadow = 0;
    const auto layout = paper.layout(320, 180);
    const auto plain = BackdropRenderer::renderBackground(paper, layout, 1);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->pixel(0, 0), qRgb(246, 245, 240));
    EXPECT_EQ(plain->pixel(160, 90), qRgb(246, 245, 240)); // no shadow, no card outline
    EXPECT_EQ(plain->pixel(319, 179), qRgb(246, 245, 240));
    VideoBackdrop mark;
    const auto gradient = BackdropRenderer::renderBackground(mark, mark.layout(320, 180), 1);
    ASSERT_TRUE(gradient);
    // Compared by ranges rather than exact values, because the corner pixels lie just inside the
    // gradient and need not equal its end colours.
    const QColor topLeft = gradient->pixelColor(0, 0), bottomRight = gradient->pixelColor(319, 179);
    EXPECT_LT(topLeft.red(), 20);
    EXPECT_GT(topLeft.green(), 200); // cyan
    EXPECT_GT(bottomRight.red(), 240);
    EXPECT_GT(bottomRight.blue(), 200); // pink
}

// The viewer draws its stage at scales that do not give whole pixels: the last column and row are
// painted like the rest (the picture covers the whole bitmap, never leftover memory).
TEST(BackdropRenderer, AScaleOfPartPixelsPaintsTheWholeBitmap) {
    VideoBackdrop paper;
    paper.fill = VideoBackdrop::Fill::paper;
    paper.shadow = 0;
    const auto layout = paper.layout(1280, 720);
    // The width is 1280 * 0.495833 = 634.67, so the last column is only partly covered by the
    // scaled canvas; the height comes out whole. The bitmap must have 635 columns, and the last
    // must be as solid as the others.
    const double scale = 0.49583333333333329; // 634.67 × 357 pixels of canvas
    const auto image = BackdropRenderer::renderBackground(paper, layout, scale);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->size(), QSize(635, 357));
    for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x)
            ASSERT_EQ(image->pixel(x, y), qRgb(246, 245, 240)) << x << "," << y;
}

TEST(BackdropRenderer, MaskOfTheDefaultLayoutAndTheShadowBelowTheCard) {
    VideoBackdrop backdrop;
    const auto layout = backdrop.layout(1920, 1080);
    const auto mask = BackdropRenderer::renderMask(layout);
    // A failed render gives an empty result, so the test stops here before dereferencing it.
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->size(), QSize(1920, 1080));
    EXPECT_EQ(qGray(mask->pixel(960, 540)), 255);
    EXPECT_EQ(qGray(mask->pixel(10, 10)), 0);
    EXPECT_EQ(qGray(mask->pixel(135, 76)), 0);               // the rounded corner is cut
    // With a radius of 28 this is the centre of the corner's circle, well clear of the softened
    // edge.
    EXPECT_EQ(qGray(mask->pixel(135 + 28, 76 + 28)), 255);   // inside the corner's circle
    // The card spans columns 135 up to 1785. Column 1784 must be opaque and 1786 empty; 1785,
    // right at the edge, is left out.
    EXPECT_EQ(qGray(mask->pixel(135 + 1650 - 1, 540)), 255); // the card's right column
    EXPECT_EQ(qGray(mask->pixel(135 + 1650 + 1, 540)), 0);
    // Paper is used because its flat colour makes the shadow measurable: its grey is 244, so the
    // pixel six rows below the card must be under 224.
    VideoBackdrop paper = backdrop;
    paper.fill = VideoBackdrop::Fill::paper;
    const auto shadowed = BackdropRenderer::renderBackground(paper, paper.layout(1920, 1080), 1);
    ASSERT_TRUE(shadowed);
    // Just below the card (row 1004 from the top) the shadow darkens the paper; far away it does not.
    EXPECT_LT(qGray(shadowed->pixel(960, 1010)), qGray(qRgb(246, 245, 240)) - 20);
    EXPECT_EQ(shadowed->pixel(10, 10), qRgb(246, 245, 240));
    // The layout stays the same and only the render scale doubles, so the bitmap has twice the
    // canvas size in each direction.
    const auto doubled = BackdropRenderer::renderBackground(paper, paper.layout(1920, 1080), 2);
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->size(), QSize(3840, 2160));
}

TEST(EncoderSettings, LiveAndExportSettingsGiveIdenticalParameterSets) {
    using recordingcore::RecordingEncoderSettings;
    // Builds the options for one mode and returns the encoder's parameter sets, so the two modes
    // differ in nothing but the mode itself.
    auto sets = [](RecordingEncoderSettings::Mode mode) {
        const auto x = RecordingEncoderSettings::x265Options(RecordingEncoderSettings::video(1280, 720, 30, mode));
        return media::encoderParameterSets({x.preset, x.crf, x.params}, 1280, 720, 30, 1);
    };
    const auto live = sets(RecordingEncoderSettings::Mode::liveCapture);
    // HEVC has three parameter sets: VPS, SPS and PPS. Checking the count first keeps two empty
    // results from passing as equal.
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live, sets(RecordingEncoderSettings::Mode::offlineExport));
}

struct QuickSearchCase {
    const char* name;
    int width, height, fps;
};
void PrintTo(const QuickSearchCase& c, std::ostream* os) { *os << c.name; }
class QuickSearchTable : public ::testing::TestWithParam<QuickSearchCase> {};

// Frames before a copied key frame are encoded with a cheaper search; they share the recording's
// track description only while that search leaves every parameter set as the recording has it.
TEST_P(QuickSearchTable, FramesBeforeACopiedKeyFrameShareTheRecordingsParameterSets) {
    using recordingcore::RecordingEncoderSettings;
    const auto& c = GetParam();
    const auto live = RecordingEncoderSettings::x265Options(
        RecordingEncoderSettings::video(c.width, c.height, c.fps, RecordingEncoderSettings::Mode::liveCapture));
    const auto exported = RecordingEncoderSettings::x265Options(
        RecordingEncoderSettings::video(c.width, c.height, c.fps, RecordingEncoderSettings::Mode::offlineExport));
    const media::EncoderOptions exportOptions{exported.preset, exported.crf, exported.params};
    const auto quick = media::quickSearchOptions(exportOptions);
    // The cheaper search must really change the options; otherwise the comparison below would hold
    // trivially.
    ASSERT_NE(quick.x265Params, exportOptions.x265Params);
    // The reference comes from the live capture settings while quick derives from the export
    // settings, so a match covers both steps: live to export, and export to quick search.
    const auto recorded = media::encoderParameterSets({live.preset, live.crf, live.params}, c.width, c.height, c.fps, 1);
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(media::encoderParameterSets(quick, c.width, c.height, c.fps, 1), recorded);
}

// 722 and 1282 are not multiples of 8, the smallest HEVC coding block, so the SPS of that case
// must also carry cropping. The other sizes vary the picture area and the frame rate.
INSTANTIATE_TEST_SUITE_P(Sizes, QuickSearchTable,
                         ::testing::Values(QuickSearchCase{"Hd720At30", 1280, 720, 30},
                                           QuickSearchCase{"FullHdAt30", 1920, 1080, 30},
                                           QuickSearchCase{"FullHdAt60", 1920, 1080, 60},
                                           QuickSearchCase{"TallWindowAt30", 722, 1282, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

struct OutcomeCase {
    const char* name;
    recordingcore::ExportPlan plan;
    ExportOutcome outcome;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Speed 1 means unchanged. The backdrop is optional in the plan and stays unset unless asked for,
// since even a default one counts as a backdrop.
recordingcore::ExportPlan planWith(bool trim, bool mute, double speed, bool zoom, bool backdrop) {
    recordingcore::ExportPlan p;
    p.applyTrim = trim;
    p.dropAudio = mute;
    p.speedMultiplier = speed;
    p.applyZoom = zoom;
    if (backdrop) p.backdrop = VideoBackdrop{};
    return p;
}

class OutcomeTable : public ::testing::TestWithParam<OutcomeCase> {};

// Calls plannedOutcome with nothing but a plan, so the choice is tested without opening a movie.
TEST_P(OutcomeTable, ThePlanAlonePicksTheWay) { EXPECT_EQ(plannedOutcome(GetParam().plan), GetParam().outcome); }

// The combined cases fix the precedence: zoom alone is hybrid, but a backdrop or a speed change
// turns it into a full re-encode, even with a trim as well. Muting or trimming alone stays
// passthrough.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeTable,
    ::testing::Values(OutcomeCase{"NothingToDo", planWith(false, false, 1, false, false), ExportOutcome::none},
                      OutcomeCase{"MuteOnly", planWith(false, true, 1, false, false), ExportOutcome::passthrough},
                      OutcomeCase{"Trim", planWith(true, false, 1, false, false), ExportOutcome::passthrough},
                      OutcomeCase{"Zoom", planWith(false, false, 1, true, false), ExportOutcome::hybrid},
                      OutcomeCase{"ZoomAndBackdrop", planWith(false, false, 1, true, true), ExportOutcome::reencoded},
                      OutcomeCase{"BackdropOnly", planWith(false, false, 1, false, true), ExportOutcome::reencoded},
                      OutcomeCase{"Faster", planWith(false, false, 1.2, false, false), ExportOutcome::reencoded},
                      OutcomeCase{"FasterWithZoom", planWith(true, false, 1.2, true, false), ExportOutcome::reencoded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingExporter, RefusesTheSourceAsDestinationBeforeWriting) {
    quillora::testing::TempHome home;
    const auto movie = home.path() / "video.mp4";
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the exporter runs. As it is no movie, an attempt to read it as one could not
        // succeed.
        std::ofstream(movie) << "not really a movie";
    }
    ExportRequest request;
    request.source = movie;
    request.destination = movie;
    // Gives the export something to do: by the table above, a plan without changes has the outcome
    // none.
    request.plan.dropAudio = true;
    try {
        RecordingExporter::exportRecording(request);
        FAIL() << "exported onto its own source";
    } catch (const ExportError& e) {
        // Checks the kind, not just the type, since other failures are thrown as ExportError too.
        EXPECT_EQ(e.kind(), ExportError::Kind::destinationIsSource);
    }
    // A link to the source is the source too.
    std::filesystem::create_symlink(movie, home.path() / "link.mp4");
    // The path now differs as text from the source, so the exporter has to follow the link to see
    // that they are the same file.
    request.destination = home.path() / "link.mp4";
    EXPECT_THROW(RecordingExporter::exportRecording(request), ExportError);
    // Reads the file back after both attempts; opening it for writing would already have emptied
    // it, even if the export had failed later.
    std::ifstream in(movie);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "not really a movie");
}

TEST(RecordingExporter, ErrorTexts) {
    // The message is compared while the temporary exception still exists, so the pointer from
    // what() is valid. The first two kinds get an empty detail and give a fixed sentence;
    // exportFailed puts the detail after its prefix.
    EXPECT_STREQ(ExportError(ExportError::Kind::missingVideoTrack, {}).what(), "Source recording has no video track.");
    EXPECT_STREQ(ExportError(ExportError::Kind::exportSetupFailed, {}).what(), "Could not configure exporter.");
    EXPECT_STREQ(ExportError(ExportError::Kind::exportFailed, "disk full").what(), "Export failed: disk full");
}

} // namespace

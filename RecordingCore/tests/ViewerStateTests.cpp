/*
 * Checks the state and arithmetic behind a recording viewer: playback speed, trim handles, the
 * playhead clock, time texts, layouts and the edit bar. The functions are fed plain numbers and
 * made-up instants, so no player, window or real clock is needed. Two time bases run through the
 * tests: source time counts from the start of the recording, edit bar time from the saved trim
 * start, and trim mode makes the two coincide. State objects such as the edit bar, the trim state
 * and the spring are changed in place, so the assertions in one test often build on the calls
 * before them.
 */
#include "quillora/recordingcore/ViewerState.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora::recordingcore;
using namespace std::chrono_literals;

namespace {
// The base of 1e9 s keeps even instant(-3) far from a default Date, and whole and half seconds
// stay exact in a double of this size.
Date instant(double seconds) {
    return Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(1e9 + seconds));
}
// Each call makes a fresh id; the focus is the centre and the ramp 0.9 s, so callers state only
// what matters to their test.
ZoomSegment segment(double start, double end, double scale = 2) {
    return {QUuid::createUuid(), start, end, scale, 0.5, 0.5, 0.9};
}
} // namespace

TEST(PlaybackSpeed, FiveRatesInOrder) {
    std::vector<double> rates;
    for (auto s : allPlaybackSpeeds())
        rates.push_back(rate(s));
    EXPECT_EQ(rates, (std::vector<double>{0.75, 1.0, 1.25, 1.5, 2.0}));
    EXPECT_EQ(playbackSpeedFromRate(1.25), PlaybackSpeed::x125);
    // A rate has to match one of the five; 0.5 and 1.75 are not moved to the nearest.
    EXPECT_FALSE(playbackSpeedFromRate(0.5));
    EXPECT_FALSE(playbackSpeedFromRate(1.75));
    const ViewerFooterState footer;
    EXPECT_EQ(footer.speed, PlaybackSpeed::x1);
    EXPECT_TRUE(footer.scriptEnabled);
    EXPECT_FALSE(footer.scriptVisible || footer.trimActive || footer.backdrop);
}

TEST(TrimState, StartsFromTheSavedTrim) {
    const auto none = TrimState::forTrimMode(std::nullopt, std::nullopt);
    EXPECT_EQ(none.duration, 0);
    EXPECT_EQ(none.startRatio, 0);
    EXPECT_EQ(none.endRatio, 1);
    EXPECT_EQ(none.keptDuration(), 0);
    // The second offset is cut from the end: 2 and 3 s off a 10 s recording leave 2 to 7 s, which
    // is 0.2 to 0.7 as ratios.
    const auto saved = TrimState::forTrimMode(10, TrimOffsets{2, 3});
    EXPECT_DOUBLE_EQ(saved.startRatio, 0.2);
    EXPECT_DOUBLE_EQ(saved.endRatio, 0.7);
    EXPECT_DOUBLE_EQ(saved.keptDuration(), 5);
    // Cutting 30 s from the end would put it at -2 s, before the start. The end is held 0.01 above
    // the start instead, so the handles do not cross.
    const auto tooLong = TrimState::forTrimMode(10, TrimOffsets{2, 30});
    EXPECT_DOUBLE_EQ(tooLong.endRatio, tooLong.startRatio + 0.01);
    TrimState crossed{0.8, 0.2, 10};
    EXPECT_EQ(crossed.keptDuration(), 0);
}

TEST(TrimState, CommitWritesNothingForAStartAfterItsEnd) {
    // The full range gives offsets of zero, which is a value to be written. The empty results
    // below mean that nothing is written, for crossed handles and for an unknown duration.
    EXPECT_EQ((TrimState{0, 1, 10}.committedTrim()), (TrimOffsets{0, 0}));
    EXPECT_EQ((TrimState{0.2, 0.7, 10}.committedTrim()), (TrimOffsets{2, 3}));
    EXPECT_FALSE((TrimState{0.8, 0.2, 10}.committedTrim()));
    EXPECT_FALSE((TrimState{0, 1, 0}.committedTrim()));
}

TEST(EditBarClock, ExtrapolatesFromItsAnchor) {
    EditBarState bar;
    bar.duration = 60;
    bar.clockAnchorTime = 5;
    bar.clockAnchorDate = instant(0);
    bar.clockRate = 2;
    // Half a second at rate 2 adds one second to the anchor of 5.
    EXPECT_DOUBLE_EQ(bar.extrapolatedTime(instant(0.5)), 6);
    // An instant before the anchor counts as no time passed, so the clock does not run backwards.
    EXPECT_DOUBLE_EQ(bar.extrapolatedTime(instant(-3)), 5);
    EXPECT_DOUBLE_EQ(bar.extrapolatedTime(instant(100)), 60); // stops at the duration
    bar.clockRate = 0;
    EXPECT_DOUBLE_EQ(bar.extrapolatedTime(instant(10)), 5);
    bar.duration = 0;
    EXPECT_DOUBLE_EQ(bar.clampedTime(-2), 0);
    // With duration 0 the upper limit is dropped while the lower limit of 0 stays.
    EXPECT_DOUBLE_EQ(bar.clampedTime(1e6), 1e6);
}

TEST(PlayheadClock, LateObservationsDoNotPullThePlayheadBack) {
    EditBarState bar;
    PlaybackState playback;
    bar.duration = 100;
    const PlayerRates playing{1, 1};
    PlayheadClock::anchor(bar, playback, true, true, 10, playing, 0, instant(0));
    // One second later the clock reads 11; an observation of 10.8 is a late report.
    EXPECT_DOUBLE_EQ(PlayheadClock::anchor(bar, playback, true, false, 10.8, playing, 0, instant(1)), 11);
    // The clock reads 12 by now, and 10.5 is 1.5 s behind. That is too far for a late report, so
    // it is taken as a real jump and becomes the new anchor.
    EXPECT_DOUBLE_EQ(PlayheadClock::anchor(bar, playback, true, false, 10.5, playing, 0, instant(2)), 10.5);
    // From the anchor of 10.5 the clock has reached 11.5. The report lags by 0.2 s and is ignored;
    // one second later a lag of 0.3 s is ignored as well.
    EXPECT_DOUBLE_EQ(PlayheadClock::observe(bar, playback, 11.3, 0, true, playing, instant(3)), 11.5);
    EXPECT_DOUBLE_EQ(PlayheadClock::observe(bar, playback, 12.2, 0, true, playing, instant(4)), 12.5);
    // The clock stands at 13.5, so a lag of 1.6 s is believed again. The tolerance therefore lies
    // between 0.3 and 1.5 s.
    EXPECT_DOUBLE_EQ(PlayheadClock::observe(bar, playback, 11.9, 0, true, playing, instant(5)), 11.9);
}

TEST(PlayheadClock, RatesOfThePlayer) {
    EXPECT_EQ(PlayheadClock::anchorRate(std::nullopt), 1);
    EXPECT_EQ(PlayheadClock::anchorRate(PlayerRates{1.5, 1}), 1.5);
    // A first rate of 0 hands over to the second. If both are 0, a tiny positive rate is used, so
    // that a playing clock does not get rate 0, which stands for paused.
    EXPECT_EQ(PlayheadClock::anchorRate(PlayerRates{0, 2}), 2);
    EXPECT_EQ(PlayheadClock::anchorRate(PlayerRates{0, 0}), 0.0001);
    EditBarState bar;
    PlaybackState playback;
    // These rates alone would give 1, by the rule above; it is the false for playing that sets the
    // clock rate to 0.
    PlayheadClock::anchor(bar, playback, false, true, 7, PlayerRates{0, 1}, 0, instant(0));
    EXPECT_EQ(bar.clockRate, 0); // paused: stands still
    EXPECT_DOUBLE_EQ(bar.extrapolatedTime(instant(30)), 7);
}

TEST(PlayheadClock, TrimStartSeparatesTheTwoTimeBases) {
    EditBarState bar;
    PlaybackState playback;
    bar.duration = 20;
    // observe() takes source time and subtracts the trim start for the edit bar: 12 - 10 = 2.
    PlayheadClock::observe(bar, playback, 12, 10, true, PlayerRates{1, 1}, instant(0));
    EXPECT_DOUBLE_EQ(bar.currentTime, 2);
    EXPECT_DOUBLE_EQ(playback.currentTime, 12);
    // anchor() takes edit bar time and adds the trim start for the playback state: 3 + 10 = 13.
    // Mixing up the two inputs would shift the playhead by the trim.
    PlayheadClock::anchor(bar, playback, false, true, 3, std::nullopt, 10, instant(1));
    EXPECT_DOUBLE_EQ(playback.currentTime, 13);
    EXPECT_FALSE(playback.isPlaying);
}

TEST(ResamplePeaks, StretchesByLinearInterpolation) {
    EXPECT_EQ(resamplePeaks({0, 1}, 3), (std::vector<float>{0, 0.5f, 1}));
    // A single peak has no neighbour to interpolate with and is repeated.
    EXPECT_EQ(resamplePeaks({4}, 3), (std::vector<float>{4, 4, 4}));
    EXPECT_TRUE(resamplePeaks({}, 3).empty());
    // A target of 0 returns the peaks as they are, not an empty list.
    EXPECT_EQ(resamplePeaks({1, 2}, 0), (std::vector<float>{1, 2}));
    // Four peaks on seven places advance by 3/6 = 0.5 per step, so the first and last input values
    // are met exactly.
    const auto stretched = resamplePeaks({0, 0.5f, 1, 0.5f}, 7);
    EXPECT_EQ(stretched.front(), 0);
    EXPECT_EQ(stretched.back(), 0.5f);
    EXPECT_EQ(stretched.size(), 7u);
}

struct TimeTextCase {
    const char* name;
    double seconds;
    double duration;
    std::string text;
};
// GoogleTest finds this overload by argument type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const TimeTextCase& c, std::ostream* os) { *os << c.name; }

class FormatTrimTime : public ::testing::TestWithParam<TimeTextCase> {};
// The duration, not the time shown, decides on tenths, so a text keeps one format through a whole
// recording.
TEST_P(FormatTrimTime, ShowsTenthsBelowTenMinutes) {
    EXPECT_EQ(formatTrimTime(GetParam().seconds, GetParam().duration), GetParam().text);
}
// Rounding comes before the split into minutes: 59.96 becomes 60.0 and shows as 1:00.0, not
// 0:60.0. 75.26 shows tenths in a recording of 120 s but not in one of 700 s. A NaN duration gets
// the form without tenths. The lambda turns the names into test names, so they must be unique and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FormatTrimTime,
                         ::testing::Values(TimeTextCase{"tenths", 75.26, 120, "1:15.3"},
                                           TimeTextCase{"roundsUpToMinute", 59.96, 120, "1:00.0"},
                                           TimeTextCase{"longRecording", 75.26, 700, "1:15"},
                                           TimeTextCase{"below005", 0.04, 10, "0:00.0"},
                                           TimeTextCase{"at005", 0.05, 10, "0:00.1"},
                                           TimeTextCase{"justBelow600", 599.9, 599.9, "9:59.9"},
                                           TimeTextCase{"at600", 600, 600, "10:00"},
                                           TimeTextCase{"negative", -3, 10, "0:00.0"},
                                           TimeTextCase{"nanDuration", 65, std::nan(""), "1:05"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatMinutesSeconds, WholeSecondsNeverWrappedIntoHours) {
    EXPECT_EQ(formatMinutesSeconds(65, MinutesSecondsFormat::unpadded), "1:05");
    // 3725 s are 62 full minutes and 5 s; minutes simply go past 59.
    EXPECT_EQ(formatMinutesSeconds(3725, MinutesSecondsFormat::unpadded), "62:05");
    EXPECT_EQ(formatMinutesSeconds(-3, MinutesSecondsFormat::unpadded), "0:00");
    // Half a second rounds up.
    EXPECT_EQ(formatMinutesSeconds(0.5, MinutesSecondsFormat::padded), "00:01");
    EXPECT_EQ(formatMinutesSeconds(std::nan(""), MinutesSecondsFormat::padded), "00:00");
}

struct LabelCase {
    const char* name;
    double width, startX, endX;
    double startLeft, endLeft;
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class TrimTimeLabels : public ::testing::TestWithParam<LabelCase> {};
TEST_P(TrimTimeLabels, PlacesTheLabels) {
    const auto& c = GetParam();
    // The cases give pixels while geometry() wants ratios, hence the division. The round trip can
    // lose the last digits, so the results are compared with a tolerance.
    const auto g = TrimTimeline::geometry(c.width, 40, c.startX / c.width, c.endX / c.width);
    const auto labels = TrimTimeline::timeLabels(g);
    EXPECT_NEAR(labels.startLeft, c.startLeft, 1e-9);
    EXPECT_NEAR(labels.endLeft, c.endLeft, 1e-9);
}
// A label is 54 wide, so 27 turns a centre into a left edge. The limit of 144 is 2 × 43 + 54 + 4,
// the least width that leaves 4 between labels inside the range. At the left edge the start label
// would begin at -58; it is held at 2, which pushes the end label to 2 + 54 + 4 = 60. The right
// edge mirrors this: the end label is held at 1000 - 56 and the start label moves to 1000 - 114.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTimeLabels,
    ::testing::Values(
        // 116 wide: outside, centred 31 beyond each edge.
        LabelCase{"kept116", 1000, 400, 516, 400 - 31 - 27, 516 + 31 - 27},
        // 117 wide: inside the range; centred 43 in from each edge they would overlap, so they sit
        // side by side, 4 apart, centred on the middle (458.5), as for every width below 144.
        LabelCase{"kept117", 1000, 400, 517, 458.5 - 56, 458.5 + 2},
        // 200 wide: inside, centred 43 in from each edge.
        LabelCase{"kept200", 1000, 400, 600, 400 + 43 - 27, 600 - 43 - 27},
        // 130 wide: side by side, 4 apart, centred on the middle.
        LabelCase{"kept130", 1000, 400, 530, 465 - 56, 465 + 2},
        LabelCase{"leftEdge", 1000, 0, 50, 2, 60}, LabelCase{"rightEdge", 1000, 950, 1000, 1000 - 114, 1000 - 56}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimTimeline, BubbleFrameAndGrips) {
    EXPECT_FALSE(TrimTimeline::geometry(1000, 40, 0.1, 0.1899).showsBubble);
    // The bubble needs 90 pixels of kept range; the line above has 89.9.
    EXPECT_TRUE(TrimTimeline::geometry(1000, 40, 0.1, 0.19).showsBubble);
    // The range is only 10 wide, but the frame keeps at least 24. It grows to the left here,
    // because 990 + 24 would leave the track.
    const auto narrow = TrimTimeline::geometry(1000, 40, 0.99, 1.0);
    EXPECT_EQ(narrow.frameWidth, 24);
    EXPECT_EQ(narrow.frameX, 976);
    const auto tiny = TrimTimeline::geometry(0.5, 40, 0, 1);
    EXPECT_EQ(tiny.width, 1);
    const auto g = TrimTimeline::geometry(1000, 40, 0.2, 0.6);
    EXPECT_EQ(TrimTimeline::gripVisual(g, TrimTimeline::Side::start, false), (TrimTimeline::Span{200, 12}));
    // With the flag set the grip is 16 wide instead of 12. It grows inwards, so its outer edge
    // stays at 600.
    EXPECT_EQ(TrimTimeline::gripVisual(g, TrimTimeline::Side::end, true), (TrimTimeline::Span{584, 16}));
    // The hit area reaches 10 outside the range and 30 inside, mirrored for the end grip: 190 to
    // 230 and 570 to 610.
    EXPECT_EQ(TrimTimeline::gripHitArea(g, TrimTimeline::Side::start), (TrimTimeline::Span{190, 40}));
    EXPECT_EQ(TrimTimeline::gripHitArea(g, TrimTimeline::Side::end), (TrimTimeline::Span{570, 40}));
}

TEST(TrimTimeline, GripDragsKeepTheirGapAndStayInside) {
    TrimState state{0.5, 1.0, 60};
    // Dragging the end grip far left stops it 0.5 s after the start.
    EXPECT_NEAR(TrimTimeline::dragGrip(state, TrimTimeline::Side::end, 1.0, -5000, 1000), 30.5, 1e-9);
    TrimState shortOne{0.5, 1.0, 0.6};
    // Half a second would be most of a 0.6 s recording, so the gap is capped at half the duration.
    // Starting at 0.5, the end grip cannot move at all.
    TrimTimeline::dragGrip(shortOne, TrimTimeline::Side::end, 1.0, -5000, 1000);
    EXPECT_NEAR((shortOne.endRatio - shortOne.startRatio) * 0.6, 0.3, 1e-9);
    TrimState edges{0.3, 0.7, 60};
    EXPECT_EQ(TrimTimeline::dragGrip(edges, TrimTimeline::Side::start, 0.3, -5000, 1000), 0);
    EXPECT_EQ(edges.startRatio, 0);
    TrimTimeline::dragGrip(edges, TrimTimeline::Side::end, 0.7, 5000, 1000);
    EXPECT_EQ(edges.endRatio, 1);
    // The drag is measured from where it began: 30 right then back returns the grabbed ratio.
    TrimState back{0.3, 0.7, 60};
    TrimTimeline::dragGrip(back, TrimTimeline::Side::start, 0.3, 30, 1000);
    TrimTimeline::dragGrip(back, TrimTimeline::Side::start, 0.3, 0, 1000);
    EXPECT_DOUBLE_EQ(back.startRatio, 0.3);
    // Without a duration the ratios keep their values and 0 s is reported.
    TrimState empty{0, 1, 0};
    EXPECT_EQ(TrimTimeline::dragGrip(empty, TrimTimeline::Side::end, 1, -300, 1000), 0);
    EXPECT_EQ(empty.endRatio, 1);
    EXPECT_DOUBLE_EQ(TrimTimeline::gripGap(60), 0.5 / 60);
    // 0.5 / 0.6 would be about 0.83; the cap of 0.5 applies.
    EXPECT_DOUBLE_EQ(TrimTimeline::gripGap(0.6), 0.5);
}

TEST(TrimTimeline, TrackScrubCoversTheWholeRecording) {
    EXPECT_EQ(TrimTimeline::trackScrub(0, 1000, 60), 0);
    EXPECT_EQ(TrimTimeline::trackScrub(1500, 1000, 60), 60);
    EXPECT_EQ(TrimTimeline::trackScrub(-20, 1000, 60), 0);
    EXPECT_EQ(TrimTimeline::trackScrub(500, 1000, 60), 30);
}

TEST(BackdropLayout, MatchesTheWorkedExamples) {
    VideoBackdrop b;
    // The margin is 0.07 × 1080 = 75.6, rounded to 76. That leaves a height of 928, and 16:9 makes
    // the width 1650, centred at (1920 - 1650) / 2 = 135.
    auto l = b.layout(1920, 1080);
    EXPECT_EQ(l.outputWidth, 1920);
    EXPECT_EQ(l.outputHeight, 1080);
    EXPECT_EQ((std::vector<double>{l.cardX, l.cardY, l.cardWidth, l.cardHeight}), (std::vector<double>{135, 76, 1650, 928}));
    EXPECT_EQ(l.cornerRadius, 28);
    EXPECT_NEAR(l.shadowBlur, 25.056, 1e-9);
    EXPECT_NEAR(l.shadowOffsetY, -6.6816, 1e-9);
    EXPECT_NEAR(l.shadowOpacity, 0.3, 1e-12);
    b.aspect = VideoBackdrop::Aspect::square;
    // The output is cut to 1080 × 1080. The card is now limited by its width of 928, so it is 522
    // high and starts at (1080 - 522) / 2 = 279.
    l = b.layout(1920, 1080);
    EXPECT_EQ((std::vector<double>{l.outputWidth, l.outputHeight, l.cardX, l.cardY, l.cardWidth, l.cardHeight, l.cornerRadius}),
              (std::vector<double>{1080, 1080, 76, 279, 928, 522, 16}));
    VideoBackdrop v{VideoBackdrop::Fill::mark, {}, VideoBackdrop::Aspect::vertical, 0.1, 1, 1};
    // 1080 × 9/16 = 607.5 becomes 608. The margin of 60.8 rounds to 61 and leaves 486 for the
    // card.
    l = v.layout(1920, 1080);
    EXPECT_EQ((std::vector<double>{l.outputWidth, l.outputHeight, l.cardX, l.cardY, l.cardWidth, l.cardHeight, l.cornerRadius, l.shadowOpacity}),
              (std::vector<double>{608, 1080, 61, 403, 486, 273, 16, 0.5}));
    VideoBackdrop w{VideoBackdrop::Fill::mark, {}, VideoBackdrop::Aspect::wide, 0, 0, 0};
    // A 16:10 source in a 16:9 output: without padding the card fills the height of 810, and its
    // width of 1296 leaves 72 on either side.
    l = w.layout(1440, 900);
    EXPECT_EQ((std::vector<double>{l.outputWidth, l.outputHeight, l.cardX, l.cardY, l.cardWidth, l.cardHeight, l.cornerRadius, l.shadowBlur}),
              (std::vector<double>{1440, 810, 72, 0, 1296, 810, 0, 0}));
    // Odd sizes are raised to the next even number, and even a 1 × 1 source gives an output of 2 ×
    // 2.
    l = VideoBackdrop{}.layout(1921, 1081);
    EXPECT_EQ(l.outputWidth, 1922);
    EXPECT_EQ(l.outputHeight, 1082);
    l = VideoBackdrop{}.layout(1, 1);
    EXPECT_EQ((std::vector<double>{l.outputWidth, l.outputHeight, l.cardX, l.cardY, l.cardWidth, l.cardHeight}),
              (std::vector<double>{2, 2, 0, 0, 2, 2}));
    // The light stop moves each channel 22% of the way to white, 0.5 + 0.5 × 0.22 = 0.61; the dark
    // one multiplies by 0.72.
    const auto [light, dark] = VideoBackdrop::customGradientStops(0.5, 0, 1);
    EXPECT_NEAR(light.red, 0.61, 1e-12);
    EXPECT_NEAR(light.green, 0.22, 1e-12);
    EXPECT_EQ(light.blue, 1);
    EXPECT_NEAR(dark.red, 0.36, 1e-12);
    EXPECT_EQ(dark.green, 0);
    EXPECT_NEAR(dark.blue, 0.72, 1e-12);
}

TEST(PlaybackLayout, VideoAreaAndFit) {
    const ScreenRect bounds{0, 0, 1000, 800};
    EXPECT_EQ(PlaybackLayout::videoArea(bounds, ScreenRect{0, 0, 1000, 64}, ScreenRect{680, 0, 320, 800}, false),
              (ScreenRect{0, 64, 680, 736}));
    // A side strip of 0.3 pixels counts as absent, so the area keeps the full width of 1000 rather
    // than 999.7.
    EXPECT_EQ(PlaybackLayout::videoArea(bounds, ScreenRect{0, 0, 1000, 64}, ScreenRect{999.7, 0, 0.3, 800}, false),
              (ScreenRect{0, 64, 1000, 736}));
    EXPECT_EQ(PlaybackLayout::videoArea(bounds, std::nullopt, std::nullopt, false), bounds);
    // With the flag set the strips are ignored and the video gets the whole bounds.
    EXPECT_EQ(PlaybackLayout::videoArea(bounds, ScreenRect{0, 0, 1000, 64}, std::nullopt, true), bounds);
    // A width of 900 at 16:9 gives a height of 506.25, and the remaining 393.75 is split above and
    // below.
    const auto canvas = PlaybackLayout::layoutVideoCanvas({0, 0, 900, 900}, 16.0 / 9, std::nullopt, std::nullopt);
    EXPECT_EQ(canvas.canvas, (ScreenRect{0, 196.875, 900, 506.25}));
    EXPECT_FALSE(canvas.stageVisible);
    EXPECT_EQ(canvas.cornerRadius, 0);
    const auto hidden = PlaybackLayout::layoutVideoCanvas({0, 0, 0, 900}, 16.0 / 9, std::nullopt, std::nullopt);
    EXPECT_EQ(hidden.canvas, ScreenRect{});
}

TEST(PlaybackLayout, BackdropCardScalesWithTheStage) {
    const VideoBackdrop backdrop;
    const auto wide = PlaybackLayout::layoutVideoCanvas({0, 0, 1920, 1080}, 16.0 / 9, backdrop, std::pair{1920.0, 1080.0});
    // The layout is worked out at source size and then scaled to the stage, so half the stage
    // gives half the radius, 14.
    const auto half = PlaybackLayout::layoutVideoCanvas({0, 0, 960, 540}, 16.0 / 9, backdrop, std::pair{1920.0, 1080.0});
    ASSERT_TRUE(wide.stageVisible);
    EXPECT_DOUBLE_EQ(wide.cornerRadius, 28);
    EXPECT_DOUBLE_EQ(half.cornerRadius, 14);
    EXPECT_EQ(wide.canvas, (ScreenRect{135, 76, 1650, 928}));
    // Without a known source size the video is laid out as without a backdrop.
    EXPECT_FALSE(PlaybackLayout::layoutVideoCanvas({0, 0, 960, 540}, 16.0 / 9, backdrop, std::nullopt).stageVisible);
}

TEST(PlaybackLayout, StageKeyTellsAScaleChangeApart) {
    const VideoBackdrop backdrop;
    const auto layout = backdrop.layout(1920, 1080);
    // The missing second argument acts as a factor of 2, so 0.5 gives 1.0; the draft flag halves
    // that.
    const double full = PlaybackLayout::stagePixelScale(0.5, std::nullopt, false);
    const double draft = PlaybackLayout::stagePixelScale(0.5, std::nullopt, true);
    EXPECT_DOUBLE_EQ(full, 1.0);
    EXPECT_DOUBLE_EQ(draft, 0.5);
    const auto keyFull = PlaybackLayout::stageKey(backdrop, layout, full);
    const auto keyDraft = PlaybackLayout::stageKey(backdrop, layout, draft);
    EXPECT_NE(keyFull, keyDraft);
    EXPECT_TRUE(PlaybackLayout::onlyScaleChanged(keyDraft, keyFull));
    VideoBackdrop other = backdrop;
    other.fill = VideoBackdrop::Fill::ink;
    EXPECT_FALSE(PlaybackLayout::onlyScaleChanged(keyFull, PlaybackLayout::stageKey(other, layout, full)));
    // Without an earlier key there is nothing to compare, so the first key does not count as a
    // mere change of scale.
    EXPECT_FALSE(PlaybackLayout::onlyScaleChanged(std::nullopt, keyFull));
}

TEST(SidebarWidthSpring, SettlesExactlyOnTheTarget) {
    // Runs the spring both ways, opening to 320 and closing to 0.
    for (double target : {320.0, 0.0}) {
        SidebarWidthSpring spring{target == 320 ? 0.0 : 320.0, 0, target, 0};
        spring.start(10);
        bool settled = false;
        double t = 10;
        // The limit of 600 frames, ten seconds at 60 per second, ends the loop if the spring does
        // not settle.
        for (int frame = 0; frame < 600 && !settled; ++frame)
            settled = spring.tick(t += 1.0 / 60);
        EXPECT_TRUE(settled);
        // Compared exactly: on settling, the spring must jump to the target and drop its velocity,
        // not just come close.
        EXPECT_EQ(spring.current, target);
        EXPECT_EQ(spring.velocity, 0);
    }
    // A late frame advances by 1/60 s only.
    SidebarWidthSpring a{0, 0, 320, 0}, b{0, 0, 320, 0};
    a.start(0);
    b.start(0);
    a.tick(0.5);
    b.tick(1.0 / 60);
    EXPECT_DOUBLE_EQ(a.current, b.current);
}

TEST(EditBarDerivation, SavedTrimShiftsTheEditBar) {
    ViewerDescriptor d{10, TrimOffsets{2, 2}, {segment(3, 5)}};
    // Two seconds off both ends of 10 s leave 6 s, and the segment at 3 to 5 s moves to 1 to 3 s.
    // Trim mode shows the whole recording, so nothing is shifted.
    const auto range = EditBarDerivation::editBarRange(d, false);
    EXPECT_DOUBLE_EQ(range.duration, 6);
    EXPECT_DOUBLE_EQ(range.playerStartOffset, 2);
    EXPECT_DOUBLE_EQ(range.segments[0].startSeconds, 1);
    EXPECT_DOUBLE_EQ(range.segments[0].endSeconds, 3);
    const auto inTrimMode = EditBarDerivation::editBarRange(d, true);
    EXPECT_DOUBLE_EQ(inTrimMode.duration, 10);
    EXPECT_DOUBLE_EQ(inTrimMode.segments[0].startSeconds, 3);
    // The way back: 1 + 2 = 3 in source time. In trim mode the edit bar already uses source time,
    // so no offset is added.
    EXPECT_DOUBLE_EQ(EditBarDerivation::sourceSegment(range.segments[0], 2, false).startSeconds, 3);
    EXPECT_DOUBLE_EQ(EditBarDerivation::sourceSegment(range.segments[0], 2, true).startSeconds, 1);
    // Skipping back from 3 s lands on the trim start; forward past the end lands on the end.
    EXPECT_DOUBLE_EQ(EditBarDerivation::clampToPlayableRange(3 - 10, d, false), 2);
    EXPECT_DOUBLE_EQ(EditBarDerivation::clampToPlayableRange(9.5, d, false), 8);
    EXPECT_DOUBLE_EQ(EditBarDerivation::clampToPlayableRange(9.5, d, true), 9.5);
    // Without a recording there is no range to clamp to, and the value comes back as it went in.
    EXPECT_DOUBLE_EQ(EditBarDerivation::clampToPlayableRange(-1, std::nullopt, false), -1);
    EXPECT_DOUBLE_EQ(EditBarDerivation::trimStart(d, false), 2);
    EXPECT_DOUBLE_EQ(EditBarDerivation::trimStart(d, true), 0);
}

TEST(EditBarDerivation, TranscriptWindowKeepsOverlappingWords) {
    const std::vector<TranscriptParagraph> full{{0, {{"a", 0.5, 1.0}, {"b", 1.8, 2.3}}},
                                                {1, {{"c", 5, 6}}},
                                                {2, {{"d", 8.5, 9}}}};
    const std::vector<InterParagraphGap> fullGaps = ParagraphSegmenter::gaps(full, 1.5);
    const ViewerDescriptor trimmed{10, TrimOffsets{2, 2}, {}};
    // The kept range is 2 to 8 s. Word b, from 1.8 to 2.3, reaches into it and stays, while a and
    // d lie outside. Paragraph 2 disappears with d, and so does the pause before it.
    const auto window = EditBarDerivation::refreshTranscriptWindow(trimmed, false, full, fullGaps);
    ASSERT_EQ(window.paragraphs.size(), 2u);
    EXPECT_EQ(window.paragraphs[0].words.size(), 1u);
    EXPECT_EQ(window.paragraphs[0].words[0].text, "b");
    EXPECT_EQ(window.paragraphs[1].id, 1);
    EXPECT_EQ(window.pauseGaps.size(), 1u);
    const ViewerDescriptor whole{10, TrimOffsets{0.00005, 0.00005}, {}};
    EXPECT_EQ(EditBarDerivation::refreshTranscriptWindow(whole, false, full, fullGaps).paragraphs, full);
    EXPECT_EQ(EditBarDerivation::refreshTranscriptWindow(trimmed, true, full, fullGaps).paragraphs, full);
    // The range from 6.5 to 8 s falls between c and d.
    const ViewerDescriptor silent{10, TrimOffsets{6.5, 2}, {}};
    EXPECT_TRUE(EditBarDerivation::refreshTranscriptWindow(silent, false, full, fullGaps).paragraphs.empty());
}

TEST(EditBarDerivation, WaveformOfThePlayableRange) {
    std::vector<float> full(600);
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = float(i) / 600;
    const ViewerDescriptor secondHalf{10, TrimOffsets{5, 0}, {}};
    // 600 peaks over 10 s are 60 per second, so the range starts at index 300. Its 300 peaks are
    // stretched back to 600, which keeps both end values.
    const auto peaks = EditBarDerivation::trimmedWaveformPeaks(secondHalf, false, full);
    ASSERT_EQ(peaks.size(), 600u);
    EXPECT_EQ(peaks.front(), full[300]);
    EXPECT_EQ(peaks.back(), full[599]);
    const ViewerDescriptor sliver{10, TrimOffsets{5, 4.995}, {}}; // shorter than one peak's share
    EXPECT_TRUE(EditBarDerivation::trimmedWaveformPeaks(sliver, false, full).empty());
    EXPECT_EQ(EditBarDerivation::trimmedWaveformPeaks(secondHalf, true, full), full);
    EXPECT_EQ(EditBarDerivation::trimmedWaveformPeaks(std::nullopt, false, full), full);
}

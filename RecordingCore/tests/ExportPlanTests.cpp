#include "quillora/recordingcore/ExportPlan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <ostream>

#include <limits>
#include <string>

using namespace quillora::recordingcore;
using Manifest = RecordingManifestReader::Manifest;
using Pauses = std::vector<RecordingManifestReader::PausePeriod>;

namespace {

Manifest manifest(double duration, std::optional<RecordingManifestReader::Trim> trim = {}, Pauses pauses = {}) {
    Manifest m;
    m.id = "r";
    m.duration = duration;
    m.trim = trim;
    m.pausePeriods = std::move(pauses);
    return m;
}

} // namespace

TEST(ExportPlan, DefaultPlanFollowsTheSavedEdits) {
    Manifest m = manifest(10, RecordingManifestReader::Trim{0, 0});
    const ExportPlan untouched = ExportPlan::fromManifest(m);
    EXPECT_EQ(untouched, (ExportPlan{false, false, false, 1, false, std::nullopt}));
    EXPECT_FALSE(untouched.needsProcessing());
    ExportPlan faster = untouched;
    faster.speedMultiplier = 1.2;
    EXPECT_TRUE(faster.needsProcessing());

    m.trim = RecordingManifestReader::Trim{0, 1};
    m.audioMuted = true;
    m.zoomEdits = std::vector<ZoomSegment>{};
    m.backdrop = VideoBackdrop{};
    const ExportPlan saved = ExportPlan::fromManifest(m);
    EXPECT_TRUE(saved.applyTrim);
    EXPECT_TRUE(saved.dropAudio);
    EXPECT_FALSE(saved.applyZoom); // an empty list is no zoom
    EXPECT_EQ(saved.backdrop, VideoBackdrop{});
    EXPECT_TRUE(saved.needsProcessing());
    m.zoomEdits->push_back(ZoomSegment{QUuid::createUuid(), 1, 3, 2, 0.5, 0.5, 0.9});
    EXPECT_TRUE(ExportPlan::fromManifest(m).applyZoom);
    EXPECT_NE(saved, untouched);
}

struct RangesCase {
    std::string name;
    Manifest manifest;
    bool applyTrim;
    bool skipSilences;
    std::vector<KeptRange> kept;
};

// Table rows print as their names.
inline void PrintTo(const RangesCase& row, std::ostream* out) { *out << row.name; }

class KeptRanges : public ::testing::TestWithParam<RangesCase> {};

TEST_P(KeptRanges, TrimLessLongPauses) {
    ExportPlan plan;
    plan.applyTrim = GetParam().applyTrim;
    plan.skipSilences = GetParam().skipSilences;
    EXPECT_EQ(keptRanges(GetParam().manifest, plan), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptRanges,
    ::testing::Values(
        RangesCase{"Untrimmed", manifest(10), true, true, {{0, 10}}},
        RangesCase{"Trim", manifest(10, RecordingManifestReader::Trim{2, 3}), true, false, {{2, 7}}},
        RangesCase{"TrimNotApplied", manifest(10, RecordingManifestReader::Trim{2, 3}), false, false, {{0, 10}}},
        RangesCase{"TrimPastEachOther", manifest(10, RecordingManifestReader::Trim{6, 5}), true, false, {}},
        RangesCase{"ShortPauseStays", manifest(10, {}, Pauses{{3, 4.4}, {6, 8}}), false, true, {{0, 6}, {8, 10}}},
        RangesCase{"ExactThresholdStays", manifest(10, {}, Pauses{{3, 4.5}}), false, true, {{0, 10}}},
        RangesCase{"PausesKeptWithoutSkip", manifest(10, {}, Pauses{{6, 8}}), false, false, {{0, 10}}},
        RangesCase{"PauseBeforeTrimStart", manifest(10, RecordingManifestReader::Trim{5, 0}, Pauses{{4, 7}}), true,
                   true, {{7, 10}}},
        RangesCase{"OverlappingPauses", manifest(10, {}, Pauses{{4, 9}, {2, 6}}), false, true, {{0, 2}, {9, 10}}},
        RangesCase{"NestedPause", manifest(10, {}, Pauses{{2, 8}, {3, 5}}), false, true, {{0, 2}, {8, 10}}},
        RangesCase{"PausePastTheEnd", manifest(10, {}, Pauses{{8, 12}}), false, true, {{0, 8}}},
        RangesCase{"PauseAtTheStart", manifest(10, {}, Pauses{{0, 3}}), false, true, {{3, 10}}}),
    [](const auto& info) { return info.param.name; });

TEST(TimeMap, LaysRangesEndToEndAndMapsBackWithSpeed) {
    const TimeMap map({{0, 4}, {6, 10}}, 2);
    EXPECT_EQ(map.entries, (std::vector<TimeMap::Entry>{{0, 0, 4}, {4, 6, 4}}));
    EXPECT_EQ(map.sourceTime(1.5), 3);
    EXPECT_EQ(map.sourceTime(2.5), 7);
    EXPECT_EQ(map.sourceTime(4), std::nullopt); // the end of the last entry
    EXPECT_EQ(map.sourceTime(0), 0);
    EXPECT_EQ(map.sourceTime(-0.0), 0);
    EXPECT_EQ(map.sourceTime(-0.1), std::nullopt);
    EXPECT_EQ(map.sourceTime(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(map.sourceTime(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

TEST(TimeMap, EmptyRangesAddNothing) {
    const TimeMap map({{1, 1}, {2, 3}, {5, 4}, {6, std::numeric_limits<double>::quiet_NaN()}, {7, 8}}, 1);
    EXPECT_EQ(map.entries, (std::vector<TimeMap::Entry>{{0, 2, 1}, {1, 7, 1}}));
    EXPECT_EQ(map, TimeMap({{2, 3}, {7, 8}}, 1));
    EXPECT_NE(map, TimeMap({{2, 3}, {7, 8}}, 1.5));
}

namespace {
// A narration: one timeline entry per paragraph, its words evenly over [start, end].
Manifest narrated(double duration, std::vector<std::pair<double, double>> paragraphs, Pauses pauses = {}) {
    Manifest m = manifest(duration, std::nullopt, std::move(pauses));
    for (const auto& [start, end] : paragraphs) {
        RecordingManifestReader::TimelineEntry e;
        e.t = std::int64_t(start);
        e.app = "Editor";
        e.transcript = "one two three four five";
        std::vector<RecordingManifestReader::Word> words;
        for (int i = 0; i < 5; ++i) {
            const double s = start + (end - start) * i / 5, e2 = i == 4 ? end : start + (end - start) * (i + 1) / 5;
            words.push_back({"w" + std::to_string(i), s, e2});
        }
        e.words = words;
        m.timeline.push_back(e);
    }
    return m;
}
} // namespace

// Skipping silences removes the narration's long silences too: every stretch of more than 1.5 s
// between two paragraphs in which nothing is said, less 0.25 s at each side so no word is clipped,
// together with the long pause periods.
TEST(ExportPlan, SkippingSilencesCutsTheNarrationsLongGapsAndTheLongPauses) {
    const struct {
        const char* name;
        Manifest manifest;
        std::vector<KeptRange> silences, kept;
    } cases[] = {
        {"a 12 s and a 22 s silence", narrated(60, {{1, 5}, {17, 20}, {42, 45}}),
         {{5.25, 16.75}, {20.25, 41.75}}, {{0, 5.25}, {16.75, 20.25}, {41.75, 60}}},
        {"a gap of exactly 1.5 s stays", narrated(10, {{1, 3}, {4.5, 6}}), {}, {{0, 10}}},
        {"a gap just over 1.5 s is cut to 0.5 s", narrated(10, {{1, 3}, {4.6, 6}}), {{3.25, 4.35}}, {{0, 3.25}, {4.35, 10}}},
        {"silence before the first word and after the last is kept", narrated(30, {{10, 12}}), {}, {{0, 30}}},
        {"a long pause period as before, overlapping a gap", narrated(30, {{1, 4}, {10, 12}}, {{5, 7}, {20, 21.4}}),
         {{5, 7}, {4.25, 9.75}}, {{0, 4.25}, {9.75, 30}}},
    };
    for (const auto& c : cases) {
        auto silences = longSilences(c.manifest);
        std::sort(silences.begin(), silences.end());
        auto want = c.silences;
        std::sort(want.begin(), want.end());
        ASSERT_EQ(silences.size(), want.size()) << c.name;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(silences[i].first, want[i].first, 1e-9) << c.name;
            EXPECT_NEAR(silences[i].second, want[i].second, 1e-9) << c.name;
        }
        ExportPlan plan;
        plan.skipSilences = true;
        const auto kept = keptRanges(c.manifest, plan);
        ASSERT_EQ(kept.size(), c.kept.size()) << c.name;
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_NEAR(kept[i].first, c.kept[i].first, 1e-9) << c.name;
            EXPECT_NEAR(kept[i].second, c.kept[i].second, 1e-9) << c.name;
        }
        plan.skipSilences = false;
        EXPECT_EQ(keptRanges(c.manifest, plan), (std::vector<KeptRange>{{0, c.manifest.duration}})) << c.name;
    }
}

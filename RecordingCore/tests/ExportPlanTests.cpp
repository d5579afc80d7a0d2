#include "quillora/recordingcore/ExportPlan.h"

#include <gtest/gtest.h>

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

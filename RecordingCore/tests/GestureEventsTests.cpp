#include "quillora/recordingcore/GestureEvents.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora::recordingcore;
using nlohmann::json;

struct QualityCase {
    const char* name;
    AXSnapshot snapshot;
    AXSnapshot::Quality quality;
};
void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class AXSnapshotQuality : public ::testing::TestWithParam<QualityCase> {};
TEST_P(AXSnapshotQuality, JudgesHowInformativeASnapshotIs) {
    EXPECT_EQ(GetParam().snapshot.quality(), GetParam().quality);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, AXSnapshotQuality,
    ::testing::Values(QualityCase{"emptyRoleWithLabel", {"", "Save", {}, {}, {}, {}, {}}, AXSnapshot::Quality::missing},
                      QualityCase{"noRole", {{}, "Save", {}, {}, {}, {}, {}}, AXSnapshot::Quality::missing},
                      QualityCase{"roleIdentifierSubrole", {"button", {}, {}, "id1", "close", {}, {}}, AXSnapshot::Quality::poor},
                      QualityCase{"roleEmptyLabel", {"button", "", "", {}, {}, "", {}}, AXSnapshot::Quality::poor},
                      QualityCase{"roleLabel", {"button", "Save", {}, {}, {}, {}, {}}, AXSnapshot::Quality::good},
                      QualityCase{"roleValue", {"field", {}, "42", {}, {}, {}, {}}, AXSnapshot::Quality::good},
                      QualityCase{"roleUrl", {"link", {}, {}, {}, {}, "https://x", {}}, AXSnapshot::Quality::good}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GestureEventJSON, WritesSnakeCaseAndReadsBackEqual) {
    GestureEvent event{12.5, GestureEvent::Kind::laserStrokeEnd, {10, 20}, std::nullopt, {"com.app", "App", std::nullopt}};
    json j = event;
    EXPECT_FALSE(j.contains("ax_snapshot"));
    EXPECT_EQ(j["position"], json::array({10, 20}));
    EXPECT_EQ(j["kind"], "laser_stroke_end");
    EXPECT_EQ(j["app_context"], json::parse(R"({"bundle_id":"com.app","name":"App"})"));
    EXPECT_EQ(j.get<GestureEvent>(), event);

    event.axSnapshot = AXSnapshot{"button", "Save", {}, {}, {}, {}, {{"window", "Doc"}, {{}, {}}}};
    event.appContext.windowTitle = "Doc";
    event.kind = GestureEvent::Kind::cursorSettle;
    j = event;
    EXPECT_EQ(j["ax_snapshot"]["parents"][1], json::object());
    EXPECT_EQ(j["app_context"]["window_title"], "Doc");
    EXPECT_EQ(j.get<GestureEvent>(), event);
}

TEST(GestureEventJSON, RefusesMissingKeysAndUnknownKinds) {
    const json good = json::parse(
        R"({"timestamp":1,"kind":"cursor_settle","position":[1,2],"app_context":{"bundle_id":"b","name":"n"}})");
    EXPECT_NO_THROW(good.get<GestureEvent>());
    for (const char* key : {"timestamp", "kind", "position", "app_context"}) {
        json missing = good;
        missing.erase(key);
        EXPECT_THROW(missing.get<GestureEvent>(), json::exception) << key;
    }
    json unknown = good;
    unknown["kind"] = "double_click";
    EXPECT_THROW(unknown.get<GestureEvent>(), json::exception);
    EXPECT_THROW(json::parse(R"({"role":"button"})").get<AXSnapshot>(), json::exception); // parents required
    const auto noRole = json::parse(R"({"parents":[]})").get<AXSnapshot>();
    EXPECT_FALSE(noRole.role);
    EXPECT_THROW(json::parse(R"({"name":"n"})").get<AppContext>(), json::exception);
    EXPECT_EQ(json(AXSnapshot::Quality::poor), "poor");
    EXPECT_EQ(json("missing").get<AXSnapshot::Quality>(), AXSnapshot::Quality::missing);
}

namespace {
LaserKeyframeSelector::Options options(double duration, double interval, double spacing, int maximum) {
    LaserKeyframeSelector::Options o;
    o.duration = duration;
    o.pauseThreshold = 1.0;
    o.moveDistance = 50;
    o.moveWindow = 1.0;
    o.interval = interval;
    o.minimumSpacing = spacing;
    o.maximumCount = maximum;
    return o;
}
} // namespace

TEST(LaserKeyframeSelector, StartsAtZeroAndAddsTheInterval) {
    EXPECT_EQ(LaserKeyframeSelector::select({}, {}, options(30, 0, 0, 10)), (std::vector<double>{0.0}));
    EXPECT_EQ(LaserKeyframeSelector::select({}, {}, options(30, 10, 0, 10)), (std::vector<double>{0, 10, 20}));
    EXPECT_TRUE(LaserKeyframeSelector::intervalCandidates(30, 30).empty());
    EXPECT_TRUE(LaserKeyframeSelector::intervalCandidates(40, 30).empty());
    EXPECT_TRUE(LaserKeyframeSelector::intervalCandidates(-1, 30).empty());
    EXPECT_LE(LaserKeyframeSelector::intervalCandidates(1e-300, 1e6).size(), 1'000'000u); // bounded
}

TEST(LaserKeyframeSelector, PausesAreStrictlyLongerThanTheThreshold) {
    const std::vector<TranscriptionWord> words{{"a", 0, 1}, {"b", 2.0000005, 3}, {"c", 4.1, 5}};
    EXPECT_EQ(LaserKeyframeSelector::pauseCandidates(words, 1.0), (std::vector<double>{4.1}));
    EXPECT_TRUE(LaserKeyframeSelector::pauseCandidates({{"a", 0, 1}}, 1.0).empty());
}

TEST(LaserKeyframeSelector, MotionNeedsMoreThanTheDistanceWithinTheWindow) {
    // Exactly 50 points is no motion; 51 is; a sample exactly one window later still counts.
    EXPECT_TRUE(LaserKeyframeSelector::motionCandidates({{0, 0, 0}, {0.5, 50, 0}}, 50, 1).empty());
    EXPECT_EQ(LaserKeyframeSelector::motionCandidates({{0, 0, 0}, {1.0, 51, 0}}, 50, 1), (std::vector<double>{1.0}));
    EXPECT_TRUE(LaserKeyframeSelector::motionCandidates({{0, 0, 0}, {1.5, 100, 0}}, 50, 1).empty());
    // Two motions less than a window apart give one moment.
    EXPECT_EQ(LaserKeyframeSelector::motionCandidates({{0, 0, 0}, {0.2, 100, 0}, {0.6, 200, 0}, {1.3, 300, 0}}, 50, 1),
              (std::vector<double>{0.2, 1.3}));
    EXPECT_TRUE(LaserKeyframeSelector::motionCandidates({{0, 0, 0}}, 50, 1).empty());
}

TEST(LaserKeyframeSelector, ThinsBySpacingAcrossSourcesAndStopsAtTheMaximum) {
    const std::vector<TranscriptionWord> words{{"a", 0, 1}, {"b", 10.5, 11}};
    // Candidates 0, 10 (interval), 10.5 (pause), 20: 10.5 is too close to 10.
    EXPECT_EQ(LaserKeyframeSelector::select(words, {}, options(30, 10, 2, 10)), (std::vector<double>{0, 10, 20}));
    EXPECT_EQ(LaserKeyframeSelector::select(words, {}, options(30, 10, 2, 1)), (std::vector<double>{0}));
    EXPECT_EQ(LaserKeyframeSelector::select(words, {}, options(30, 10, 2, 0)), (std::vector<double>{0}));
    EXPECT_EQ(LaserKeyframeSelector::thin({1, 1, 1}, 0.1, 10), (std::vector<double>{1}));
    EXPECT_EQ(LaserKeyframeSelector::thin({1, 1}, 0, 10), (std::vector<double>{1, 1}));
    // A negative input time comes before 0.
    EXPECT_EQ(LaserKeyframeSelector::select({{"a", -5, -4}, {"b", -2, -1}}, {}, options(30, 0, 0, 1)),
              (std::vector<double>{-2}));
}

TEST(LaserSessionState, FollowsTheTriggerKey) {
    using Clock = std::chrono::system_clock;
    LaserSessionState state;
    const auto t0 = Clock::time_point{} + std::chrono::seconds(100);
    const auto t1 = t0 + std::chrono::seconds(3);
    EXPECT_FALSE(state.update(false, true, t0)); // Shift alone does nothing
    EXPECT_TRUE(state.isShiftHeld);
    const auto started = state.update(true, false, t0);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (LaserSessionState::Action{LaserSessionState::Action::Kind::sessionStarted, t0, std::nullopt}));
    EXPECT_FALSE(state.update(true, false, t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(state.update(true, true, t0 + std::chrono::seconds(2)));
    EXPECT_TRUE(state.isActive());
    const auto ended = state.update(false, false, t1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (LaserSessionState::Action{LaserSessionState::Action::Kind::sessionEnded, t0, t1}));
    EXPECT_FALSE(state.isActive());
    EXPECT_FALSE(state.update(false, false, t1));
}

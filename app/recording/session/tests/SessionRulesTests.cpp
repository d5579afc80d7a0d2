// Small rules of the session's panels: the widget's time text and level bars, the indicator's
// border radius, the countdown on a manual clock, role names of context samples, and the stroke
// painter that burns strokes into window recordings.
#include "quillora/recording/session/ContextSampler.h"
#include "quillora/recording/session/EngineRecorder.h"
#include "quillora/recording/session/InteractionVisualizer.h"
#include "quillora/recording/session/RecordingCountdown.h"
#include "quillora/recording/session/SessionPanels.h"

#include <QGuiApplication>
#include <QPainter>

#include <gtest/gtest.h>

using namespace quillora::recording::session;

struct ElapsedCase {
    double elapsed;
    const char* text;
};

void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.elapsed << " s reads " << c.text; }

class ElapsedText : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedText, Reads) { EXPECT_EQ(SessionWidget::elapsedText(GetParam().elapsed), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Widget, ElapsedText,
                         ::testing::Values(ElapsedCase{0, "0:00"}, ElapsedCase{59.9, "0:59"}, ElapsedCase{60, "1:00"},
                                           ElapsedCase{599.99, "9:59"}, ElapsedCase{600, "10:00"},
                                           ElapsedCase{3725, "62:05"}, ElapsedCase{-3, "0:00"}),
                         [](const auto& info) {
                             std::string name = "at_" + std::to_string(int(std::abs(info.param.elapsed) * 100));
                             return info.param.elapsed < 0 ? "minus_" + name : name;
                         });

TEST(WidgetBars, TwentyEightBarsInSeventyByTwentyTwo) {
    std::vector<float> bars(28, 0.f);
    bars[27] = 1.f;
    const auto rects = SessionWidget::barRects(bars, 70, 22);
    ASSERT_EQ(rects.size(), 28u);
    EXPECT_DOUBLE_EQ(rects[0].x(), 0.5);
    EXPECT_DOUBLE_EQ(rects[0].width(), 1.5);
    EXPECT_DOUBLE_EQ(rects[0].height(), 1) << "a silent bar is still one point high";
    EXPECT_DOUBLE_EQ(rects[1].x(), 3.0);
    EXPECT_DOUBLE_EQ(rects[27].height(), 20) << "full level: the usable height";
    EXPECT_DOUBLE_EQ(rects[27].center().y(), 11);
    EXPECT_TRUE(SessionWidget::barRects({}, 70, 22).empty());
}

struct RadiusCase {
    const char* name;
    double width, height, corner, expected;
};

void PrintTo(const RadiusCase& c, std::ostream* os) { *os << c.name; }

class IndicatorRadius : public ::testing::TestWithParam<RadiusCase> {};

TEST_P(IndicatorRadius, Follows) {
    const auto c = GetParam();
    EXPECT_DOUBLE_EQ(TargetIndicator::pathRadius(QSizeF(c.width, c.height), c.corner), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Indicator, IndicatorRadius,
                         ::testing::Values(RadiusCase{"fullScreen", 1440, 900, 0, 0}, RadiusCase{"window10", 800, 600, 10, 8.5},
                                           RadiusCase{"corner1", 800, 600, 1, 0}, RadiusCase{"twoHigh", 800, 2, 10, 0},
                                           RadiusCase{"negative", 800, 600, -4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
struct ManualClock {
    std::vector<std::pair<double, std::function<void()>>> pending;
    double now = 0;
    RecordingCountdown::Schedule schedule() {
        return [this](double s, std::function<void()> f) { pending.emplace_back(now + s, std::move(f)); };
    }
    void advance(double seconds) {
        const double target = now + seconds;
        for (;;) {
            auto it = std::min_element(pending.begin(), pending.end(), [](auto& a, auto& b) { return a.first < b.first; });
            if (it == pending.end() || it->first > target + 1e-9) break;
            now = it->first;
            auto f = std::move(it->second);
            pending.erase(it);
            f();
        }
        now = target;
    }
};
} // namespace

TEST(Countdown, TicksThreeTwoOneThenCompletesAndRemovesTheEscTap) {
    ManualClock clock;
    int taps = 0, removed = 0;
    std::function<void()> esc;
    RecordingCountdown countdown(clock.schedule(), [&](std::function<void()> pressed) -> std::shared_ptr<void> {
        ++taps;
        esc = pressed;
        return std::shared_ptr<void>(new int(0), [&](void* p) {
            ++removed;
            delete static_cast<int*>(p);
        });
    });
    std::vector<std::optional<int>> ticks;
    bool completed = false, cancelled = false;
    countdown.onTick = [&](std::optional<int> v) { ticks.push_back(v); };
    countdown.onComplete = [&] {
        completed = true;
        EXPECT_EQ(removed, 1) << "the tap is gone before completion";
    };
    countdown.onCancel = [&] { cancelled = true; };
    countdown.start();
    EXPECT_EQ(taps, 1);
    clock.advance(2.5);
    EXPECT_FALSE(completed);
    clock.advance(0.5);
    EXPECT_TRUE(completed);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(ticks, (std::vector<std::optional<int>>{3, 2, 1, std::nullopt}));
    esc(); // an Esc queued after the end does nothing
    EXPECT_FALSE(cancelled);
}

TEST(Countdown, EscCancelsOnceAndCompletionNeverFollows) {
    ManualClock clock;
    std::function<void()> esc;
    RecordingCountdown countdown(clock.schedule(), [&](std::function<void()> pressed) -> std::shared_ptr<void> {
        esc = pressed;
        return std::make_shared<int>(0);
    });
    int cancels = 0;
    bool completed = false;
    countdown.onCancel = [&] { ++cancels; };
    countdown.onComplete = [&] { completed = true; };
    countdown.start();
    clock.advance(1.2);
    esc();
    esc();
    clock.advance(5);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(completed);
    EXPECT_FALSE(countdown.isActive());
}

TEST(Countdown, RestartBeginsAtThreeWithoutCancel) {
    ManualClock clock;
    RecordingCountdown countdown(clock.schedule(), {});
    std::vector<std::optional<int>> ticks;
    int cancels = 0, completions = 0;
    countdown.onTick = [&](std::optional<int> v) { ticks.push_back(v); };
    countdown.onCancel = [&] { ++cancels; };
    countdown.onComplete = [&] { ++completions; };
    countdown.start();
    clock.advance(1);
    countdown.start();
    clock.advance(3);
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(ticks, (std::vector<std::optional<int>>{3, 2, 3, 2, 1, std::nullopt}));
}

TEST(Countdown, CancelWhileIdleOnlyClearsTheNumber) {
    ManualClock clock;
    RecordingCountdown countdown(clock.schedule(), {});
    std::vector<std::optional<int>> ticks;
    int cancels = 0;
    countdown.onTick = [&](std::optional<int> v) { ticks.push_back(v); };
    countdown.onCancel = [&] { ++cancels; };
    countdown.cancel(true);
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(ticks, (std::vector<std::optional<int>>{std::nullopt}));
}

TEST(ContextRoles, MapToManifestNames) {
    EXPECT_EQ(manifestRoleName("push button"), "Button");
    EXPECT_EQ(manifestRoleName("password text"), "TextField");
    EXPECT_EQ(manifestRoleName("text"), "TextField");
    EXPECT_EQ(manifestRoleName("scroll pane"), "") << "containers are not described";
    EXPECT_EQ(manifestRoleName("frame"), "");
}

// A stroke drawn on the overlay lands where the window sits in the frame.
TEST(StrokeBurnIn, PaintsThroughTheEnginesMapping) {
    QImage frame(400, 300, QImage::Format_RGB32);
    frame.fill(Qt::black);
    // The window at (100, 100) 400 × 300 on a 1000-high main screen fills the whole frame.
    const auto mapping = quillora::recording::StrokeMapping::make(400, 300, QRectF(100, 100, 400, 300), 1000);
    ASSERT_TRUE(mapping);
    Stroke stroke;
    stroke.points = {{150, 750}, {350, 750}}; // overlay coordinates: y up from the screen's bottom
    stroke.pointTimes = {0, 0.1};
    stroke.createdAt = 0;
    QPainter painter(&frame);
    EXPECT_TRUE(paintStrokes({stroke}, painter, *mapping, 0.2));
    painter.end();
    // y = 1000 − 750 = 250 on the display, 150 into the window; x 50 … 250 in the frame.
    EXPECT_GT(qRed(frame.pixel(150, 150)), 200);
    EXPECT_EQ(frame.pixel(150, 40), qRgb(0, 0, 0));
    QImage untouched(10, 10, QImage::Format_RGB32);
    QPainter p2(&untouched);
    EXPECT_FALSE(paintStrokes({}, p2, *mapping, 0));
}

TEST(Visualiser, ClickRingGrowsAndFades) {
    const auto start = clickRing(0);
    ASSERT_TRUE(start);
    EXPECT_DOUBLE_EQ(start->radius, 12);
    EXPECT_DOUBLE_EQ(start->alpha, 1);
    const auto middle = clickRing(0.3);
    EXPECT_DOUBLE_EQ(middle->radius, 24);
    EXPECT_DOUBLE_EQ(middle->alpha, 0.5);
    EXPECT_DOUBLE_EQ(clickRing(0.6)->radius, 36);
    EXPECT_FALSE(clickRing(0.61));
}

TEST(Visualiser, BadgesAreCentredAndFade) {
    // A narrow glyph still gets a 36-point badge; a wide one its text plus 24.
    const auto row = badgeRow({5, 40}, {0, 0.6}, QSizeF(1000, 500));
    ASSERT_EQ(row.size(), 2u);
    EXPECT_DOUBLE_EQ(row[0].rect.width(), 36);
    EXPECT_DOUBLE_EQ(row[1].rect.width(), 64);
    EXPECT_DOUBLE_EQ(row[0].rect.x(), (1000 - (36 + 8 + 64)) / 2.0);
    EXPECT_DOUBLE_EQ(row[1].rect.x(), row[0].rect.right() + 8);
    EXPECT_DOUBLE_EQ(row[0].rect.y(), 90) << "bottom edge at 18 % of the height";
    EXPECT_DOUBLE_EQ(row[0].rect.height(), 36);
    EXPECT_DOUBLE_EQ(row[0].alpha, 1);
    EXPECT_DOUBLE_EQ(row[1].alpha, 0.5);
    EXPECT_TRUE(badgeRow({}, {}, QSizeF(10, 10)).empty());
}

int main(int argc, char** argv) {
    QGuiApplication::setAttribute(Qt::AA_Use96Dpi);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Small rules of the session's panels: the widget's time text and level bars, the indicator's
// border radius, the countdown on a manual clock, role names, browsers and control descriptions of
// context samples, the panels' springs and timing curves, the picker's chip and icon, and the
// stroke painter that burns strokes into window recordings.
#include "quillora/recording/session/ContextSampler.h"
#include "quillora/recording/session/EngineRecorder.h"
#include "quillora/recording/session/InteractionVisualizer.h"
#include "quillora/recording/session/RecordingCountdown.h"
#include "quillora/recording/session/SessionPanels.h"
#include "quillora/recording/session/StrokeSurface.h"
#include "quillora/recording/session/WindowPicker.h"
#include "quillora/recordingcore/WindowRules.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QPainter>

#include <gtest/gtest.h>
#include <cctype>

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
    // The start first clears any number shown (a countdown still running stops silently).
    EXPECT_EQ(ticks, (std::vector<std::optional<int>>{std::nullopt, 3, 2, 1, std::nullopt}));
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
    EXPECT_EQ(ticks, (std::vector<std::optional<int>>{std::nullopt, 3, 2, std::nullopt, 3, 2, 1, std::nullopt}));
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

struct BrowserCase {
    const char* appName;
    bool browser;
};
void PrintTo(const BrowserCase& c, std::ostream* os) {
    *os << '"' << c.appName << (c.browser ? "\" is a browser" : "\" is no browser");
}

class BrowserApps : public ::testing::TestWithParam<BrowserCase> {};
TEST_P(BrowserApps, AreToldByTheirName) { EXPECT_EQ(isBrowserApp(GetParam().appName), GetParam().browser); }
INSTANTIATE_TEST_SUITE_P(Names, BrowserApps,
                         ::testing::Values(BrowserCase{"firefox", true}, BrowserCase{"Google-chrome", true},
                                           BrowserCase{"Google Chrome Canary", true}, BrowserCase{"Research", true},
                                           BrowserCase{"Brave-browser", true}, BrowserCase{"chromium", true},
                                           BrowserCase{"xterm", false}, BrowserCase{"Chrome", false},
                                           BrowserCase{"", false}),
                         [](const auto& info) {
                             std::string name = info.param.appName;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name.empty() ? std::string("empty") : name;
                         });

struct FocusCase {
    const char* name;
    const char* role;
    std::string text;
    bool password;
    std::optional<std::string> described;
};
void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.name; }

class FocusedControls : public ::testing::TestWithParam<FocusCase> {};
TEST_P(FocusedControls, AreDescribedByRoleAndText) {
    const auto& c = GetParam();
    EXPECT_EQ(describeFocusedElement(c.role, c.text, c.password), c.described);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, FocusedControls,
    ::testing::Values(FocusCase{"entryWithText", "text", "hello", false, std::string("TextField: \"hello\"")},
                      FocusCase{"buttonByName", "push button", "Search", false, std::string("Button: \"Search\"")},
                      FocusCase{"noText", "entry", "", false, std::string("TextField")},
                      FocusCase{"passwordRoleAlone", "password text", "secret", true, std::string("TextField")},
                      FocusCase{"container", "scroll pane", "x", false, std::nullopt},
                      FocusCase{"cutTo80", "text", std::string(100, 'a'), false,
                                "TextField: \"" + std::string(80, 'a') + "\""},
                      // 81 two-byte characters: 80 whole characters are kept, none is split.
                      FocusCase{"cutWholeCharacters", "text", [] { std::string s; for (int i = 0; i < 81; ++i) s += "\u00e9"; return s; }(),
                                false, [] { std::string s = "TextField: \""; for (int i = 0; i < 80; ++i) s += "\u00e9"; return s + "\""; }()}),
    [](const auto& info) { return std::string(info.param.name); });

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

// Shown, the canvas redraws by itself: a ring and a badge whose time is over are dropped at a
// later frame with nothing else asking for a repaint. Hidden or reset, its frame clock stops.
TEST(Visualiser, CanvasAnimatesOnItsOwnWhileShown) {
    VisualizerCanvas canvas;
    canvas.resize(300, 200);
    EXPECT_FALSE(canvas.frameClockRunning());
    canvas.clicks.push_back({QPointF(100, 100), strokeNow()});
    canvas.keystrokes.push_back({"A", strokeNow()});
    canvas.show();
    EXPECT_TRUE(canvas.frameClockRunning());
    QElapsedTimer waited;
    waited.start();
    while ((!canvas.clicks.empty() || !canvas.keystrokes.empty()) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(canvas.clicks.empty()) << "the ring was never drawn again after its 0.6 s";
    EXPECT_TRUE(canvas.keystrokes.empty()) << "the badge was never drawn again after its 1.2 s";
    EXPECT_GE(waited.elapsed(), 1100) << "the badge went before its time";
    canvas.hide();
    EXPECT_FALSE(canvas.frameClockRunning());
    canvas.show();
    EXPECT_TRUE(canvas.frameClockRunning());
    canvas.reset();
    EXPECT_FALSE(canvas.frameClockRunning());
}

namespace {
int pixelsWhere(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& test) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
}
bool bright(QRgb c) { return qGray(c) > 200; }
// The key caps' grey (0.20 to 0.32), darker than the cards and the dimmed backdrop around them.
bool keyCapGrey(QRgb c) { return qGray(c) >= 45 && qGray(c) <= 88 && std::abs(qRed(c) - qBlue(c)) < 6; }
} // namespace

// The chooser as the user sees it: each card shows its symbol above its title, a key cap in its
// "Press … to choose" line; under the cards "Press [ESC] to cancel" in small type and nothing
// below it; a click on a card chooses it, a click on the backdrop cancels.
TEST(ModeChooserPanel, CardsShowSymbolsAndKeyCapsAndAnswerClicks) {
    ModeChooser chooser;
    std::optional<std::optional<RecordingChoice>> answer;
    chooser.choose(std::nullopt, [&](std::optional<RecordingChoice> c) { answer = c; });
    QWidget* panel = chooser.panel();
    ASSERT_NE(panel, nullptr);
    // Rendered over a mid-grey desktop until the appear spring has settled: the backdrop has
    // darkened and holds still.
    QImage shot(panel->size(), QImage::Format_RGB32);
    auto render = [&] {
        shot.fill(QColor(0x80, 0x80, 0x80));
        panel->render(&shot);
        return qGray(shot.pixel(5, 5));
    };
    const int before = render();
    int last = before;
    QElapsedTimer waited, still;
    waited.start();
    still.start();
    while (waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        const int now = render();
        if (now != last || now >= before) still.restart();
        last = now;
        if (still.elapsed() >= 300) break; // longer than a frame of the spring by far
    }
    ASSERT_GE(still.elapsed(), 300) << "the backdrop never settled";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const QRect card = chooserCardRect(panel->size(), i).toAlignedRect();
        ASSERT_TRUE(QRect(QPoint(0, 0), panel->size()).contains(card));
        EXPECT_GT(pixelsWhere(shot, QRect(card.left() + 24, card.top() + 24, 60, 48), bright), 150) << "the symbol is drawn";
        EXPECT_GT(pixelsWhere(shot, QRect(card.left() + 24, card.top() + 90, 200, 30), bright), 100) << "the title";
        EXPECT_GT(pixelsWhere(shot, QRect(card.left() + 24, card.top() + 120, card.width() - 48, card.height() - 120), keyCapGrey), 300)
            << "the key cap of the hint";
    }
    const QRect first = chooserCardRect(panel->size(), 0).toAlignedRect();
    const QRect footer(0, first.bottom() + 30, panel->width(), 34);
    EXPECT_GT(pixelsWhere(shot, footer, keyCapGrey), 600) << "the Esc key cap";
    EXPECT_EQ(pixelsWhere(shot, QRect(0, footer.bottom() + 1, panel->width(), panel->height() - footer.bottom() - 1),
                          [](QRgb c) { return qGray(c) > 120; }),
              0)
        << "nothing below the footer";

    auto click = [&](QPoint at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, panel->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, panel->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &press);
        QCoreApplication::sendEvent(panel, &release);
        QElapsedTimer t;
        t.start();
        while (!answer && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    click(chooserCardRect(panel->size(), 1).center().toPoint());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, RecordingChoice::windowOrApp);
    answer.reset();
    chooser.choose(std::nullopt, [&](std::optional<RecordingChoice> c) { answer = c; });
    panel = chooser.panel();
    click(QPoint(5, 5));
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value()) << "a click on the backdrop cancels";
}

int main(int argc, char** argv) {
    QGuiApplication::setAttribute(Qt::AA_Use96Dpi);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets (the visualiser's canvas) need the widget application.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The springs of the panels settle without overshoot and are exactly at rest after twice their
// response; the timing curves meet their ends and follow their shape in between.
TEST(PanelMotion, SpringsRiseWithoutOvershootAndSettle) {
    for (double response : {0.1, 0.22, 0.32}) {
        EXPECT_EQ(springProgress(0, response), 0);
        EXPECT_EQ(springProgress(-1, response), 0);
        EXPECT_EQ(springProgress(2 * response, response), 1);
        double last = 0;
        for (double t = 0.005; t < 2 * response; t += 0.005) {
            const double v = springProgress(t, response);
            EXPECT_GE(v, last) << "t=" << t;
            EXPECT_LT(v, 1.0) << "t=" << t;
            last = v;
        }
        EXPECT_GT(springProgress(response, response), 0.95) << "most of the way after one response";
        EXPECT_GT(last, 0.999);
    }
}

struct TimingCase {
    const char* name;
    double x1, y1, x2, y2;
    double at;
    double expected;
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class TimingCurves : public ::testing::TestWithParam<TimingCase> {};
TEST_P(TimingCurves, FollowTheirControlPoints) {
    const auto& c = GetParam();
    EXPECT_NEAR(cubicTiming(c.at, c.x1, c.y1, c.x2, c.y2), c.expected, 0.002);
}
INSTANTIATE_TEST_SUITE_P(
    Curves, TimingCurves,
    ::testing::Values(TimingCase{"start", 0.45, 0, 0.2, 1, 0, 0}, TimingCase{"end", 0.45, 0, 0.2, 1, 1, 1},
                      TimingCase{"linearMiddle", 1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3, 0.5, 0.5},
                      TimingCase{"symmetricMiddle", 0.42, 0, 0.58, 1, 0.5, 0.5},
                      // The enter-recording curve starts slowly: a quarter of the time makes under a fifth of the change.
                      TimingCase{"slowStart", 0.45, 0, 0.2, 1, 0.25, 0.1877},
                      TimingCase{"beforeStart", 0.42, 0, 0.58, 1, -0.5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The picker's chip always keeps the icon's place; its height has room for an 18 px icon.
TEST(PickerChip, SizeHoldsIconSpacingAndInsets) {
    EXPECT_EQ(pickerChipSize(QSizeF(100.2, 15)), QSizeF(147, 30));
    EXPECT_EQ(pickerChipSize(QSizeF(0, 0)), QSizeF(46, 30));
    EXPECT_EQ(pickerChipSize(QSizeF(10, 21.5)), QSizeF(56, 34));
}

namespace {
// A _NET_WM_ICON property of square icons of the given sides, each filled with its side as colour.
std::vector<std::uint32_t> iconProperty(std::initializer_list<int> sides) {
    std::vector<std::uint32_t> words;
    for (int side : sides) {
        words.push_back(std::uint32_t(side));
        words.push_back(std::uint32_t(side));
        words.insert(words.end(), std::size_t(side) * side, 0xff000000u | std::uint32_t(side));
    }
    return words;
}
} // namespace

struct IconCase {
    const char* name;
    std::vector<std::uint32_t> property;
    int expectedSide; // 0: no icon
};
void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class WindowIcons : public ::testing::TestWithParam<IconCase> {};
TEST_P(WindowIcons, PickTheSmallestThatFitsElseTheLargest) {
    const QImage icon = pickWindowIcon(GetParam().property, 18);
    if (GetParam().expectedSide == 0) {
        EXPECT_TRUE(icon.isNull());
        return;
    }
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.width(), GetParam().expectedSide);
    EXPECT_EQ(qBlue(icon.pixel(0, 0)), GetParam().expectedSide) << "the pixels of that size";
    EXPECT_EQ(qAlpha(icon.pixel(icon.width() - 1, icon.height() - 1)), 255);
}
INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowIcons,
    ::testing::Values(IconCase{"smallestAbove", iconProperty({16, 48, 24, 128}), 24},
                      IconCase{"exact", iconProperty({18, 32}), 18}, IconCase{"allSmaller", iconProperty({8, 16, 12}), 16},
                      IconCase{"empty", {}, 0},
                      // A size that claims more pixels than follow ends the list there.
                      IconCase{"truncated", [] { auto p = iconProperty({32}); p.resize(100); return p; }(), 0},
                      IconCase{"goodThenTruncated", [] { auto p = iconProperty({20, 64}); p.resize(p.size() - 10); return p; }(), 20},
                      IconCase{"zeroSize", std::vector<std::uint32_t>{0, 0, 1, 2}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Only ordinary windows and dialogs stand on layer 0, the one layer the picker offers: the desktop,
// panels and docks, notifications, palettes, menus and tooltips never pass its filter.
struct LayerCase {
    const char* name;
    quillora::platform::x11::WindowType type;
    bool offered;
};
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class PickerLayers : public ::testing::TestWithParam<LayerCase> {};
TEST_P(PickerLayers, OnlyOrdinaryWindowsAndDialogsAreOffered) {
    namespace rc = quillora::recordingcore;
    rc::WindowDescriptor window;
    window.id = 7;
    window.ownerName = "Other";
    window.frame = {0, 0, 400, 300};
    window.isOnScreen = true;
    window.layer = pickerWindowLayer(GetParam().type);
    EXPECT_EQ(window.layer == 0, GetParam().offered);
    EXPECT_EQ(rc::WindowListFilter::filter({window}, std::string("quillora")).size(), GetParam().offered ? 1u : 0u);
}
using WT = quillora::platform::x11::WindowType;
INSTANTIATE_TEST_SUITE_P(
    Kinds, PickerLayers,
    ::testing::Values(LayerCase{"normal", WT::normal, true}, LayerCase{"dialog", WT::dialog, true},
                      LayerCase{"desktop", WT::desktop, false}, LayerCase{"dock", WT::dock, false},
                      LayerCase{"notification", WT::notification, false}, LayerCase{"utility", WT::utility, false},
                      LayerCase{"toolbar", WT::toolbar, false}, LayerCase{"splash", WT::splash, false},
                      LayerCase{"popupMenu", WT::popupMenu, false}, LayerCase{"tooltip", WT::tooltip, false},
                      LayerCase{"dnd", WT::dnd, false}),
    [](const auto& info) { return std::string(info.param.name); });

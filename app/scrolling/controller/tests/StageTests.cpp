// The capture stage without a screen: the pill's statuses and buttons, where card and pill go,
// the live stack's pace, glides and trimming, and the stage's widgets on Qt's offscreen platform
// (drag the pill, click its buttons, close twice).
#include "quillora/scrolling/controller/CaptureStage.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QTimer>
#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <cmath>
#include <limits>

namespace ctl = quillora::scrolling::controller;
namespace stage = quillora::scrolling::controller::stage;
namespace cr = quillora::capture::region;
using Tone = ctl::CaptureStatus::Tone;

namespace {

struct CapturingCase {
    const char* name;
    double progress;
    const char* words;
    double shown;
};
void PrintTo(const CapturingCase& c, std::ostream* os) { *os << c.name; }

class Capturing : public ::testing::TestWithParam<CapturingCase> {};

TEST_P(Capturing, WordsAndProgress) {
    const auto s = ctl::CaptureStatus::capturing(GetParam().progress);
    EXPECT_EQ(s.words, GetParam().words);
    EXPECT_EQ(s.tone, Tone::live);
    ASSERT_TRUE(s.progress);
    EXPECT_DOUBLE_EQ(*s.progress, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Examples, Capturing,
                         ::testing::Values(CapturingCase{"roundsUp", 0.126, "Capturing 13%", 0.126},
                                           CapturingCase{"halfAwayFromZero", 0.125, "Capturing 13%", 0.125},
                                           CapturingCase{"nearlyDone", 0.996, "Capturing 100%", 0.996},
                                           CapturingCase{"aboveOne", 1.7, "Capturing 100%", 1.0},
                                           CapturingCase{"belowZero", -0.3, "Capturing 0%", 0.0},
                                           CapturingCase{"notANumber", std::numeric_limits<double>::quiet_NaN(), "Capturing 0%", 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ToneCase {
    const char* name;
    ctl::CaptureStatus status;
    stage::Indicator indicator;
    bool save;
};
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class PillTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(PillTone, IndicatorAndSave) {
    EXPECT_EQ(stage::CapturePillModel::indicatorFor(GetParam().status), GetParam().indicator);
    EXPECT_EQ(stage::CapturePillModel::saveEnabled(GetParam().status), GetParam().save);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, PillTone,
    ::testing::Values(ToneCase{"waitingSavesTheScreenAsItStands", {"Getting ready", Tone::waiting, std::nullopt}, stage::Indicator::turningArc, true},
                      ToneCase{"live", {"Capturing\u2026", Tone::live, std::nullopt}, stage::Indicator::pulsingDot, true},
                      ToneCase{"held", {"Scroll by hand", Tone::held, std::nullopt}, stage::Indicator::amberDot, true},
                      ToneCase{"saving", {"Saving", Tone::saving, std::nullopt}, stage::Indicator::turningArc, false},
                      ToneCase{"heldWithProgressShowsTheRing", {"Paused", Tone::held, 0.4}, stage::Indicator::progressRing, true},
                      ToneCase{"capturingShowsTheRing", ctl::CaptureStatus::capturing(0.5), stage::Indicator::progressRing, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PillModel, AnEqualStatusPublishesNothing) {
    stage::CapturePillModel m;
    int heard = 0;
    m.changed = [&] { ++heard; };
    EXPECT_FALSE(m.updateStatus({"Getting ready", Tone::waiting, std::nullopt}));
    EXPECT_EQ(heard, 0);
    EXPECT_TRUE(m.updateStatus({"Getting ready", Tone::waiting, 0.5}));
    EXPECT_FALSE(m.updateStatus({"Getting ready", Tone::waiting, 0.5}));
    EXPECT_TRUE(m.updateStatus({"Getting ready", Tone::live, 0.5}));
    EXPECT_TRUE(m.updateStatus({"Getting ready", Tone::live, 0.6}));
    EXPECT_EQ(heard, 3);
    EXPECT_EQ(m.publishes(), 3);
}

// ------------------------------------------------------------------ placement

struct CardCase {
    const char* name;
    cr::GRect capture, work;
    cr::GRect card;
};
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class CardPlacement : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardPlacement, BesideTheArea) {
    const cr::GRect got = stage::cardRect(GetParam().capture, GetParam().work);
    EXPECT_EQ(got, GetParam().card) << got.x << "," << got.y << " " << got.width << "x" << got.height;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardPlacement,
    ::testing::Values(
        // Room on the right: 16 right of the area, top 12 below the area's top, 640 tall.
        CardCase{"rightOfTheArea", {100, 100, 800, 600}, {0, 0, 1920, 1080}, {916, 112, 200, 640}},
        // Against the right edge: 16 left of the area.
        CardCase{"leftOfTheArea", {1000, 100, 900, 600}, {0, 0, 1920, 1080}, {784, 112, 200, 640}},
        // No room on either side: 24 in from the right edge, over the area.
        CardCase{"overTheArea", {100, 100, 1700, 600}, {0, 0, 1920, 1080}, {1696, 112, 200, 640}},
        // A low work area: 120 shorter than it.
        CardCase{"lowWorkArea", {100, 50, 800, 400}, {0, 0, 1280, 700}, {916, 48, 200, 580}},
        // An area near the bottom: the card's bottom 72 above the work area's bottom.
        CardCase{"nearTheBottom", {100, 800, 800, 250}, {0, 0, 1920, 1080}, {916, 368, 200, 640}},
        // A work area below a top panel.
        CardCase{"workAreaBelowAPanel", {100, 100, 800, 600}, {0, 30, 1920, 1050}, {916, 112, 200, 640}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PillPlacement, CentredTwentyAboveTheWorkAreasBottom) {
    EXPECT_EQ(stage::pillRect({0, 0, 1920, 1080}), (cr::GRect{782, 1016, 356, 44}));
    EXPECT_EQ(stage::pillRect({100, 30, 1280, 994}), (cr::GRect{562, 960, 356, 44}));
}

TEST(HoleCorners, SquareWhenTheRadiusDoesNotFit) {
    EXPECT_EQ(stage::holeRadius({0, 0, 100, 100}, 10), 10);
    EXPECT_EQ(stage::holeRadius({0, 0, 100, 15}, 10), 0);
    EXPECT_EQ(stage::holeRadius({0, 0, 100, 100}, 0), 0);
}

// ------------------------------------------------------------------ live stack

struct SpringCase {
    const char* name;
    double response, damping;
    double overshootAtMost; // how far past 1 it may swing
    double settledBy;       // seconds
};
void PrintTo(const SpringCase& c, std::ostream* os) { *os << c.name; }
class Springs : public ::testing::TestWithParam<SpringCase> {};

// Each of the pill's springs starts still at 0, passes half way within a third of its
// response, swings past 1 by at most its damping's small overshoot, and rests at 1 for good.
TEST_P(Springs, StartRiseOvershootAndRest) {
    const auto& c = GetParam();
    EXPECT_EQ(stage::springValue(0, c.response, c.damping), 0);
    EXPECT_EQ(stage::springValue(-1, c.response, c.damping), 0);
    EXPECT_FALSE(stage::springSettled(0, c.response, c.damping));
    EXPECT_GE(stage::springValue(c.response / 3, c.response, c.damping), 0.5);
    double highest = 0;
    for (double t = 0; t < 3; t += 0.001) highest = std::max(highest, stage::springValue(t, c.response, c.damping));
    EXPECT_LE(highest, 1 + c.overshootAtMost);
    EXPECT_TRUE(stage::springSettled(c.settledBy, c.response, c.damping));
    for (double t = c.settledBy; t < c.settledBy + 2; t += 0.01) EXPECT_NEAR(stage::springValue(t, c.response, c.damping), 1, 0.001) << t;
}

INSTANTIATE_TEST_SUITE_P(
    Pill, Springs,
    ::testing::Values(SpringCase{"shown", stage::shownResponse, stage::shownDamping, 0.02, 1.0},
                      SpringCase{"statusChange", stage::statusResponse, stage::statusDamping, 0.006, 0.8},
                      SpringCase{"pressed", stage::pressResponse, stage::pressDamping, 0.05, 0.6},
                      SpringCase{"criticallyDampedNeverOvershoots", 0.3, 1.0, 0.0, 0.8}),
    [](const auto& info) { return std::string(info.param.name); });

// The live card fades in over 0.3 s easing out: most of the way in its first half (a linear fade
// would stand at half), never back, transparent before and opaque after.
TEST(CardAppearance, FadesInOverAThirdOfASecondEasingOut) {
    EXPECT_EQ(stage::cardAppearOpacity(-0.1), 0);
    EXPECT_EQ(stage::cardAppearOpacity(0), 0);
    EXPECT_NEAR(stage::cardAppearOpacity(0.15), 0.875, 1e-9);
    EXPECT_GT(stage::cardAppearOpacity(0.03), 0.25);
    EXPECT_EQ(stage::cardAppearOpacity(0.3), 1);
    EXPECT_EQ(stage::cardAppearOpacity(2), 1);
    double last = 0;
    for (double t = 0; t <= 0.3; t += 0.005) {
        const double o = stage::cardAppearOpacity(t);
        EXPECT_GE(o, last) << t;
        EXPECT_GE(o, t / 0.3 - 1e-9) << "slower than a linear fade at " << t;
        last = o;
    }
}

// The pulsing dot breathes from full to 0.35 and back, easing in and out over 0.8 s each way,
// counted from its appearance.
TEST(PulsingDot, BreathesFromFullWithEachAppearance) {
    struct Case {
        double t, opacity;
    } cases[] = {{0, 1}, {0.4, 0.675}, {0.8, 0.35}, {1.2, 0.675}, {1.6, 1}, {2.4, 0.35}, {3.2, 1}};
    for (const auto& c : cases) EXPECT_NEAR(stage::pulsingDotOpacity(c.t), c.opacity, 1e-9) << c.t;
    // Eased: slow at either end of a change, quick in its middle.
    EXPECT_GT(stage::pulsingDotOpacity(0.1), 0.95);
    EXPECT_LT(stage::pulsingDotOpacity(0.5), 0.6);
}

TEST(LiveStack, FirstStripPlacedAtOnceThenGlidesWithinTheirBounds) {
    stage::LiveStack s;
    s.begin(false, 640, 1);
    EXPECT_EQ(s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 0, 100, false, 10.0), 0);
    EXPECT_EQ(s.visibleHeightAt(10.0), 50);
    EXPECT_FALSE(s.animatingAt(10.0));
    // Strips every 0.1 s bring the pace down and the glide to its 0.3 s floor.
    double glide = 0;
    for (int i = 1; i <= 20; ++i) glide = s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), i * 100, i * 100 + 100, false, 10.0 + 0.1 * i);
    EXPECT_NEAR(s.pace(), 0.1, 0.01);
    EXPECT_DOUBLE_EQ(glide, 0.3);
    // A long gap counts as 1.2 s: the pace never exceeds it, and at 0.8 s the glide is at 1.6 s.
    double t = 20;
    for (int i = 0; i < 30; ++i) {
        t += 10;
        glide = s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 2100 + i * 100, 2200 + i * 100, false, t);
    }
    EXPECT_LE(s.pace(), 1.2);
    EXPECT_GT(s.pace(), 0.8);
    EXPECT_DOUBLE_EQ(glide, 1.6);
}

TEST(LiveStack, GrowsDownwardUpToItsMaximumAndSlidesTheContent) {
    stage::LiveStack s;
    s.begin(false, 300, 1);
    s.addPiece(QImage(400, 400, QImage::Format_RGBA8888), 0, 400, false, 1.0);
    EXPECT_EQ(s.placedHeight(), 200);
    EXPECT_EQ(s.placedContent(), 0);
    s.addPiece(QImage(400, 400, QImage::Format_RGBA8888), 400, 800, false, 1.5);
    // Grown to its maximum; the content's newest rows at the card's bottom edge.
    EXPECT_EQ(s.placedHeight(), 300);
    EXPECT_EQ(s.placedContent(), 300 - 400);
    EXPECT_TRUE(s.animatingAt(1.6));
    EXPECT_GT(s.contentOffsetAt(1.5), s.placedContent()); // slides from where it was
    EXPECT_EQ(s.contentOffsetAt(10), s.placedContent());
    EXPECT_EQ(s.visibleHeightAt(10), 300);
}

TEST(LiveStack, GrowingUpPutsNewerStripsAbove) {
    stage::LiveStack s;
    s.begin(true, 300, 1);
    s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 0, 100, false, 1.0);
    s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 100, 200, false, 1.5);
    ASSERT_EQ(s.strips().size(), 2u);
    EXPECT_EQ(s.strips()[0].y, -50);
    EXPECT_EQ(s.strips()[1].y, -100);
    EXPECT_EQ(s.placedContent(), 100); // offset = arrived: the newest strip at the card's top
}

TEST(LiveStack, StripsFarOutsideTheCardAreTrimmed) {
    stage::LiveStack s;
    s.begin(false, 100, 1);
    for (int i = 0; i < 40; ++i) s.addPiece(QImage(400, 40, QImage::Format_RGBA8888), i * 40, i * 40 + 40, false, 1.0 + i);
    // arrived 800 points, window 100 + 200: strips ending above 500 are gone.
    for (const auto& strip : s.strips()) EXPECT_GE(strip.y + strip.height, s.arrived() - 300);
    EXPECT_LT(s.strips().size(), 40u);
}

TEST(LiveStack, BeginEmptiesTheStackButKeepsPaceAndGlides) {
    stage::LiveStack s;
    s.begin(false, 300, 1);
    s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 0, 100, false, 1.0);
    s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 100, 200, false, 1.2);
    const double pace = s.pace();
    const int glides = s.glides();
    s.begin(false, 300, 2);
    EXPECT_TRUE(s.strips().empty());
    EXPECT_EQ(s.visibleHeightAt(5), 0);
    EXPECT_EQ(s.pace(), pace);
    EXPECT_EQ(s.glides(), glides);
    EXPECT_EQ(s.maximumHeight(), 300);
    // The next strip is the first of the new stack: no glide.
    EXPECT_EQ(s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 0, 100, false, 3.0), 0);
}

// ------------------------------------------------------------------ the widgets, offscreen

// This stage's pill (earlier stages' panels may still be fading out).
QWidget* pillWindow(const ctl::QtCaptureStage& stage) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->winId() == stage.pillPanelId()) return w;
    return nullptr;
}

ctl::StageOptions options(bool compositing) {
    ctl::StageOptions o;
    o.screen = {0, 0, 1920, 1080};
    o.workArea = {0, 0, 1920, 1080};
    o.compositing = compositing;
    o.ring = Qt::blue;
    return o;
}

class StageWidgets : public ::testing::TestWithParam<bool> {};

TEST_P(StageWidgets, PillFollowsADragOfItsWordsButNotOfAButton) {
    ctl::QtCaptureStage s({100, 100, 800, 600}, options(GetParam()), [] {}, [] {});
    ASSERT_EQ(s.pillRect(), (cr::GRect{782, 1016, 356, 44}));
    EXPECT_EQ(s.spotBesidePill(), (cr::GPoint{842, 1038}));
    QWidget* pill = pillWindow(s);
    ASSERT_NE(pill, nullptr);
    auto send = [&](QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
        QMouseEvent e(type, local, pill->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(pill, &e);
    };
    send(QEvent::MouseButtonPress, {60, 22}, Qt::LeftButton);
    send(QEvent::MouseMove, {10, -278}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {10, -278}, Qt::NoButton);
    EXPECT_EQ(s.pillRect(), (cr::GRect{732, 716, 356, 44}));
    EXPECT_EQ(s.spotBesidePill(), (cr::GPoint{792, 738}));
    // On a button the press goes to the button: the pill stays.
    auto* cancel = pill->findChildren<QAbstractButton*>().value(0);
    ASSERT_NE(cancel, nullptr);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), cancel->mapToGlobal(QPointF(5, 5)), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(cancel, &press);
    QMouseEvent drag(QEvent::MouseMove, QPointF(-200, 5), cancel->mapToGlobal(QPointF(-200, 5)), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(cancel, &drag);
    EXPECT_EQ(s.pillRect(), (cr::GRect{732, 716, 356, 44}));
}

// Save image acts from the first moment (as Return does: the screen as it stands is kept) until
// the image is being made; Cancel always.
TEST_P(StageWidgets, SaveActsUntilTheImageIsMadeAndCancelAlways) {
    int saves = 0, cancels = 0;
    ctl::QtCaptureStage s({100, 100, 800, 600}, options(GetParam()), [&] { ++saves; }, [&] { ++cancels; });
    QWidget* pill = pillWindow(s);
    ASSERT_NE(pill, nullptr);
    QAbstractButton *save = nullptr, *cancel = nullptr;
    for (auto* b : pill->findChildren<QAbstractButton*>()) (b->text() == "Save image" ? save : cancel) = b;
    ASSERT_TRUE(save && cancel);
    EXPECT_EQ(s.pill().status().words, "Getting ready");
    EXPECT_TRUE(save->isEnabled());
    save->click();
    cancel->click();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(cancels, 1);
    saves = 0;
    s.updateStatus(ctl::CaptureStatus::capturing(0.3));
    EXPECT_EQ(s.pill().status().words, "Capturing 30%");
    EXPECT_TRUE(save->isEnabled());
    save->click();
    EXPECT_EQ(saves, 1);
    s.updateStatus({"Saving", Tone::saving, std::nullopt});
    EXPECT_FALSE(save->isEnabled());
    cancel->click();
    EXPECT_EQ(cancels, 2);
}

// Cancel ends the capture, which closes the stage and lets it go from inside the click: the
// action runs to its end whole (what it holds lives until it returns).
TEST_P(StageWidgets, ACancelThatLetsTheStageGoRunsWhole) {
    std::unique_ptr<ctl::QtCaptureStage> s;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    bool heldToTheEnd = false;
    int cancels = 0;
    s = std::make_unique<ctl::QtCaptureStage>(cr::GRect{100, 100, 800, 600}, options(GetParam()), [] {}, [&s, held, watch, &heldToTheEnd, &cancels] {
        ++cancels;
        s->close();
        s.reset();
        heldToTheEnd = !watch.expired();
    });
    held.reset();
    QWidget* pill = pillWindow(*s);
    ASSERT_NE(pill, nullptr);
    QAbstractButton* cancel = nullptr;
    for (auto* b : pill->findChildren<QAbstractButton*>())
        if (b->text() == "Cancel") cancel = b;
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(s);
    EXPECT_TRUE(heldToTheEnd) << "the action was let go while it ran";
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The progress ring eases to a new value, a hovered button to its hovered colour and a button to
// its enabled look; with the desktop's reduce motion each changes at once.
TEST_P(StageWidgets, RingHoverAndButtonStatesEaseUnlessMotionIsReduced) {
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "motion");
        ctl::StageOptions o = options(GetParam());
        o.reduceMotion = [reduce] { return reduce; };
        ctl::QtCaptureStage s({100, 100, 800, 600}, o, [] {}, [] {});
        QWidget* pill = pillWindow(s);
        ASSERT_NE(pill, nullptr);
        QAbstractButton* save = nullptr;
        for (auto* b : pill->findChildren<QAbstractButton*>())
            if (b->text() == "Save image") save = b;
        ASSERT_NE(save, nullptr);
        auto settles = [&](const std::function<double()>& shown, double to) {
            QElapsedTimer waited;
            waited.start();
            while (std::abs(shown() - to) > 1e-9 && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
            return std::abs(shown() - to) <= 1e-9;
        };
        s.updateStatus(ctl::CaptureStatus::capturing(0.2));
        EXPECT_DOUBLE_EQ(s.ringShown(), 0.2) << "a ring that appears starts at its value";
        s.updateStatus(ctl::CaptureStatus::capturing(0.8));
        if (reduce) EXPECT_DOUBLE_EQ(s.ringShown(), 0.8);
        else EXPECT_LT(s.ringShown(), 0.8) << "the ring jumped";
        EXPECT_TRUE(settles([&] { return s.ringShown(); }, 0.8));
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), save->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(save, &enter);
        if (reduce) EXPECT_DOUBLE_EQ(s.buttonHoverShown(true), 1);
        else EXPECT_LT(s.buttonHoverShown(true), 1) << "the hover jumped";
        EXPECT_TRUE(settles([&] { return s.buttonHoverShown(true); }, 1));
        s.updateStatus({"Saving", Tone::saving, std::nullopt});
        EXPECT_FALSE(save->isEnabled());
        if (reduce) EXPECT_DOUBLE_EQ(s.buttonEnabledShown(true), 0);
        else EXPECT_GT(s.buttonEnabledShown(true), 0) << "the disabled look came at once";
        EXPECT_TRUE(settles([&] { return s.buttonEnabledShown(true); }, 0));
    }
}

// The pill's dot starts its breath when it appears: a dot that has breathed a while keeps its
// breath through new words of the same kind, and one that goes and comes back starts from full.
TEST_P(StageWidgets, ThePulsingDotBreathesFromEachAppearance) {
    ctl::QtCaptureStage s({100, 100, 800, 600}, options(GetParam()), [] {}, [] {});
    s.updateStatus({"Getting ready", Tone::waiting, std::nullopt});
    EXPECT_FALSE(s.dotAge()) << "a turning arc is no dot";
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    s.updateStatus({"Capturing\u2026", Tone::live, std::nullopt});
    ASSERT_TRUE(s.dotAge());
    EXPECT_LE(*s.dotAge(), sinceFirst.nsecsElapsed() / 1e9 + 1e-6);
    // Some way into its breath.
    QElapsedTimer waited;
    waited.start();
    while (s.dotAge().value_or(0) < 0.3 && waited.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_GE(s.dotAge().value_or(0), 0.3);
    s.updateStatus({"Side menu\u2026", Tone::live, std::nullopt});
    EXPECT_GE(*s.dotAge(), 0.3) << "new words restarted the breath";
    s.updateStatus({"Paused", Tone::held, std::nullopt});
    EXPECT_FALSE(s.dotAge()) << "the amber dot does not breathe";
    QElapsedTimer sinceAgain;
    sinceAgain.start();
    s.updateStatus({"Capturing\u2026", Tone::live, std::nullopt});
    ASSERT_TRUE(s.dotAge());
    EXPECT_LE(*s.dotAge(), sinceAgain.nsecsElapsed() / 1e9 + 1e-6) << "the dot came back mid-breath";
}

// Every status the capture puts on the pill fits beside the buttons whole.
TEST_P(StageWidgets, EveryStatusFitsOnThePillUncut) {
    ctl::QtCaptureStage s({100, 100, 800, 600}, options(GetParam()), [] {}, [] {});
    for (const char* words : {"Getting ready", "Capturing\u2026", "Capturing 100%", "Paused", "Waiting\u2026", "Scroll by hand", "Switch back",
                              "Window covered", "Window moved", "Window resized", "Back to last spot", "Can\u2019t match", "Image size limit",
                              "Content changed", "Screen stopped", "Not scrolling", "5-minute limit", "Use the buttons", "Saving image", "Saving",
                              "Side menu\u2026"}) {
        s.updateStatus({words, Tone::held, std::nullopt});
        EXPECT_EQ(s.pillWords().toStdString(), words);
    }
}

// A click on a pill button makes no connection warning, and the press spring's frames stop once
// it settles.
TEST_P(StageWidgets, APressSpringsAndStopsWithoutWarnings) {
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler before = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // The offscreen platform's own notes (no masks, no raise) are not the pill's.
        if (type != QtDebugMsg && text.contains(QStringLiteral("connect"))) warnings.push_back(text.toStdString());
    });
    ctl::QtCaptureStage s({100, 100, 800, 600}, options(GetParam()), [] {}, [] {});
    QWidget* pill = pillWindow(s);
    ASSERT_NE(pill, nullptr);
    QAbstractButton* cancel = nullptr;
    for (auto* b : pill->findChildren<QAbstractButton*>())
        if (b->text() == "Cancel") cancel = b;
    ASSERT_NE(cancel, nullptr);
    auto* spring = cancel->findChild<QTimer*>(QStringLiteral("pressSpring"));
    ASSERT_NE(spring, nullptr);
    for (int click = 0; click < 2; ++click) {
        const QPointF at(5, 5);
        QMouseEvent press(QEvent::MouseButtonPress, at, cancel->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(cancel, &press);
        EXPECT_TRUE(spring->isActive());
        QMouseEvent release(QEvent::MouseButtonRelease, at, cancel->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(cancel, &release);
        QElapsedTimer waited;
        waited.start();
        while (spring->isActive() && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        EXPECT_FALSE(spring->isActive()) << "the press spring never stops";
    }
    qInstallMessageHandler(before);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// A stage let go at once (Escape right after the pick): its pill fades out on its own, painting
// from what it last showed, and the stage's pending steps die with it.
TEST_P(StageWidgets, APillFadingAfterItsStageWentPaintsFromItsOwnCopy) {
    QPointer<QWidget> pill;
    {
        auto s = std::make_unique<ctl::QtCaptureStage>(cr::GRect{100, 100, 800, 600}, options(GetParam()), [] {}, [] {});
        s->updateStatus(ctl::CaptureStatus::capturing(0.4));
        pill = pillWindow(*s);
        ASSERT_TRUE(pill);
        s->close();
    }
    QElapsedTimer waited;
    waited.start();
    while (pill && waited.elapsed() < 5000) {
        if (pill) pill->repaint();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_FALSE(pill) << "the pill never went";
}

TEST_P(StageWidgets, ClosingTwiceAndRemovingNoCoverChangeNothing) {
    ctl::QtCaptureStage s({100, 100, 800, 600}, options(GetParam()), [] {}, [] {});
    s.removeCover();
    s.showCover(QImage(800, 600, QImage::Format_RGBA8888), {100, 100, 800, 600});
    EXPECT_TRUE(s.hasStack());
    s.beginStack(false);
    s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 0, 100, false);
    s.close();
    EXPECT_FALSE(s.pillRect());
    EXPECT_FALSE(s.spotBesidePill());
    EXPECT_FALSE(s.hasStack());
    s.close();
    s.removeCover();
    s.addPiece(QImage(400, 100, QImage::Format_RGBA8888), 100, 200, false);
    EXPECT_FALSE(s.pill().isShown());
}

INSTANTIATE_TEST_SUITE_P(Compositing, StageWidgets, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "withCompositor" : "withoutCompositor"); });

// ------------------------------------------------------------------ card painting

// Rows of a page: every row differs, so a strip drawn in the wrong place shows.
QImage pageRows(int top, int rows, int shade = 0) {
    QImage image(400, rows, QImage::Format_RGBA8888);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 400; ++x) image.setPixel(x, y, qRgb((top + y + shade) & 0xff, (x / 2 + shade) & 0xff, ((top + y) / 3) & 0xff));
    return image;
}

QImage panelFor(double height, double scale) {
    QImage panel(int(std::lround((stage::cardWidth + 2 * stage::cardMargin) * scale)), int(std::lround((height + 2 * stage::cardMargin) * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    panel.setDevicePixelRatio(scale);
    panel.fill(Qt::transparent);
    return panel;
}

// The largest difference of one channel between two pictures of one size.
int largestDifference(const QImage& a, const QImage& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)),
                              std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

struct CardLook {
    const char* name;
    bool shadow;
    double scale;
};
void PrintTo(const CardLook& look, std::ostream* out) { *out << look.name; }

class CardPainting : public ::testing::TestWithParam<CardLook> {};

// A window repaints only the rows of a strip that lands while nothing glides; the panel must then
// be what painting the whole card gives, corners and outline included.
TEST_P(CardPainting, AStripRepaintedAloneLeavesTheWholeCardsPicture) {
    const auto [name, shadow, scale] = GetParam();
    stage::LiveStack stack;
    stack.begin(false, 300, scale);
    stack.addPiece(pageRows(0, 600), 0, 600, false, 1.0);
    QImage panel = panelFor(300, scale);
    stage::CardPainter card;
    {
        QPainter p(&panel);
        card.paint(p, stack, 5.0, 1.0, shadow, QRect(0, 0, 304, 404));
    }
    // Rows again, drawn differently (a top one in the rounded corner, a middle one, the bottom one):
    // the card's height and content stay put.
    for (const int top : {0, 260, 540}) {
        stack.addPiece(pageRows(top, 60, 90), top, top + 60, false, 6.0);
        ASSERT_FALSE(stack.animatingAt(6.0)) << "the same rows start no glide";
        const QRect dirty = stack.newestStripRect(6.0).toAlignedRect();
        EXPECT_EQ(dirty, QRect(52, 52 + top / 2, 200, 30));
        QPainter p(&panel);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(dirty, Qt::transparent); // what a translucent window's backing store does
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setClipRect(dirty);
        card.paint(p, stack, 6.0, 1.0, shadow, dirty);
    }
    QImage whole = panelFor(300, scale);
    {
        QPainter p(&whole);
        stage::paintCard(p, stack, 6.0, 1.0, shadow);
    }
    EXPECT_EQ(largestDifference(panel, whole), 0);
    EXPECT_EQ(card.drawnPictures(), 1) << "shadow and background drawn once";
}

// The kept pictures are drawn for the card's largest height; a card of any other height is their
// top above their bottom and must look as one drawn for that height.
TEST_P(CardPainting, ACardOfAnyHeightLooksAsOneDrawnForIt) {
    const auto [name, shadow, scale] = GetParam();
    stage::CardPainter kept;
    for (const double height : {640.0, 82.0, 150.0, 333.0, 639.0, 40.0, 500.0}) {
        SCOPED_TRACE(height);
        stage::LiveStack tall; // room for 640 points: the kept pictures are drawn for that
        tall.begin(false, 640, scale);
        tall.addPiece(pageRows(0, int(2 * height)), 0, std::int64_t(2 * height), false, 1.0);
        stage::LiveStack exact; // a card whose largest height is this one
        exact.begin(false, height, scale);
        exact.addPiece(pageRows(0, int(2 * height)), 0, std::int64_t(2 * height), false, 1.0);
        ASSERT_EQ(tall.visibleHeightAt(2.0), height);
        QImage fromKept = panelFor(640, scale), drawnForIt = panelFor(640, scale);
        {
            QPainter p(&fromKept);
            kept.paint(p, tall, 2.0, 1.0, shadow, QRect(0, 0, 304, 744));
        }
        {
            QPainter p(&drawnForIt);
            stage::paintCard(p, exact, 2.0, 1.0, shadow);
        }
        EXPECT_EQ(largestDifference(fromKept, drawnForIt), 0);
        // Below the card: its shadow, or nothing.
        const QPoint below(int(150 * scale), int((52 + height + 12) * scale));
        EXPECT_EQ(qAlpha(fromKept.pixel(below)) > 0, shadow);
        // Inside: the page's rows; the rounded corner is not.
        const QPoint middle(int(150 * scale), int((52 + height / 2) * scale));
        EXPECT_EQ(qAlpha(fromKept.pixel(middle)), 255);
        EXPECT_NE(fromKept.pixel(middle), qRgb(30, 30, 32));
        EXPECT_LT(qAlpha(fromKept.pixel(int(52 * scale), int(52 * scale))), 255);
    }
    // Shorter than the top and bottom together (40 points) needs a picture of its own; the rest
    // share the one drawn first.
    EXPECT_EQ(kept.drawnPictures(), 3);
}

INSTANTIATE_TEST_SUITE_P(ShadowAndScale, CardPainting,
                         ::testing::Values(CardLook{"withShadow", true, 1.0}, CardLook{"withoutShadow", false, 1.0},
                                           CardLook{"withShadowAtTwice", true, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

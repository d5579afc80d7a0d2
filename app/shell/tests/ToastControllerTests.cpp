// Timing rules of the toast controller, on a fake clock: durations per presenter, hover holds,
// the glide's conditions and length, departures and what each tells the shell.
#include "QtTestApp.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/GlideHome.h"
#include "quillora/shell/ThumbnailToast.h"
#include "quillora/shell/ToastViews.h"

#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quillora::shell {
namespace {

using testing::qtApp;

struct Fixture : ::testing::Test {
    Fixture() {
        qtApp();
        settings = std::make_unique<platform::Settings>(dir.filePath("settings.ini"));
        toast = std::make_unique<ThumbnailToast>(clock, settings.get());
        const QRect g = screen()->geometry();
        statusFrame = QRect(g.right() - 40, g.top(), 24, 22);
        toast->environment.compositing = [this] { return compositing; };
        toast->environment.reduceMotion = [this] { return reduceMotion; };
        toast->environment.menuBarVisible = [this] { return menuBarVisible; };
        toast->environment.pointer = [this] { return pointer; };
        toast->statusItemFrame = [this]() -> std::optional<QRect> { return statusFrame; };
        toast->onArrivedHome = [this] { events.push_back("arrived@" + at()); };
        toast->onGoneWithoutLanding = [this] { events.push_back("gone@" + at()); };
    }
    std::string at() const { return QString::number(clock.now() - start, 'f', 3).toStdString(); }
    QScreen* screen() const { return QGuiApplication::primaryScreen(); }
    void showCapture() {
        toast->showContent("/captures/a.png", QImage(40, 30, QImage::Format_ARGB32),
                           ToastWording::Words{"Copied", "", true, "Click to mark up"}, false, screen());
    }
    // The pointer enters the card (the card view reports it) at a point away from where it rested.
    void hoverAt(QPoint where) {
        pointer = where;
        toast->handleHoverChange(true);
    }

    QTemporaryDir dir;
    FakeClock clock;
    double start = clock.now();
    std::unique_ptr<platform::Settings> settings;
    std::unique_ptr<ThumbnailToast> toast;
    bool compositing = true;
    bool reduceMotion = false;
    bool menuBarVisible = true;
    QPoint pointer{5, 5};
    std::optional<QRect> statusFrame;
    std::vector<std::string> events;
};

struct PresenterCase {
    const char* name;
    std::function<void(Fixture&)> present;
    ToastState::Mode mode;
    std::string title;
    std::string subtitle;
    double duration;
    std::string ending; // what the shell hears, with the time from the presentation
};

// A failing row names itself in the log.
void PrintTo(const PresenterCase& c, std::ostream* os) { *os << c.name; }

class PresenterTiming : public Fixture, public ::testing::WithParamInterface<PresenterCase> {};

TEST_P(PresenterTiming, ShowsForItsDurationAndLeavesItsWay) {
    const PresenterCase& c = GetParam();
    c.present(*this);
    EXPECT_EQ(toast->state().mode(), c.mode);
    EXPECT_EQ(toast->state().title(), c.title);
    EXPECT_EQ(toast->state().subtitle(), c.subtitle);
    ASSERT_NE(toast->window(), nullptr);
    clock.advance(c.duration - 0.001);
    EXPECT_TRUE(events.empty());
    EXPECT_NE(toast->window(), nullptr);
    clock.advance(2.0);
    ASSERT_EQ(events, std::vector<std::string>{c.ending});
    EXPECT_EQ(toast->window(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Presenters, PresenterTiming,
    ::testing::Values(
        // 4 s, then a 0.6 s glide whose landing is told at 80 %.
        PresenterCase{"content", [](Fixture& f) { f.showCapture(); }, ToastState::Mode::content, "Copied", "", 4.0,
                      "arrived@4.480"},
        PresenterCase{"error", [](Fixture& f) { f.toast->showError("Screenshot failed", "Please try again.", f.screen()); },
                      ToastState::Mode::error, "Screenshot failed", "Please try again.", 4.0, "gone@4.200"},
        PresenterCase{"trash", [](Fixture& f) { f.toast->showMovedToTrash(f.screen()); },
                      ToastState::Mode::confirmation, "Moved to Trash", "Recoverable from the Trash", 2.5, "gone@2.750"},
        PresenterCase{"copied", [](Fixture& f) { f.toast->showCopyResult(true, f.screen()); },
                      ToastState::Mode::confirmation, "Copied", "", 2.5, "gone@2.750"},
        PresenterCase{"saved", [](Fixture& f) { f.toast->showCopyResult(false, f.screen()); },
                      ToastState::Mode::confirmation, "Saved", "Clipboard unavailable. Copy again from the gallery.",
                      4.0, "gone@4.250"},
        PresenterCase{"update ready", [](Fixture& f) { f.toast->showUpdateReady("2.1", {}); }, ToastState::Mode::update,
                      "Quillora 2.1", "Ready to install. Click to update.", 7.0, "gone@7.200"},
        PresenterCase{"updated", [](Fixture& f) { f.toast->showUpdated("2.1", std::nullopt, {}); },
                      ToastState::Mode::update, "Updated to 2.1", "Up to date", 7.0, "gone@7.200"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST_F(Fixture, ProcessingStaysUntilReplaced) {
    toast->showProcessing(screen());
    EXPECT_EQ(toast->state().title(), "Processing");
    EXPECT_EQ(toast->state().subtitle(), "Extracting context…");
    EXPECT_FALSE(toast->dismissDeadline());
    clock.advance(600);
    EXPECT_NE(toast->window(), nullptr);
    QWidget* panel = toast->window();
    showCapture();
    EXPECT_EQ(toast->window(), panel) << "the card swaps in place";
    clock.advance(4.48);
    EXPECT_EQ(events, std::vector<std::string>{"arrived@604.480"});
}

TEST_F(Fixture, PresentingWhileUpKeepsThePanelAndRestartsTheDeadline) {
    showCapture();
    QWidget* panel = toast->window();
    QScreen* where = toast->currentScreen();
    clock.advance(3.0);
    toast->showError("Could not copy", "The clipboard is unavailable.", nullptr);
    EXPECT_EQ(toast->window(), panel);
    EXPECT_EQ(toast->currentScreen(), where);
    clock.advance(3.999);
    EXPECT_TRUE(events.empty());
    clock.advance(0.3);
    EXPECT_EQ(events, std::vector<std::string>{"gone@7.200"});
}

TEST_F(Fixture, CardUnderARestingPointerTimesOutNormally) {
    showCapture();
    hoverAt(QPoint(5, 5)); // where the pointer was when the panel was built
    EXPECT_FALSE(toast->isHovering());
    hoverAt(QPoint(6, 5)); // exactly 1 point away still rests
    EXPECT_FALSE(toast->isHovering());
    clock.advance(4.48);
    EXPECT_EQ(events, std::vector<std::string>{"arrived@4.480"});
}

TEST_F(Fixture, HoverHoldsTheCardAndLeavesAtLeastOneAndAHalfSeconds) {
    showCapture();
    clock.advance(1.0);
    hoverAt(QPoint(9, 9));
    EXPECT_TRUE(toast->isHovering());
    EXPECT_FALSE(toast->hasDismissTimer()) << "no timer runs while the pointer is over the card";
    clock.advance(20.0);
    EXPECT_TRUE(events.empty());
    toast->handleHoverChange(false); // deadline long past: 1.5 s remain
    clock.advance(1.499);
    EXPECT_TRUE(events.empty());
    clock.advance(0.001);
    ASSERT_EQ(toast->glideOverlay() != nullptr, true);
    clock.advance(0.48);
    EXPECT_EQ(events, std::vector<std::string>{"arrived@22.980"});
}

TEST_F(Fixture, LeavingBeforeTheDeadlineKeepsTheDeadlineWhenLater) {
    showCapture();
    hoverAt(QPoint(9, 9));
    clock.advance(0.5);
    toast->handleHoverChange(false); // 3.5 s remain, more than 1.5
    clock.advance(3.499);
    EXPECT_EQ(toast->glideOverlay(), nullptr);
    clock.advance(0.001);
    EXPECT_NE(toast->glideOverlay(), nullptr);
}

TEST_F(Fixture, DeadlinePassedWithoutHoverFiresAfterFiftyMilliseconds) {
    showCapture();
    // The rest of a flow held the main thread past the deadline: re-arming gives 0.05 s.
    toast->showError("x", "y", nullptr);
    clock.advance(4.0 - 0.001);
    toast->handleHoverChange(false); // re-arms with 0.001 s left: 0.05 s
    clock.advance(0.049);
    EXPECT_TRUE(events.empty());
    clock.advance(0.001 + 0.2);
    EXPECT_EQ(events, std::vector<std::string>{"gone@4.249"});
}

struct NoGlideCase {
    const char* name;
    std::function<void(Fixture&)> arrange;
};

// A failing row names itself in the log.
void PrintTo(const NoGlideCase& c, std::ostream* os) { *os << c.name; }

class CaptureCardFades : public Fixture, public ::testing::WithParamInterface<NoGlideCase> {};

TEST_P(CaptureCardFades, InsteadOfGliding) {
    GetParam().arrange(*this);
    showCapture();
    clock.advance(4.0);
    EXPECT_EQ(toast->glideOverlay(), nullptr);
    clock.advance(0.2);
    EXPECT_EQ(events, std::vector<std::string>{"gone@4.200"});
    EXPECT_EQ(settings->intValue("toast.glidesSeen", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, CaptureCardFades,
    ::testing::Values(NoGlideCase{"reduceMotion", [](Fixture& f) { f.reduceMotion = true; }},
                      NoGlideCase{"hiddenMenuBar", [](Fixture& f) { f.menuBarVisible = false; }},
                      NoGlideCase{"noCompositor", [](Fixture& f) { f.compositing = false; }},
                      NoGlideCase{"trayWithoutGeometry", [](Fixture& f) { f.statusFrame.reset(); }},
                      NoGlideCase{"trayOnAnotherScreen", [](Fixture& f) { f.statusFrame = QRect(90000, 0, 24, 22); }},
                      NoGlideCase{"noStatusItemCallback", [](Fixture& f) { f.toast->statusItemFrame = nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, EleventhGlideIsFaster) {
    settings->setValue("toast.glidesSeen", 9);
    showCapture();
    clock.advance(4.0 + 0.48);
    EXPECT_EQ(events, std::vector<std::string>{"arrived@4.480"});
    EXPECT_EQ(settings->intValue("toast.glidesSeen"), 10);
    events.clear();
    showCapture();
    clock.advance(4.0 + 0.336);
    EXPECT_EQ(events, std::vector<std::string>{"arrived@8.816"});
    EXPECT_EQ(settings->intValue("toast.glidesSeen"), 11);
}

TEST_F(Fixture, SwipedProcessingCardSuppressesTheNextCaptureCardOnce) {
    toast->showProcessing(screen());
    toast->handleSwipeDismiss();
    EXPECT_TRUE(toast->wasDismissedByUser());
    clock.advance(0.25);
    EXPECT_EQ(events, std::vector<std::string>{"gone@0.250"});
    showCapture();
    EXPECT_EQ(toast->window(), nullptr);
    EXPECT_FALSE(toast->wasDismissedByUser());
    showCapture();
    EXPECT_NE(toast->window(), nullptr);
}

TEST_F(Fixture, SwipingAnotherCardDoesNotSuppress) {
    showCapture();
    toast->handleSwipeDismiss();
    EXPECT_FALSE(toast->wasDismissedByUser());
    clock.advance(0.25);
    EXPECT_EQ(events, std::vector<std::string>{"gone@0.250"});
}

TEST_F(Fixture, NewCardDuringADepartureGetsAFreshPanel) {
    toast->showCopyResult(true, screen());
    clock.advance(2.6); // sliding out
    showCapture();
    EXPECT_EQ(events, std::vector<std::string>{"gone@2.600"});
    ASSERT_NE(toast->window(), nullptr);
    clock.advance(4.48);
    EXPECT_EQ(events.back(), "arrived@7.080");
}

struct TapCase {
    const char* name;
    bool recording;
    bool custom;
    std::string expected;
};

// A failing row names itself in the log.
void PrintTo(const TapCase& c, std::ostream* os) { *os << c.name; }

class CardTap : public Fixture, public ::testing::WithParamInterface<TapCase> {};

TEST_P(CardTap, GoesToItsHandlerThenFades) {
    std::vector<std::string> taps;
    toast->onTap = [&](const std::filesystem::path& p, QScreen* s) { taps.push_back("tap " + p.string() + (s ? " screen" : "")); };
    toast->onRecordingTap = [&](const std::filesystem::path& p, QScreen* s) {
        taps.push_back("recording " + p.string() + (s ? " screen" : ""));
    };
    std::function<void(const std::filesystem::path&)> custom;
    if (GetParam().custom) custom = [&](const std::filesystem::path& p) { taps.push_back("custom " + p.string()); };
    toast->showContent("/captures/b.png", std::nullopt, ToastWording::Words{"Copied", "", true, std::nullopt},
                       GetParam().recording, screen(), custom);
    toast->state().onTap()();
    EXPECT_EQ(taps, std::vector<std::string>{GetParam().expected});
    clock.advance(0.2);
    EXPECT_EQ(events, std::vector<std::string>{"gone@0.200"});
}

INSTANTIATE_TEST_SUITE_P(Taps, CardTap,
                         ::testing::Values(TapCase{"image", false, false, "tap /captures/b.png screen"},
                                           TapCase{"recording", true, false, "recording /captures/b.png screen"},
                                           TapCase{"custom", false, true, "custom /captures/b.png"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToastStateTest, NotifiesOnlyRealChangesButAlwaysForCallbacks) {
    qtApp();
    ToastState state;
    int changes = 0;
    QObject::connect(&state, &ToastState::changed, [&] { ++changes; });
    state.setTitle("Captured");
    state.setSubtitle("Copied to clipboard");
    state.setMode(ToastState::Mode::content);
    state.setShowsPaste(false);
    EXPECT_EQ(changes, 0);
    state.setTitle("Copied");
    EXPECT_EQ(changes, 1);
    QImage image(4, 4, QImage::Format_ARGB32);
    state.setThumbnail(image);
    state.setThumbnail(image); // the same picture
    EXPECT_EQ(changes, 2);
    state.setThumbnail(image.copy()); // equal pixels, another picture
    EXPECT_EQ(changes, 3);
    state.setOnTap({});
    state.setOnTap({});
    EXPECT_EQ(changes, 5);
}

TEST(GlidePlanTest, ScaleDurationAndPath) {
    // A 22-point status item and a 248-point panel (152-point card): 11/152.
    EXPECT_NEAR(GlidePlan::scaleFor(22, 248), 11.0 / 152.0, 1e-12);
    EXPECT_DOUBLE_EQ(GlidePlan::scaleFor(1, 2000), 0.03);
    EXPECT_DOUBLE_EQ(GlidePlan::durationFor(9), 0.6);
    EXPECT_DOUBLE_EQ(GlidePlan::durationFor(10), 0.42);
    const GlidePlan plan = GlidePlan::make(QRectF(900, 500, 356, 248), QRectF(1200, 0, 24, 22), 0);
    EXPECT_EQ(plan.position(0), QPointF(1078, 624));
    EXPECT_NEAR(plan.position(0.6).x(), 1212, 1e-6);
    EXPECT_NEAR(plan.position(0.6).y(), 11, 1e-6);
    EXPECT_EQ(plan.control, QPointF(1054, 81));
    EXPECT_DOUBLE_EQ(plan.opacity(0.6 * 0.66), 1.0);
    EXPECT_NEAR(plan.opacity(0.6 * 0.79), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(plan.opacity(0.6 * 0.92), 0.0);
    EXPECT_NEAR(plan.scale(0.6), plan.finalScale, 1e-9);
}

} // namespace
} // namespace quillora::shell

// The onboarding window driven through its own buttons with authorizers that the test controls,
// the welcome card, the permissions window, and the accessibility authorizer against a private
// accessibility bus.
#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/onboarding/BrandKit.h"
#include "quillora/onboarding/PermissionsOnboarding.h"
#include "quillora/onboarding/PermissionsWindow.h"
#include "quillora/onboarding/WelcomeWindow.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/testing/TempHome.h"

#include <QAccessible>
#include <QApplication>
#include <QParallelAnimationGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QEnterEvent>
#include <QFontInfo>
#include <QLabel>
#include <QCloseEvent>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace quillora;
using policies::OnboardingStep;

namespace {

class FakeScreen final : public policies::ScreenRecordingAuthorizing {
public:
    bool granted = true, asked = false;
    bool isGranted() override { return granted; }
    bool requestAccess() override { return granted; }
    void probeCapture(std::function<void(bool)> done) override { done(granted); }
    bool hasAsked() override { return asked; }
    void markAsked() override { asked = true; }
    void openSettings() override {}
    void relaunch() override {}
};

class FakeAccessibility final : public policies::AccessibilityAuthorizing {
public:
    bool trusted = false;
    bool isTrusted() override { return trusted; }
    void openSettings() override { trusted = true; }
};

class FakeNetwork final : public policies::LocalNetworkAuthorizing {
public:
    bool isGranted() override { return false; }
    void requestAccess() override {}
};

// Lets queued shows and deletions of replaced pages happen.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

QPushButton* button(QWidget* window, const QString& text) {
    settle();
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if ((b->text() == text || b->accessibleName() == text) && b->isVisible()) return b;
    return nullptr;
}

struct Onboarding : ::testing::Test {
    quillora::testing::TempHome home;
    std::unique_ptr<platform::Settings> settings =
        std::make_unique<platform::Settings>(QString::fromStdString((home.path() / "q.ini").string()));
    FakeScreen screen;
    FakeAccessibility ax;
    FakeNetwork network;
    onboarding::LinuxMicrophoneAuthorizer mic;
    onboarding::desktop::PermissionsOnboarding flow{*settings, screen, ax, network, mic};
};

TEST_F(Onboarding, WalksWelcomeHubPrivacyAndFinishes) {
    int finished = 0;
    flow.showIfNeeded([&] { ++finished; });
    QWidget* w = flow.windowWidget();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), QSize(560, 680));
    EXPECT_EQ(flow.machine()->step(), OnboardingStep::welcome);
    EXPECT_TRUE(flow.isRegularApplication());

    // A close request leaves the window where it is.
    QCloseEvent close;
    QApplication::sendEvent(w, &close);
    EXPECT_FALSE(close.isAccepted());

    QTest::mouseClick(button(w, "Continue"), Qt::LeftButton);
    ASSERT_EQ(flow.machine()->step(), OnboardingStep::hub);
    QCoreApplication::processEvents();
    QPushButton* next = button(w, "Continue");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->isEnabled()) << "Continue works before accessibility is on";
    QTest::mouseClick(button(w, "Turn on"), Qt::LeftButton);
    EXPECT_TRUE(next->isEnabled()) << "the rows did not refresh after Turn on";
    QTest::mouseClick(next, Qt::LeftButton);
    ASSERT_EQ(flow.machine()->step(), OnboardingStep::privacy);
    QCoreApplication::processEvents();
    QTest::mouseClick(button(w, "Continue"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 1; }, 5000)) << "finished is " << (finished) << ", not 1";
    EXPECT_FALSE(flow.windowWidget());
    EXPECT_FALSE(flow.machine());
    EXPECT_FALSE(flow.isRegularApplication());
    EXPECT_EQ(settings->optionalBool("com.quillora.privacy.hasSeenUsageIntro.v2"), true);
    EXPECT_FALSE(settings->contains("com.quillora.privacy.checkInEnabled")) << "Continue wrote the opt-in";
}

// A permission that is on shows the "On" mark: a drawn green check beside the word, no character
// standing in for the check. Turning accessibility on adds its mark.
TEST_F(Onboarding, AGrantedRowShowsADrawnCheckBesideOn) {
    flow.showIfNeeded([] {});
    QWidget* w = flow.windowWidget();
    ASSERT_TRUE(w);
    QTest::mouseClick(button(w, "Continue"), Qt::LeftButton);
    ASSERT_EQ(flow.machine()->step(), OnboardingStep::hub);
    settle();
    const auto shownMarks = [&] {
        settle();
        QList<QWidget*> marks;
        for (QWidget* m : w->findChildren<QWidget*>("onMark"))
            if (m->isVisible()) marks << m;
        return marks;
    };
    const qsizetype before = shownMarks().size();
    ASSERT_GT(before, 0) << "the screen row is on";
    for (QWidget* mark : shownMarks()) {
        auto* word = mark->findChild<QLabel*>();
        ASSERT_TRUE(word);
        EXPECT_EQ(word->text(), "On");
        auto* check = mark->findChild<QWidget*>("checkmark");
        ASSERT_TRUE(check);
        const QImage shot = check->grab().toImage();
        int green = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.alpha() > 100 && c.green() > c.red() + 40 && c.green() > c.blue()) ++green;
            }
        EXPECT_GT(green, 4) << "a drawn green check";
    }
    for (QLabel* l : w->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(QStringLiteral("\u2713")));
    QTest::mouseClick(button(w, "Turn on"), Qt::LeftButton);
    EXPECT_EQ(shownMarks().size(), before + 1);
}

TEST_F(Onboarding, NothingToShowFinishesAtOnceAndASecondCallOnlyBringsItForward) {
    ax.trusted = true;
    settings->setValue("com.quillora.privacy.hasSeenUsageIntro.v2", true);
    int finished = 0;
    flow.showIfNeeded([&] { ++finished; });
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(flow.windowWidget());

    settings->setValue("com.quillora.privacy.hasSeenUsageIntro.v2", false);
    flow.showFromActivation([&] { finished += 10; });
    ASSERT_TRUE(flow.windowWidget());
    EXPECT_EQ(flow.machine()->step(), OnboardingStep::privacy);
    flow.showFromStatusItem([&] { finished += 100; });
    QTest::mouseClick(button(flow.windowWidget(), "Continue"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 11; }, 5000)) << "finished is " << (finished) << ", not 11";
}

TEST_F(Onboarding, TurningUsageOffStoresItTellsTheReporterAndPostsOnce) {
    ax.trusted = true;
    int told = 0;
    flow.onUsageEnabledChanged = [&] { ++told; };
    flow.showIfNeeded({});
    QWidget* w = flow.windowWidget();
    QTest::mouseClick(button(w, "Manage"), Qt::LeftButton);
    QCheckBox* toggle = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* c = top->findChild<QCheckBox*>(); c && c->isVisible()) toggle = c;
        return toggle != nullptr;
    }, 5000)) << "Manage showed no pop-up";
    EXPECT_TRUE(toggle->isChecked()) << "nothing stored must read as on";
    toggle->click();
    EXPECT_EQ(settings->optionalBool("com.quillora.privacy.checkInEnabled"), false);
    EXPECT_EQ(told, 1);
    bool found = false;
    for (QLabel* l : w->findChildren<QLabel*>()) found |= l->text() == "Usage statistics are off.";
    EXPECT_TRUE(found);
}

// The usage pop-up opens wholly on the screen, also when the window sits low (a small screen).
TEST_F(Onboarding, TheUsagePopUpStaysOnTheScreenWhenTheWindowSitsLow) {
    ax.trusted = true;
    flow.showIfNeeded({});
    QWidget* w = flow.windowWidget();
    ASSERT_TRUE(w);
    QPushButton* manage = button(w, "Manage");
    ASSERT_TRUE(manage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isVisible() && manage->isVisible(); }, 5000));
    const QRect screen = w->screen()->availableGeometry();
    // The link low on the screen, at most 150 points above its bottom: below it there is no room
    // for the pop-up. Asked again while waiting: the window manager may still be placing the new
    // window, and it may keep it a little higher than asked.
    const int linkY = manage->mapTo(w, QPoint(0, 0)).y();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        if (manage->mapToGlobal(QPoint(0, 0)).y() >= screen.bottom() - 150) return true;
        w->move(w->x(), screen.bottom() - 60 - linkY);
        return false;
    }, 10000)) << "the window did not move down: its link is at " << manage->mapToGlobal(QPoint(0, 0)).y();
    QTest::mouseClick(manage, Qt::LeftButton);
    QWidget* popup = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowType() == Qt::Popup && top->findChild<QCheckBox*>() && top->isVisible()) popup = top;
        return popup != nullptr;
    }, 5000)) << "Manage showed no pop-up";
    EXPECT_TRUE(screen.contains(popup->geometry())) << "pop-up at " << popup->geometry().y() << "+" << popup->height()
                                                     << " on a screen ending at " << screen.bottom();
    EXPECT_LT(popup->geometry().bottom(), manage->mapToGlobal(QPoint(0, 0)).y()) << "it did not open above its link";
    popup->close();
}

// The privacy screen's promises, with and without the desktop's reduce-motion setting.
struct AppearCase {
    const char* name;
    bool reduceMotion;
};
void PrintTo(const AppearCase& c, std::ostream* os) { *os << c.name; }

class PrivacyPromises : public Onboarding, public ::testing::WithParamInterface<AppearCase> {};

TEST_P(PrivacyPromises, AppearOnceInPlaceOrStillWithReduceMotion) {
    ax.trusted = true;
    bool reduce = GetParam().reduceMotion;
    flow.reduceMotion = [&] { return reduce; };
    flow.showIfNeeded({});
    QWidget* w = flow.windowWidget();
    ASSERT_TRUE(w);
    ASSERT_EQ(flow.machine()->step(), OnboardingStep::privacy);
    settle();
    QWidget* promises = w->findChild<QWidget*>("promises");
    ASSERT_TRUE(promises);
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(promises->graphicsEffect());
    ASSERT_TRUE(fade);
    // The first rule of the promises: where the block's content stands.
    QWidget* first = promises->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).value(0);
    ASSERT_TRUE(first);
    QPushButton* next = button(w, "Continue");
    ASSERT_TRUE(next);
    const QRect continueAt = next->geometry();
    if (GetParam().reduceMotion) {
        EXPECT_EQ(fade->opacity(), 1.0) << "reduce motion shows the promises at once";
        EXPECT_EQ(first->y(), 0);
        EXPECT_EQ(promises->property("appearProgress").toDouble(), 1.0);
    } else {
        EXPECT_EQ(fade->opacity(), 0.0) << "the promises start transparent";
        EXPECT_EQ(first->y(), 8) << "and 8 points low";
        ASSERT_TRUE(QTest::qWaitFor([&] { return fade->opacity() == 1.0; }, 10000)) << "fade->opacity() is " << (fade->opacity()) << ", not 1.0";
        ASSERT_TRUE(QTest::qWaitFor([&] { return first->y() == 0; }, 5000)) << "first->y() is " << (first->y()) << ", not 0";
    }
    // The rise happens inside the block: nothing else on the page moves.
    EXPECT_EQ(next->geometry(), continueAt);
    // Showing the page again (the window hidden and shown) does not replay it.
    w->hide();
    w->show();
    settle();
    EXPECT_EQ(fade->opacity(), 1.0);
    EXPECT_EQ(first->y(), 0);
}

INSTANTIATE_TEST_SUITE_P(Motion, PrivacyPromises,
                         ::testing::Values(AppearCase{"animated", false}, AppearCase{"reduceMotion", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The primary button's hover and press, drawn.
struct BrandButtonFixture : ::testing::Test {
    QWidget window;
    onboarding::BrandButton* button = new onboarding::BrandButton("Continue", &window);
    BrandButtonFixture() {
        window.resize(300, 60);
        button->setGeometry(10, 5, 280, 53);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void enter() {
        const QPointF at(140, 25);
        QEnterEvent e(at, button->mapTo(&window, at), button->mapToGlobal(at));
        QApplication::sendEvent(button, &e);
    }
    void leave() {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(button, &e);
    }
    // The button's pixels at its far left and far right ends, half-way down the capsule.
    std::pair<QColor, QColor> ends() {
        const QImage image = button->grab().toImage();
        return {image.pixelColor(1, 26), image.pixelColor(image.width() - 2, 26)};
    }
};

TEST_F(BrandButtonFixture, HoverSlidesTheAccentsOutAndBackAndAPressShrinksIt) {
    const auto rest = ends();
    EXPECT_NE(rest.first, onboarding::BrandColor::cyan());
    EXPECT_NE(rest.second, onboarding::BrandColor::pink());

    enter();
    EXPECT_TRUE(button->hovering());
    EXPECT_EQ(button->accentOffset(), 0.0) << "the hover is animated, not a jump";
    EXPECT_TRUE(button->isAnimating());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isAnimating(); }, 10000));
    EXPECT_DOUBLE_EQ(button->accentOffset(), 3.0);
    const auto hovered = ends();
    EXPECT_EQ(hovered.first, onboarding::BrandColor::cyan()) << "cyan edge at the left";
    EXPECT_EQ(hovered.second, onboarding::BrandColor::pink()) << "pink edge at the right";

    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(140, 25));
    EXPECT_EQ(button->pressScale(), 1.0) << "the press is animated, not a jump";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isAnimating(); }, 10000));
    EXPECT_DOUBLE_EQ(button->pressScale(), 0.97);
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(140, 25));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isAnimating(); }, 10000));
    EXPECT_DOUBLE_EQ(button->pressScale(), 1.0);

    leave();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isAnimating(); }, 10000));
    EXPECT_DOUBLE_EQ(button->accentOffset(), 0.0);
    EXPECT_EQ(ends(), rest);
}

TEST_F(BrandButtonFixture, ADisabledButtonNeverShowsTheHoverAndDisablingDropsIt) {
    button->setBrandEnabled(false);
    enter();
    EXPECT_FALSE(button->hovering());
    EXPECT_FALSE(button->isAnimating());
    const auto disabled = ends();
    EXPECT_NE(disabled.first, onboarding::BrandColor::cyan());
    EXPECT_NE(disabled.second, onboarding::BrandColor::pink());
    leave();

    button->setBrandEnabled(true);
    enter();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isAnimating(); }, 10000));
    ASSERT_DOUBLE_EQ(button->accentOffset(), 3.0);
    button->setBrandEnabled(false);
    EXPECT_FALSE(button->hovering());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !button->isAnimating(); }, 10000));
    EXPECT_DOUBLE_EQ(button->accentOffset(), 0.0);
}

// The capsule is 50 points tall with the accents' room beside and below it, and only the capsule
// takes clicks: not the corners around its round ends, nor the room below it.
TEST_F(BrandButtonFixture, TheCapsuleIsFiftyPointsTallAndTheOnlyPlaceThatClicks) {
    EXPECT_EQ(button->capsuleRect(), QRectF(3, 0, 274, 50));
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    const struct {
        const char* name;
        QPoint at;
        bool clicks;
    } rows[] = {{"middle", {140, 25}, true},
                {"left end, on the round", {8, 25}, true},
                {"top left corner, outside the round", {4, 1}, false},
                {"bottom right corner, outside the round", {275, 49}, false},
                {"the accents' room below", {140, 51}, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clicked.clear();
        QTest::mouseClick(button, Qt::LeftButton, {}, row.at);
        EXPECT_EQ(clicked.count(), row.clicks ? 1 : 0);
    }
}

TEST(BrandKeycap, SizeFollowsTheKeyAndTheCapFollowsThePalette) {
    onboarding::BrandKeycap one(QStringLiteral("2"));
    EXPECT_EQ(one.sizeHint().width(), 24) << "one character: no padding";
    onboarding::BrandKeycap space(QStringLiteral("Space"));
    EXPECT_EQ(space.sizeHint().width(), QFontMetrics(space.font()).horizontalAdvance("Space") + 10);
    EXPECT_EQ(space.font().pixelSize(), 12);

    const struct {
        const char* name;
        QColor window;
        QColor cap;
        QColor shadowAtMost; // the shadow below the cap is at least this dark in every channel
    } rows[] = {{"light", QColor(246, 245, 240), QColor(255, 255, 255), QColor(210, 210, 210)},
                {"dark", QColor(30, 30, 32), QColor(35, 35, 39), QColor(20, 20, 22)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget host;
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, row.window);
        host.setPalette(palette);
        host.setAutoFillBackground(true);
        auto* cap = new onboarding::BrandKeycap(QStringLiteral("Shift"), &host);
        cap->resize(cap->sizeHint());
        host.resize(cap->size());
        EXPECT_EQ(cap->isDark(), row.window.lightness() < 128);
        const QImage image = host.grab().toImage();
        // Inside the cap, beside the text (the left padding), then the shadow under the bottom edge.
        EXPECT_EQ(image.pixelColor(3, image.height() / 2 - 2), row.cap);
        const QColor shadow = image.pixelColor(image.width() / 2, image.height() - 2);
        EXPECT_LE(shadow.red(), row.shadowAtMost.red());
        EXPECT_LE(shadow.blue(), row.shadowAtMost.blue());
    }
}

// The fade ends by closing the window and then running the completion; a window destroyed during
// the fade closes nothing, and the completion still runs.
TEST(BrandWindowFade, ClosesThenCompletesAndCompletesWhenTheWindowGoesAway) {
    {
        QWidget window;
        window.resize(200, 100);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        bool completed = false;
        bool closedFirst = false;
        onboarding::fadeOutAndClose(&window, [&] {
            completed = true;
            closedFirst = !window.isVisible();
        });
        EXPECT_FALSE(completed) << "the fade takes its time";
        EXPECT_TRUE(QTest::qWaitFor([&] { return completed; }, 5000));
        EXPECT_TRUE(closedFirst);
    }
    {
        auto* window = new QWidget;
        window->resize(200, 100);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        int completions = 0;
        onboarding::fadeOutAndClose(window, [&] { ++completions; });
        delete window;
        EXPECT_TRUE(QTest::qWaitFor([&] { return completions == 1; }, 5000));
    }
    int completions = 0;
    onboarding::fadeOutAndClose(nullptr, [&] { ++completions; });
    EXPECT_EQ(completions, 1) << "no window: at once";
}

// A card window opens at 97 % of its size about the same centre, then grows back to its frame over
// 0.32 s, easing out, while it fades in from the transparency its caller gave it.
TEST(BrandWindowPopIn, GrowsFromNinetySevenPercentAboutItsCentreWhileItFadesIn) {
    QWidget window;
    window.setGeometry(100, 80, 560, 680);
    window.setWindowOpacity(0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWindow* handle = window.windowHandle();
    ASSERT_TRUE(handle);
    const QRect full = handle->geometry();
    onboarding::animateWindowPopIn(&window);
    // 543.2 x 659.6 points, 8.4 and 10.2 points in: the nearest pixels.
    EXPECT_EQ(handle->geometry().size(), QSize(543, 660));
    EXPECT_EQ(handle->geometry().topLeft() - full.topLeft(), QPoint(8, 10));
    auto* group = handle->findChild<QParallelAnimationGroup*>();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->duration(), 320);
    // Halfway through its time an ease-out has done more than half of its way.
    group->pause();
    group->setCurrentTime(160);
    EXPECT_GT(handle->opacity(), 0.5);
    EXPECT_LT(handle->opacity(), 1.0);
    EXPECT_GT(handle->width(), 543 + (560 - 543) / 2);
    EXPECT_LT(handle->width(), 560);
    group->resume();
    EXPECT_TRUE(QTest::qWaitFor([&] { return handle->geometry() == full && handle->opacity() == 1.0; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.geometry() == full; }, 5000)) << "the widget follows its window";
    EXPECT_FALSE(handle->findChild<QParallelAnimationGroup*>()) << "the animation goes when it ends";
    onboarding::animateWindowPopIn(static_cast<QWindow*>(nullptr)); // no window: nothing happens
}

// Assistive technology meets the lockup as one element named after the product, without the mark
// and the name inside it, and the headline as one heading naming all its lines.
TEST(BrandAccessibility, TheLockupIsOneElementAndTheHeadlineOneHeading) {
    QWidget host;
    QWidget* lockup = onboarding::makeBrandLockup(23, 1.5, &host);
    QLabel* headline = onboarding::makeBrandHeadline({QStringLiteral("Set up"), QStringLiteral("in a minute.")}, 46, &host);
    QAccessibleInterface* lockupElement = QAccessible::queryAccessibleInterface(lockup);
    ASSERT_TRUE(lockupElement);
    EXPECT_EQ(lockupElement->text(QAccessible::Name), "Quillora");
    EXPECT_EQ(lockupElement->childCount(), 0);
    EXPECT_FALSE(lockup->findChildren<QLabel*>().isEmpty()) << "the name is still drawn by its label";
    QAccessibleInterface* headlineElement = QAccessible::queryAccessibleInterface(headline);
    ASSERT_TRUE(headlineElement);
    EXPECT_EQ(headlineElement->role(), QAccessible::Heading);
    EXPECT_EQ(headlineElement->text(QAccessible::Name), "Set up in a minute.");
    QAccessibleInterface* hostElement = QAccessible::queryAccessibleInterface(&host);
    ASSERT_TRUE(hostElement);
    EXPECT_EQ(hostElement->childCount(), 2) << "the lockup and the headline, nothing of their insides";
}

// The first ink row of each line a label draws, found by the blank rows between its lines.
QList<int> inkLineTops(QWidget* label) {
    const QImage image = label->grab().toImage();
    QList<int> tops;
    bool inLine = false;
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < image.width() && !ink; ++x) ink = image.pixelColor(x, y).lightness() < 160;
        if (ink && !inLine) tops << y;
        inLine = ink;
    }
    return tops;
}

// A paragraph keeps 3 points between its lines: each line stands 3 points lower than the same text
// in a plain label puts it, and the paragraph asks for that much more height.
TEST(BrandParagraph, LinesStandThreePointsApartAndTheParagraphIsTallEnough) {
    onboarding::loadBrandFonts();
    const QString text = QStringLiteral("Quillora Quillora Quillora Quillora Quillora Quillora Quillora Quillora "
                                        "Quillora Quillora Quillora Quillora Quillora Quillora");
    auto paint = [](QWidget* w) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, Qt::white);
        pal.setColor(QPalette::WindowText, Qt::black);
        w->setPalette(pal);
        w->setAutoFillBackground(true);
    };
    QLabel* paragraph = onboarding::makeBrandParagraph(text);
    std::unique_ptr<QLabel> ownParagraph(paragraph);
    paint(paragraph);
    QLabel plain(text);
    plain.setFont(paragraph->font());
    plain.setWordWrap(true);
    paint(&plain);
    const int width = 300;
    paragraph->resize(width, paragraph->heightForWidth(width));
    plain.resize(width, plain.heightForWidth(width));
    const QList<int> spaced = inkLineTops(paragraph);
    const QList<int> tight = inkLineTops(&plain);
    ASSERT_GE(tight.size(), 3) << "the text wraps onto several lines";
    ASSERT_EQ(spaced.size(), tight.size()) << "the same lines";
    for (int i = 1; i < spaced.size(); ++i) EXPECT_EQ((spaced[i] - spaced[0]) - (tight[i] - tight[0]), 3 * i) << "line " << i;
    EXPECT_GE(paragraph->height() - plain.height(), 3 * (spaced.size() - 1) - 1);
    EXPECT_EQ(paragraph->maximumWidth(), 420);
    EXPECT_EQ(paragraph->text(), text) << "readers get the plain text";
}

TEST(BrandButtonSpring, StartsAtRestOvershootsALittleAndSettles) {
    const QEasingCurve spring = onboarding::BrandButton::hoverSpring();
    EXPECT_DOUBLE_EQ(spring.valueForProgress(0), 0.0);
    EXPECT_DOUBLE_EQ(spring.valueForProgress(1), 1.0);
    double peak = 0;
    for (int i = 0; i <= 1000; ++i) peak = std::max(peak, spring.valueForProgress(i / 1000.0));
    // Damping 0.7 overshoots by e^(-0.7π/√(1-0.49)) ≈ 4.6 %.
    EXPECT_NEAR(peak, 1.046, 0.003);
    // By the end of the curve's time it has settled: the last stretch is flat.
    EXPECT_NEAR(spring.valueForProgress(0.98), 1.0, 0.002);
}

TEST(WelcomeCard, EachRowShowsItsCaptureKindLevelWithItsName) {
    auto card = std::make_unique<onboarding::desktop::WelcomeCard>();
    card->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(card.get()));
    const QList<QWidget*> glyphs = card->findChildren<QWidget*>("welcomeGlyph");
    ASSERT_EQ(glyphs.size(), 4);
    using Kind = library::CaptureGlyph::Kind;
    const std::vector<std::pair<Kind, QString>> expected = {
        {Kind::fullScreen, "Full screen"}, {Kind::area, "Area"}, {Kind::scrolling, "Scrolling"}, {Kind::record, "Record"}};
    std::vector<QWidget*> ordered(glyphs.begin(), glyphs.end());
    std::sort(ordered.begin(), ordered.end(), [&](QWidget* a, QWidget* b) { return a->mapTo(card.get(), QPoint()).y() < b->mapTo(card.get(), QPoint()).y(); });
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        QWidget* glyph = ordered[i];
        SCOPED_TRACE(expected[i].second.toStdString());
        EXPECT_EQ(glyph->property("kind").toInt(), static_cast<int>(expected[i].first));
        // The row's name beside it: the glyph's centre is 5 points above the name's baseline.
        QLabel* name = nullptr;
        for (QLabel* l : glyph->parentWidget()->findChildren<QLabel*>())
            if (l->text() == expected[i].second) name = l;
        ASSERT_TRUE(name);
        EXPECT_GT(name->mapTo(card.get(), QPoint()).x(), glyph->mapTo(card.get(), QPoint()).x() + 22);
        const double baseline = name->mapTo(card.get(), QPoint()).y() + name->contentsMargins().top() + QFontMetricsF(name->font()).ascent();
        const double centre = glyph->mapTo(card.get(), QPoint()).y() + glyph->height() - 11.0;
        EXPECT_NEAR(centre, baseline - 5, 1.0);
        // Drawn in ink; the record glyph's dot in red.
        const QImage image = glyph->grab().toImage();
        int ink = 0, red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                ink += c.red() < 60 && c.green() < 60 && c.blue() < 60;
                red += c.red() > 200 && c.green() < 100 && c.blue() < 100;
            }
        EXPECT_GT(ink, 10);
        EXPECT_EQ(red > 5, expected[i].first == Kind::record);
    }
}

TEST(BrandFont, StaticInstancePerSizeWeightAndWidth) {
    EXPECT_EQ(onboarding::brandInstanceFamily(10, 400, 100), "Bricolage Grotesque Q 12 400 100");
    EXPECT_EQ(onboarding::brandInstanceFamily(40, 800, 94), "Bricolage Grotesque Q 40 800 94");
    EXPECT_EQ(onboarding::brandInstanceFamily(120, 800, 94), "Bricolage Grotesque Q 96 800 94");
    EXPECT_EQ(onboarding::brandInstanceFamily(13.5, 400, 100), "Bricolage Grotesque Q 13.5 400 100");
    onboarding::loadBrandFonts();
    const QFont headline = onboarding::brandFont(60, 800, 94);
    // With the instances built the face is the brand's; without them (no npm at build) the fallback.
    if (QFontDatabase::hasFamily("Bricolage Grotesque Q 60 800 94")) {
        EXPECT_EQ(QFontInfo(headline).family(), "Bricolage Grotesque Q 60 800 94");
        EXPECT_EQ(headline.pixelSize(), 60);
    } else {
        EXPECT_EQ(headline.weight(), QFont::ExtraBold);
    }
}

TEST(KeyCombo, Splits) {
    EXPECT_EQ(onboarding::desktop::splitKeyCombo(QString::fromUtf8("⇧⌘2")), (QStringList{QString::fromUtf8("⇧"), QString::fromUtf8("⌘"), "2"}));
    EXPECT_EQ(onboarding::desktop::splitKeyCombo("Space"), QStringList{"Space"});
    EXPECT_EQ(onboarding::desktop::splitKeyCombo(QString::fromUtf8("ab⌘")), (QStringList{QString::fromUtf8("⌘"), "ab"}));
    EXPECT_EQ(onboarding::desktop::splitKeyCombo("Shift+Super+2"), (QStringList{"Shift", "Super", "2"}));
    EXPECT_TRUE(onboarding::desktop::splitKeyCombo("").isEmpty());
}

// The top-bar picture: from the arrow rightwards, the app's icon, the status symbols, the empty
// slot, the battery and the clock, each drawn; the icon and the slot carry their accessible labels.
TEST(WelcomeCard, TheTopBarPictureShowsTheIconAmongTheStatusSymbols) {
    auto card = std::make_unique<onboarding::desktop::WelcomeCard>();
    card->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(card.get()));
    auto* bar = card->findChild<QWidget*>("topBarPicture");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->height(), 30);
    EXPECT_EQ(bar->width(), card->width());
    const QStringList order = {"arrow.right", "appIcon", "moon.fill", "wifi", "speaker.wave.2.fill",
                               "emptySlot", "battery.75", "topBarClock"};
    std::vector<QWidget*> items;
    for (const QString& name : order) {
        auto* item = bar->findChild<QWidget*>(name);
        ASSERT_TRUE(item) << name.toStdString();
        EXPECT_TRUE(item->isVisible()) << name.toStdString();
        items.push_back(item);
    }
    for (std::size_t i = 1; i < items.size(); ++i)
        EXPECT_GE(items[i]->x(), items[i - 1]->geometry().right() + 14) << order[int(i)].toStdString();
    EXPECT_EQ(bar->width() - 1 - items.back()->geometry().right(), 14) << "14 in from the right";
    auto* clock = qobject_cast<QLabel*>(items.back());
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->text(), "9:41");
    EXPECT_FALSE(bar->findChild<QWidget*>("applelogo"));

    auto accessibleName = [](QWidget* w) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        return face ? face->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(accessibleName(bar->findChild<QWidget*>("appIcon")), "Quillora tray icon");
    EXPECT_EQ(accessibleName(bar->findChild<QWidget*>("emptySlot")), "Possible new position");

    // Every symbol leaves ink on the bar's background.
    const QImage picture = bar->grab().toImage();
    const QRgb background = picture.pixel(2, 2);
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        const QRect r = items[i]->geometry();
        int inked = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (picture.pixel(x, y) != background) ++inked;
        EXPECT_GT(inked, 4) << order[int(i)].toStdString();
    }
}

TEST(WelcomeCard, CloseRequestCallsPassiveDismissAndStaysOpen) {
    auto card = std::make_unique<onboarding::desktop::WelcomeCard>();
    onboarding::desktop::WelcomeWindowController controller(*card);
    int dismissed = 0, started = 0;
    controller.onPassiveDismiss = [&] { ++dismissed; };
    card->onGetStarted = [&] { ++started; };
    card->show();
    // 680 high unless the rows' key names (words here) need a second line.
    EXPECT_EQ(card->width(), 560);
    EXPECT_GE(card->height(), 680);
    EXPECT_FALSE(card->close());
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(card->isVisible());
    QTest::keyClick(card.get(), Qt::Key_Return);
    EXPECT_EQ(started, 1);
    // Escape asks the frameless card to close, like its window's close.
    QTest::keyClick(card.get(), Qt::Key_Escape);
    EXPECT_EQ(dismissed, 2);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(card->isVisible());
    card->setShortcutKeys(std::nullopt, std::nullopt, std::nullopt);
    int hints = 0;
    for (QLabel* l : card->findChildren<QLabel*>()) hints += l->text() == "Set a shortcut in Settings.";
    EXPECT_EQ(hints, 2) << "full screen and scrolling show the hint; record keeps its default keys";
}

TEST(PermissionsWindow, OneWindowReusedUntilClosed) {
    FakeScreen screen;
    FakeAccessibility ax;
    onboarding::LinuxMicrophoneAuthorizer mic;
    onboarding::desktop::PermissionsWindowController controller(screen, ax, mic);
    controller.show();
    QWidget* first = controller.window();
    ASSERT_TRUE(first);
    // 360 high unless the wrapped lines need more at the desktop's font.
    EXPECT_EQ(first->width(), 460);
    EXPECT_GE(first->height(), 360);
    controller.show();
    EXPECT_EQ(controller.window(), first);
    QTest::mouseClick(button(first, "Open Settings: Accessibility"), Qt::LeftButton);
    EXPECT_TRUE(ax.trusted);
    QTest::mouseClick(button(first, "Done"), Qt::LeftButton);
    // QTRY_ macros do not fail a GoogleTest test: the waits are checked here.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.window(); }, 5000)) << "Done left the window open";
    controller.show();
    ASSERT_TRUE(controller.window());
    // Escape closes it as "Done" does.
    QTest::keyClick(controller.window(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.window(); }, 5000)) << "Escape left the window open";
}

// Every row has its "Open Settings", granted or not: Screen Recording and Microphone open the
// desktop's settings at their pages; where the desktop has no settings application the two are
// shown disabled rather than doing nothing.
TEST(PermissionsWindow, EveryRowOpensItsSettingsOrShowsWhyNot) {
    FakeScreen screen;
    FakeAccessibility ax;
    onboarding::LinuxMicrophoneAuthorizer mic;
    {
        onboarding::desktop::PermissionsWindowController controller(screen, ax, mic);
        std::vector<onboarding::desktop::DesktopSettingsPage> opened;
        controller.openDesktopSettings = [&](onboarding::desktop::DesktopSettingsPage page) { opened.push_back(page); };
        controller.desktopSettingsName = QStringLiteral("GNOME Settings");
        controller.show();
        QWidget* window = controller.window();
        ASSERT_TRUE(window);
        for (const char* row : {"Screen Recording", "Microphone", "Accessibility"}) {
            QPushButton* open = button(window, QStringLiteral("Open Settings: ") + row);
            ASSERT_TRUE(open) << row;
            EXPECT_EQ(open->text(), "Open Settings");
            EXPECT_TRUE(open->isEnabled()) << row;
        }
        EXPECT_EQ(button(window, "Open Settings: Screen Recording")->toolTip(), "Open in GNOME Settings");
        QTest::mouseClick(button(window, "Open Settings: Screen Recording"), Qt::LeftButton);
        QTest::mouseClick(button(window, "Open Settings: Microphone"), Qt::LeftButton);
        EXPECT_EQ(opened, (std::vector{onboarding::desktop::DesktopSettingsPage::screenRecording,
                                       onboarding::desktop::DesktopSettingsPage::microphone}));
        EXPECT_FALSE(ax.trusted) << "the other rows' buttons left accessibility alone";
    }
    onboarding::desktop::PermissionsWindowController plain(screen, ax, mic);
    plain.show();
    ASSERT_TRUE(plain.window());
    for (const char* row : {"Screen Recording", "Microphone"}) {
        QPushButton* open = button(plain.window(), QStringLiteral("Open Settings: ") + row);
        ASSERT_TRUE(open) << row;
        EXPECT_FALSE(open->isEnabled()) << row;
        EXPECT_FALSE(open->toolTip().isEmpty()) << row;
    }
    EXPECT_TRUE(button(plain.window(), "Open Settings: Accessibility")->isEnabled());
}

TEST(AccessibilityAuthorizer, TurnOnSetsIsEnabledOnThePrivateBusAndTellsWhenDone) {
    quillora::platform::atspi::testing::TestBus bus;
    ASSERT_TRUE(bus.setEnabled(false));
    onboarding::AtspiAccessibilityAuthorizer ax;
    int changed = 0;
    ax.whenChanged([&] { ++changed; });
    bool done = false;
    ax.turnOn([&] { done = true; });
    EXPECT_FALSE(done) << "the bus is answered on the accessibility thread, never on the caller's";
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    EXPECT_EQ(bus.enabled(), std::optional<bool>(true));
    EXPECT_TRUE(ax.isTrusted());
    EXPECT_LE(changed, 1);
}

TEST(ScreenAuthorizer, DisplayAnswersAndTheProbeGrabs) {
    quillora::testing::TempHome home;
    policies::MemoryKeyValueStore store;
    onboarding::X11ScreenRecordingAuthorizer screen(store, "asked");
    EXPECT_TRUE(screen.isGranted());
    bool result = false, called = false;
    screen.probeCapture([&](bool ok) {
        called = true;
        result = ok;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return called; }, 5000));
    EXPECT_TRUE(result);
    EXPECT_FALSE(screen.hasAsked());
    screen.markAsked();
    EXPECT_TRUE(screen.hasAsked());
    int released = 0, quit = 0;
    QString started;
    screen.releaseInstance = [&] { ++released; };
    screen.startDetached = [&](const QString& program, const QStringList&) {
        started = program;
        return true;
    };
    screen.quit = [&] { ++quit; };
    screen.relaunch();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(started, QCoreApplication::applicationFilePath());
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit == 1; }, 5000)) << "quit is " << (quit) << ", not 1";
}

// A session bus that takes connections and never says a word, in the real one's place while it
// lives (the connections it took are the test's to close).
struct SilentBus {
    std::string path = QDir::temp().filePath(QStringLiteral("quillora-silent-bus-%1").arg(QCoreApplication::applicationPid())).toStdString();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    bool bound = false;

    SilentBus() {
        ::unlink(path.c_str());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listener < 0 || path.size() >= sizeof(address.sun_path)) return;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(listener, 8) == 0;
        if (bound) qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray::fromStdString(path));
    }
    ~SilentBus() {
        if (listener >= 0) ::close(listener);
        ::unlink(path.c_str());
        qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
    }
    bool listening() const { return bound; }
};

// A session bus that takes the connection and never says a word: the permissions window opens
// (its first reading of accessibility gives up), its Accessibility button is clicked, and the
// window still answers its keys while the accessibility thread waits on the bus. The thread's
// owner then ends it without waiting for the bus.
TEST(AccessibilityAuthorizer, ASilentBusLeavesTheWindowAnswering) {
    SilentBus bus;
    ASSERT_TRUE(bus.listening());

    // The window opens on the process's first reading, which the silence cuts short.
    FakeScreen screen;
    onboarding::AtspiAccessibilityAuthorizer ax;
    onboarding::LinuxMicrophoneAuthorizer mic;
    onboarding::desktop::PermissionsWindowController controller(screen, ax, mic);
    controller.show();
    ASSERT_TRUE(controller.window());
    QTest::mouseClick(button(controller.window(), "Open Settings: Accessibility"), Qt::LeftButton);
    // The accessibility thread reaches the bus and is held there...
    std::vector<int> held;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const int c = ::accept4(bus.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c >= 0) held.push_back(c);
            return !held.empty();
        },
        10000))
        << "nothing reached the bus";
    // ...while the window still takes its keys: Escape closes it.
    QTest::keyClick(controller.window(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.window(); }, 5000)) << "the window stopped answering";
    quillora::platform::atspi::endAccessibilityThread();
    for (int c : held) ::close(c);
}

// The launch asks for the first reading of the switch with whenKnown: the answer is awaited with
// the caller's event loop running, never on its stack, and isTrusted() then tells it. The reading
// is the process's own, and each test runs in a process of its own.
void expectTheFirstReadingAwaitedWithoutHoldingTheCaller(bool expected) {
    onboarding::AtspiAccessibilityAuthorizer ax;
    bool known = false, loopRan = false;
    QTimer::singleShot(0, [&] { loopRan = true; });
    ax.whenKnown([&] { known = true; });
    EXPECT_FALSE(known) << "told on the caller's stack: the reading was waited for there";
    ASSERT_TRUE(QTest::qWaitFor([&] { return known; }, 15000)) << "never told";
    EXPECT_TRUE(loopRan) << "the caller's event loop was held";
    EXPECT_EQ(ax.isTrusted(), expected);
}

TEST(AccessibilityAuthorizer, TheFirstReadingOfABusSwitchedOnIsAwaitedWithoutHoldingTheCaller) {
    quillora::platform::atspi::testing::TestBus bus;
    ASSERT_TRUE(bus.setEnabled(true));
    expectTheFirstReadingAwaitedWithoutHoldingTheCaller(true);
}

// A bus that takes the connection and never speaks: `known` is told after the time limit, and the
// reading says "off" from then on without waiting again.
TEST(AccessibilityAuthorizer, TheFirstReadingOfASilentBusEndsAtItsTimeLimit) {
    SilentBus bus;
    ASSERT_TRUE(bus.listening());
    expectTheFirstReadingAwaitedWithoutHoldingTheCaller(false);
    quillora::platform::atspi::endAccessibilityThread();
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // The accessibility thread ends before the application: answers still on their way find no
    // application gone under them.
    quillora::platform::atspi::AccessibilityThreadOwner accessibilityThread;
    return RUN_ALL_TESTS();
}

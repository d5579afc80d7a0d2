// The onboarding window driven through its own buttons with authorizers that the test controls,
// the welcome card, the permissions window, and the accessibility authorizer against a private
// accessibility bus.
#include "quillora/onboarding/BrandKit.h"
#include "quillora/onboarding/PermissionsOnboarding.h"
#include "quillora/onboarding/PermissionsWindow.h"
#include "quillora/onboarding/WelcomeWindow.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/testing/TempHome.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QCloseEvent>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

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
        if (b->text() == text && b->isVisible()) return b;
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
    QTRY_COMPARE(finished, 1);
    EXPECT_FALSE(flow.windowWidget());
    EXPECT_FALSE(flow.machine());
    EXPECT_FALSE(flow.isRegularApplication());
    EXPECT_EQ(settings->optionalBool("com.quillora.privacy.hasSeenUsageIntro.v2"), true);
    EXPECT_FALSE(settings->contains("com.quillora.privacy.checkInEnabled")) << "Continue wrote the opt-in";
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
    QTRY_COMPARE(finished, 11);
}

TEST_F(Onboarding, TurningUsageOffStoresItTellsTheReporterAndPostsOnce) {
    ax.trusted = true;
    int told = 0;
    flow.onUsageEnabledChanged = [&] { ++told; };
    flow.showIfNeeded({});
    QWidget* w = flow.windowWidget();
    QTest::mouseClick(button(w, "Manage"), Qt::LeftButton);
    QCheckBox* toggle = nullptr;
    QTRY_VERIFY((toggle = [] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* c = top->findChild<QCheckBox*>(); c && top->isVisible()) return c;
        return static_cast<QCheckBox*>(nullptr);
    }()));
    EXPECT_TRUE(toggle->isChecked()) << "nothing stored must read as on";
    toggle->click();
    EXPECT_EQ(settings->optionalBool("com.quillora.privacy.checkInEnabled"), false);
    EXPECT_EQ(told, 1);
    bool found = false;
    for (QLabel* l : w->findChildren<QLabel*>()) found |= l->text() == "Usage statistics are off.";
    EXPECT_TRUE(found);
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

TEST(WelcomeCard, CloseRequestCallsPassiveDismissAndStaysOpen) {
    auto card = std::make_unique<onboarding::desktop::WelcomeCard>();
    onboarding::desktop::WelcomeWindowController controller(*card);
    int dismissed = 0, started = 0;
    controller.onPassiveDismiss = [&] { ++dismissed; };
    card->onGetStarted = [&] { ++started; };
    card->show();
    EXPECT_EQ(card->size(), QSize(560, 680));
    EXPECT_FALSE(card->close());
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(card->isVisible());
    QTest::keyClick(card.get(), Qt::Key_Return);
    EXPECT_EQ(started, 1);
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
    EXPECT_EQ(first->size(), QSize(460, 360));
    controller.show();
    EXPECT_EQ(controller.window(), first);
    QTest::mouseClick(button(first, "Open Settings"), Qt::LeftButton);
    EXPECT_TRUE(ax.trusted);
    QTest::mouseClick(button(first, "Done"), Qt::LeftButton);
    QTRY_VERIFY(!controller.window());
    controller.show();
    EXPECT_TRUE(controller.window());
}

TEST(AccessibilityAuthorizer, TurnOnSetsIsEnabledOnThePrivateBus) {
    quillora::platform::atspi::testing::TestBus bus;
    ASSERT_TRUE(bus.setEnabled(false));
    onboarding::AtspiAccessibilityAuthorizer ax;
    EXPECT_FALSE(ax.isTrusted());
    ax.openSettings();
    EXPECT_TRUE(ax.isTrusted());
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
    QTRY_VERIFY(called);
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
    QTRY_COMPARE(quit, 1);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

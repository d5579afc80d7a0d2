// Every text of the app's windows can be read: each window is built offscreen as the app shows it,
// at the desktop's default interface font and at 1.25 times its size (a larger interface font
// chosen in the desktop's settings, which reaches Qt as the application font), and no label or
// button may lose a letter or a line, stand past its parent's edge, draw a box for a missing glyph
// or show an "&" as a mnemonic mark. The texts also use this desktop's words.
#include "QtTestApp.h"

#include "quillora/ai/AIConnection.h"
#include "quillora/ai/AISettingsView.h"
#include "quillora/onboarding/Authorizers.h"
#include "quillora/onboarding/PermissionsOnboarding.h"
#include "quillora/onboarding/PermissionsWindow.h"
#include "quillora/onboarding/WelcomeWindow.h"
#include "quillora/platform/Settings.h"
#include "quillora/recordingcore/ViewerState.h"
#include "quillora/settings/SettingsView.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/TextFit.h"
#include "quillora/updates/WhatsNewCard.h"
#include "quillora/viewer/BackdropPanel.h"
#include "quillora/viewer/TranscriptSidebar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillora;
namespace qt = quillora::testing;

namespace {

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

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Words of the other system, and Qt's own name for the Super key.
const QRegularExpression& otherSystemsWords() {
    static const QRegularExpression words(QStringLiteral("\\bMacs?\\b|\\bmacOS\\b|\\b[Mm]enu bar\\b|\\bSystem Settings\\b|"
                                                         "\\bFinder\\b|\\bMeta\\b|^fn$|\\bfn\\b|[\u2318\u21E7\u2325\u2303]"));
    return words;
}

class WindowTexts : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override {
        shell::testing::qtApp();
        base_ = QApplication::font();
        QFont scaled = base_;
        scaled.setPointSizeF(base_.pointSizeF() * GetParam());
        QApplication::setFont(scaled);
    }
    void TearDown() override { QApplication::setFont(base_); }

    // Shows the window as the app does and checks every text in it.
    void expectReadable(QWidget* window, const std::string& what) {
        if (!window->isVisible()) window->show();
        settle();
        if (window->layout()) window->layout()->activate();
        settle();
        const auto problems = qt::textProblems(window);
        EXPECT_TRUE(problems.empty()) << what << " at " << GetParam() << "x:\n" << qt::describe(problems).toStdString();
        for (const QString& text : qt::shownTexts(window))
            EXPECT_FALSE(otherSystemsWords().match(text).hasMatch()) << what << ": \"" << text.toStdString() << "\"";
    }

    qt::TempHome home;
    platform::Settings settings{QString::fromStdString((home.path() / "q.ini").string())};

private:
    QFont base_;
};

QPushButton* buttonTitled(QWidget* window, const QString& text) {
    settle();
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == text && b->isVisible()) return b;
    return nullptr;
}

} // namespace

TEST_P(WindowTexts, WelcomeCard) {
    for (std::optional<QString> laser : {std::optional<QString>(QStringLiteral("Right Ctrl")), std::optional<QString>()}) {
        onboarding::desktop::WelcomeCard card;
        card.setLaserKey(laser);
        expectReadable(&card, "welcome card");
        // 560 wide; 680 high, or taller where the rows' key names and words take two lines.
        EXPECT_EQ(card.width(), 560);
        EXPECT_GE(card.height(), 680);
    }
}

TEST_P(WindowTexts, OnboardingScreensAndTheUsagePopUp) {
    onboarding::PreviewAuthorizer screen;
    FakeAccessibility ax;
    FakeNetwork network;
    onboarding::LinuxMicrophoneAuthorizer mic;
    onboarding::desktop::PermissionsOnboarding flow{settings, screen, ax, network, mic};
    flow.showIfNeeded([] {});
    QWidget* w = flow.windowWidget();
    ASSERT_TRUE(w);
    expectReadable(w, "onboarding welcome");
    QTest::mouseClick(buttonTitled(w, "Continue"), Qt::LeftButton);
    settle();
    expectReadable(w, "onboarding hub");
    QTest::mouseClick(buttonTitled(w, "Turn on"), Qt::LeftButton);
    QTest::mouseClick(buttonTitled(w, "Continue"), Qt::LeftButton);
    settle();
    expectReadable(w, "onboarding privacy");
    QAbstractButton* manage = nullptr;
    for (auto* b : w->findChildren<QAbstractButton*>())
        if (b->accessibleName() == u"Manage usage statistics") manage = b;
    ASSERT_TRUE(manage);
    QTest::mouseClick(manage, Qt::LeftButton);
    QWidget* popUp = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->windowType() == Qt::Popup) popUp = top;
    ASSERT_TRUE(popUp);
    expectReadable(popUp, "usage pop-up");
    popUp->close();
}

TEST_P(WindowTexts, PermissionsWindow) {
    onboarding::PreviewAuthorizer screen;
    FakeAccessibility ax;
    onboarding::LinuxMicrophoneAuthorizer mic;
    onboarding::desktop::PermissionsWindowController controller(screen, ax, mic);
    controller.show();
    ASSERT_TRUE(controller.window());
    expectReadable(controller.window(), "permissions window");
}

TEST_P(WindowTexts, SettingsPanelTabs) {
    ai::AIConnection connection(home.path() / "ai");
    settings::SettingsHost host;
    host.settings = &settings;
    host.onBack = [] {};
    host.isAIHelperPresent = [] { return true; };
    host.appVersion = QStringLiteral("1.4.2");
    host.makeAIPage = [&connection] { return new ai::AISettingsView(connection, false); };
    host.checkInEnabledStore = settings::CheckInEnabledStore{[] { return true; }, [](bool) {}};
    host.screenRecording.granted = [] { return std::optional<bool>(true); };
    host.microphone.granted = [] { return std::optional<bool>(true); };
    host.microphone.instead = QStringLiteral("Choose and unmute your input in your desktop's sound settings.");
    host.accessibility.granted = [] { return std::optional<bool>(false); };
    host.accessibility.open = [](const std::function<void()>&) {};
    host.localNetwork.instead = QStringLiteral("Let your firewall allow mDNS (UDP 5353) so your iPad can find this computer.");
    // Tabs switch without their slide, so each page is read alone.
    host.reduceMotion = [] { return true; };
    // The panel as the gallery shows it: 380 by 648.
    settings::SettingsView panel(std::move(host));
    panel.resize(380, 648);
    panel.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.pageRowsPending(); }, 30000));
    for (auto tab : {settings::SettingsTab::general, settings::SettingsTab::iPad, settings::SettingsTab::ai, settings::SettingsTab::privacy}) {
        panel.selectTab(tab);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.pageRowsPending(); }, 30000));
        settle();
        expectReadable(&panel, std::string("settings ") + settings::rawValue(tab));
        if (tab != settings::SettingsTab::ai) continue;
        // The AI page's "Other apps": its own words, section heads with an "&" among them.
        auto* other = panel.findChild<QPushButton*>("row-other");
        ASSERT_TRUE(other);
        QTest::mouseClick(other, Qt::LeftButton, {}, other->rect().center());
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (auto* b : panel.findChildren<QPushButton*>())
                if (b->accessibleName() == u"Access & privacy" && b->isVisibleTo(&panel)) return true;
            return false;
        }));
        settle();
        expectReadable(&panel, "settings ai other apps");
    }
}

TEST_P(WindowTexts, RecordingViewerPanels) {
    // A pop-up that deletes itself when it closes.
    viewer::BackdropColorPicker picker;
    QPointer<viewer::BackdropPanel> backdrop =
        new viewer::BackdropPanel(std::nullopt, [](std::optional<recordingcore::VideoBackdrop>, bool) {}, &picker);
    expectReadable(backdrop, "backdrop chooser");
    delete backdrop.data();
    recordingcore::PlaybackState state;
    viewer::TranscriptSidebar sidebar(state);
    sidebar.resize(300, 500);
    expectReadable(&sidebar, "transcript sidebar");
}

TEST_P(WindowTexts, WhatsNewCard) {
    updates::desktop::WhatsNewCard card;
    card.setNotes({{QStringLiteral("2.1.0"), {QStringLiteral("Scrolling captures keep fixed headers out of the seams.")}, {}}});
    expectReadable(&card, "what's new card");
}

INSTANTIATE_TEST_SUITE_P(FontScales, WindowTexts, ::testing::Values(1.0, 1.25),
                         [](const ::testing::TestParamInfo<double>& info) { return info.param == 1.0 ? "Default" : "Larger"; });

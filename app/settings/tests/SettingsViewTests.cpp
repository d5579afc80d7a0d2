// The settings panel's rules on the panel itself (offscreen): tabs and their slide, the laser
// mapping, the silent check at 7200 s, the update row's precedence, reset buttons of the shortcut
// rows, the devices tab at 0, 1 and 5 tablets, the permission rows, the privacy switch, launch at
// login flipping back, and the acknowledgements window.
#include "quillora/ai/AIConnection.h"
#include "quillora/ai/AISettingsView.h"
#include "quillora/settings/AcknowledgementsWindow.h"
#include "quillora/settings/LoginItem.h"
#include "quillora/settings/PrivacyPanelView.h"
#include "quillora/settings/SettingsRowKit.h"
#include "quillora/settings/SettingsView.h"

#include "ipad/services/IPadServices.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/Settings.h"
#include "quillora/platform/ShortcutRecorder.h"
#include "quillora/testing/TempHome.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <regex>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace s = quillora::settings;
namespace platform = quillora::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool showsText(QWidget* root, const QString& text) {
    for (auto* l : root->findChildren<QLabel*>())
        if (l->text() == text && l->isVisibleTo(root)) return true;
    for (auto* b : root->findChildren<QAbstractButton*>())
        if ((b->text() == text || b->accessibleName() == text) && b->isVisibleTo(root)) return true;
    return false;
}

class Panel : public ::testing::Test {
protected:
    quillora::testing::TempHome home;
    platform::Settings settings{QString::fromStdString((home.path() / "quillora.ini").string())};
    std::vector<std::string> calls;

    s::SettingsHost host() {
        s::SettingsHost h;
        h.settings = &settings;
        h.onBack = [this] { calls.push_back("back"); };
        h.isAIHelperPresent = [] { return true; };
        h.appVersion = QStringLiteral("1.4.2");
        return h;
    }
    // Shows the panel and waits until the rows below the first screen are built too.
    std::unique_ptr<s::SettingsView> show(s::SettingsHost h) {
        auto v = std::make_unique<s::SettingsView>(std::move(h));
        v->resize(380, 640);
        v->show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !v->pageRowsPending(); }, 30000)) << "rows still pending";
        return v;
    }
};

} // namespace

// ---------------------------------------------------------------- tabs

TEST_F(Panel, InitialSectionChoosesTheTab) {
    for (auto [section, tab] : {std::pair{s::SettingsSection::top, s::SettingsTab::general},
                                {s::SettingsSection::iPad, s::SettingsTab::iPad},
                                {s::SettingsSection::ai, s::SettingsTab::ai},
                                {s::SettingsSection::privacy, s::SettingsTab::privacy}}) {
        auto h = host();
        h.initialSection = section;
        s::SettingsView v(std::move(h));
        EXPECT_EQ(v.activeTab(), tab);
        EXPECT_TRUE(v.tabButton(tab)->isChecked());
    }
    EXPECT_EQ(s::settingsSectionFromRaw("privacy"), s::SettingsSection::privacy);
    EXPECT_FALSE(s::settingsSectionFromRaw("General"));
}

// A screen reader switches tabs through each tab button's accessible action (a checkable button
// offers "toggle", not "press"): the page follows as it does for a click, and toggling the shown
// tab's button leaves it shown and checked.
TEST_F(Panel, AssistiveToggleOnATabShowsItsPage) {
    auto v = show(host());
    auto toggle = [](QPushButton* button) {
        QAccessibleInterface* ax = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(ax && ax->actionInterface());
        const QStringList actions = ax->actionInterface()->actionNames();
        ASSERT_TRUE(actions.contains(QAccessibleActionInterface::toggleAction())) << actions.join(",").toStdString();
        ax->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    for (auto tab : {s::SettingsTab::iPad, s::SettingsTab::privacy, s::SettingsTab::general, s::SettingsTab::privacy}) {
        toggle(v->tabButton(tab));
        EXPECT_EQ(v->activeTab(), tab);
        EXPECT_TRUE(v->tabButton(tab)->isChecked());
        for (auto other : {s::SettingsTab::general, s::SettingsTab::iPad, s::SettingsTab::ai, s::SettingsTab::privacy}) {
            if (other == tab) continue;
            EXPECT_FALSE(v->tabButton(other)->isChecked()) << s::rawValue(other);
        }
    }
    toggle(v->tabButton(s::SettingsTab::privacy));
    EXPECT_EQ(v->activeTab(), s::SettingsTab::privacy);
    EXPECT_TRUE(v->tabButton(s::SettingsTab::privacy)->isChecked());
}

struct SlideCase {
    s::SettingsTab from, to;
    bool forward;
};
void PrintTo(const SlideCase& c, std::ostream* os) { *os << s::rawValue(c.from) << "_to_" << s::rawValue(c.to); }
class TabSlide : public Panel, public ::testing::WithParamInterface<SlideCase> {};

TEST_P(TabSlide, NewPageComesFromTheSideOfItsTab) {
    auto h = host();
    h.initialSection = GetParam().from == s::SettingsTab::general ? s::SettingsSection::top
                                                                   : static_cast<s::SettingsSection>(static_cast<int>(GetParam().from));
    auto v = show(std::move(h));
    v->tabButton(GetParam().to)->click();
    EXPECT_EQ(v->activeTab(), GetParam().to);
    EXPECT_EQ(v->tabSlideForward(), GetParam().forward);
}

INSTANTIATE_TEST_SUITE_P(Tabs, TabSlide,
                         ::testing::Values(SlideCase{s::SettingsTab::general, s::SettingsTab::privacy, true},
                                           SlideCase{s::SettingsTab::privacy, s::SettingsTab::iPad, false},
                                           SlideCase{s::SettingsTab::iPad, s::SettingsTab::ai, true},
                                           SlideCase{s::SettingsTab::ai, s::SettingsTab::ai, false}),
                         [](const auto& info) {
                             return std::string(s::rawValue(info.param.from)) + "_to_" + s::rawValue(info.param.to);
                         });

TEST_F(Panel, AITabOnlyWithTheHelperAndItsPlaceholderUntilThePageExists) {
    auto h = host();
    h.isAIHelperPresent = [] { return false; };
    s::SettingsView without(std::move(h));
    EXPECT_EQ(without.visibleTabs(), (std::vector{s::SettingsTab::general, s::SettingsTab::iPad, s::SettingsTab::privacy}));

    auto v = show(host());
    EXPECT_EQ(v->visibleTabs().size(), 4u);
    v->selectTab(s::SettingsTab::ai);
    EXPECT_TRUE(v->tabPage()->findChild<QWidget*>("aiPlaceholder"));
    auto withPage = host();
    withPage.makeAIPage = [] {
        auto* w = new QLabel("AI apps");
        w->setObjectName("aiPage");
        return w;
    };
    withPage.initialSection = s::SettingsSection::ai;
    auto v2 = show(std::move(withPage));
    EXPECT_TRUE(v2->tabPage()->findChild<QWidget*>("aiPage"));
}

// The General tab builds what fills the panel before its first paint; the recorders and cards
// below follow once it is on screen, and a permission is read only when its row is built.
TEST_F(Panel, TheFirstPaintBuildsTheVisibleRowsAndTheRestFollowAfterIt) {
    platform::GlobalHotkeys hotkeys(settings);
    for (const char* name : {"fullScreen", "regionCapture", "scrollingCapture", "copyLatest", "annotateLatest", "newWhiteboard"})
        hotkeys.createName(name, std::nullopt);
    int permissionReads = 0;
    auto h = host();
    h.hotkeys = &hotkeys;
    h.screenRecording.granted = [&] {
        ++permissionReads;
        return std::optional<bool>(true);
    };
    h.onQuit = [] {};
    s::SettingsView v(std::move(h));
    EXPECT_FALSE(v.tabPage()) << "nothing is built before the panel knows its height";
    v.resize(380, 640);
    v.show();
    ASSERT_TRUE(v.tabPage());
    EXPECT_TRUE(v.pageRowsPending());
    EXPECT_TRUE(v.control("Launch at login")) << "the top rows are there for the first paint";
    EXPECT_LT(v.tabPage()->findChildren<platform::ShortcutRecorder*>().size(), 6);
    EXPECT_FALSE(v.control("Quit Quillora"));
    EXPECT_EQ(permissionReads, 0);
    EXPECT_FALSE(v.findChild<s::PrivacyPanelView*>()) << "other tabs wait until they are chosen";

    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.pageRowsPending(); }, 30000));
    EXPECT_EQ(v.tabPage()->findChildren<platform::ShortcutRecorder*>().size(), 6);
    EXPECT_TRUE(v.control("Quit Quillora"));
    EXPECT_EQ(permissionReads, 1);
    // The rows keep their order: the last built card is still the last one on the page.
    EXPECT_GT(v.control("Quit Quillora")->mapTo(v.tabPage(), QPoint()).y(),
              v.control("Whiteboard shortcut")->mapTo(v.tabPage(), QPoint()).y());
}

TEST_F(Panel, APanelTallerThanTheTabBuildsEveryRowBeforeItsFirstPaint) {
    auto h = host();
    h.onQuit = [] {};
    s::SettingsView v(std::move(h));
    v.resize(380, 4000);
    v.show();
    EXPECT_FALSE(v.pageRowsPending());
    EXPECT_TRUE(v.control("Quit Quillora"));
}

// The panel lies on the gallery's dark glass: every text of every tab, row titles inside row
// buttons included, draws in a light colour.
TEST_F(Panel, EveryTextOfEveryTabIsLightOnTheDarkGlass) {
    quillora::ipad::ConnectionState state;
    state.setPairedIPads({{"a", "Studio"}});
    platform::GlobalHotkeys hotkeys(settings);
    hotkeys.createName("fullScreen", platform::Shortcut{'1', platform::Shortcut::shift | platform::Shortcut::super});
    auto h = host();
    h.connectionState = &state;
    h.hotkeys = &hotkeys;
    h.checkInEnabledStore = s::CheckInEnabledStore{[] { return true; }, [](bool) {}};
    h.screenRecording.granted = [] { return std::optional<bool>(false); };
    auto v = show(std::move(h));
    for (s::SettingsTab tab : {s::SettingsTab::general, s::SettingsTab::iPad, s::SettingsTab::ai, s::SettingsTab::privacy}) {
        v->selectTab(tab);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !v->pageRowsPending(); }, 30000));
        int texts = 0;
        for (auto* label : v->tabPage()->findChildren<QLabel*>()) {
            if (label->text().isEmpty() || !label->isVisibleTo(v.get())) continue;
            ++texts;
            const QColor colour = label->palette().color(label->foregroundRole());
            EXPECT_GE(colour.lightness(), 128) << s::rawValue(tab) << ": " << label->text().toStdString();
        }
        EXPECT_GT(texts, 0) << s::rawValue(tab);
    }
}

TEST_F(Panel, BackCallsTheHost) {
    auto v = show(host());
    EXPECT_EQ(v->backButton()->accessibleName(), "Gallery");
    EXPECT_TRUE(showsText(v.get(), "Settings"));
    v->backButton()->click();
    EXPECT_EQ(calls, std::vector<std::string>{"back"});
}

// On an AI app's page the header leads back to the list of AI apps; the chosen app stays chosen
// while other tabs are visited.
TEST_F(Panel, BackFromAnAIAppReturnsToTheListAndTheAppIsKeptAcrossTabs) {
    quillora::ai::AIConnection connection(home.path() / "AI", std::nullopt);
    auto h = host();
    h.makeAIPage = [&connection]() -> QWidget* { return new quillora::ai::AISettingsView(connection, false); };
    h.initialSection = s::SettingsSection::ai;
    auto v = show(std::move(h));
    auto page = [&] { return v->tabPage()->findChild<quillora::ai::AISettingsView*>(); };
    ASSERT_TRUE(page());
    auto* row = page()->findChild<QPushButton*>("row-codex");
    ASSERT_TRUE(row);
    row->click();
    EXPECT_EQ(v->selectedAIClient(), quillora::ai::AIClient::codex);
    EXPECT_EQ(v->backButton()->accessibleName(), "AI apps");
    EXPECT_EQ(v->backButton()->text(), QStringLiteral("AI apps"));

    v->selectTab(s::SettingsTab::general);
    EXPECT_EQ(v->backButton()->accessibleName(), "Gallery");
    v->selectTab(s::SettingsTab::ai);
    ASSERT_TRUE(page());
    EXPECT_EQ(page()->selected(), quillora::ai::AIClient::codex) << "the chosen app is kept across tab changes";
    EXPECT_EQ(v->backButton()->accessibleName(), "AI apps");

    v->backButton()->click();
    EXPECT_TRUE(calls.empty()) << "back from an AI app stays in the settings";
    EXPECT_FALSE(page()->selected());
    EXPECT_FALSE(v->selectedAIClient());
    EXPECT_EQ(v->backButton()->accessibleName(), "Gallery");
    QCoreApplication::processEvents();
    EXPECT_TRUE(page()->findChild<QPushButton*>("row-codex")) << "the list of AI apps shows again";
    v->backButton()->click();
    EXPECT_EQ(calls, std::vector<std::string>{"back"});
}

// The AI page's sections are the panel's expandable groups: on an AI app's page, "Access &
// privacy" opens and closes through the group's turn (held midway by pausing it), its accessible
// value follows the click at once, and the page keeps the turning group rather than building
// itself again. With the desktop's reduce motion (the panel's source) each click lands at once.
TEST_F(Panel, TheAIPagesSectionsOpenThroughThePanelsGroups) {
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "motion");
        quillora::ai::AIConnection connection(home.path() / "AI", std::nullopt);
        auto h = host();
        h.makeAIPage = [&connection]() -> QWidget* { return new quillora::ai::AISettingsView(connection, false); };
        h.initialSection = s::SettingsSection::ai;
        h.reduceMotion = [reduce] { return reduce; };
        auto v = show(std::move(h));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get(), 5000));
        auto* page = v->tabPage()->findChild<quillora::ai::AISettingsView*>();
        ASSERT_TRUE(page);
        auto* row = page->findChild<QPushButton*>("row-codex");
        ASSERT_TRUE(row);
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
        QPointer<s::SettingsDisclosure> group;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (auto* g : page->findChildren<s::SettingsDisclosure*>())
                if (g->header()->accessibleName() == u"Access & privacy" && g->isVisibleTo(page)) group = g;
            return group != nullptr;
        }, 10'000));
        EXPECT_FALSE(group->isExpanded());
        EXPECT_EQ(group->accessibilityValue(), "Collapsed");
        EXPECT_EQ(group->chevronAngle(), 0);
        EXPECT_FALSE(group->content()->isVisibleTo(page));
        EXPECT_EQ(group->header()->text(), "Access && privacy") << "no shortcut letter taken from the title";
        const int builds = page->renderCount();
        for (const bool opening : {true, false}) {
            SCOPED_TRACE(opening ? "opening" : "closing");
            QTest::mouseClick(group->header(), Qt::LeftButton, {}, group->header()->rect().center());
            ASSERT_TRUE(group);
            EXPECT_EQ(group->isExpanded(), opening);
            EXPECT_EQ(group->header()->accessibleDescription(), opening ? "Expanded" : "Collapsed");
            if (!reduce) {
                ASSERT_EQ(group->animation()->state(), QAbstractAnimation::Running);
                group->animation()->pause();
                group->animation()->setCurrentTime(75);
                EXPECT_GT(group->chevronAngle(), 0);
                EXPECT_LT(group->chevronAngle(), 90);
                EXPECT_TRUE(group->content()->isVisibleTo(page)) << "the content shows while it moves";
                EXPECT_GT(group->revealedHeight(), 0);
                EXPECT_LT(group->revealedHeight(), group->content()->height());
                // The page's queued rebuild runs and keeps the group that turns.
                QCoreApplication::processEvents();
                ASSERT_TRUE(group) << "the page was built again under the turning group";
                QSignalSpy done(group->animation(), &QAbstractAnimation::finished);
                group->animation()->resume();
                ASSERT_TRUE(done.wait(10'000));
            } else {
                EXPECT_NE(group->animation()->state(), QAbstractAnimation::Running);
            }
            QCoreApplication::processEvents();
            ASSERT_TRUE(group);
            EXPECT_EQ(group->chevronAngle(), opening ? 90 : 0);
            EXPECT_EQ(group->content()->isVisibleTo(page), opening);
            const auto labels = group->content()->findChildren<QLabel*>();
            EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                                    [](QLabel* l) { return l->text().contains("Retrieved content goes to your AI provider"); }));
        }
        EXPECT_EQ(page->renderCount(), builds) << "opening and closing a section alone builds nothing again";
    }
}

// ---------------------------------------------------------------- general sections

struct LaserCase {
    const char* stored;
    s::LaserTrigger trigger;
    const char* explanationStart;
};
void PrintTo(const LaserCase& c, std::ostream* os) { *os << (c.stored ? (*c.stored ? c.stored : "empty") : "missing"); }
class LaserMapping : public Panel, public ::testing::WithParamInterface<LaserCase> {};

TEST_P(LaserMapping, StoredValueChoosesTheTriggerAndItsText) {
    if (GetParam().stored) settings.setValue("laserTrigger", QString::fromLatin1(GetParam().stored));
    EXPECT_EQ(s::laserTriggerFromRaw(settings.stringValue("laserTrigger")), GetParam().trigger);
    auto v = show(host());
    auto* picker = v->tabPage()->findChild<QComboBox*>();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->currentIndex(), static_cast<int>(GetParam().trigger));
    auto* text = v->tabPage()->findChild<QLabel*>("laserExplanation");
    EXPECT_TRUE(text->text().startsWith(QString::fromUtf8(GetParam().explanationStart))) << text->text().toStdString();
    // Nothing is written back until the user picks.
    EXPECT_EQ(settings.contains("laserTrigger"), GetParam().stored != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Values, LaserMapping,
                         ::testing::Values(LaserCase{nullptr, s::LaserTrigger::fn, "Hold Right Ctrl"},
                                           LaserCase{"fn", s::LaserTrigger::fn, "Hold Right Ctrl"},
                                           LaserCase{"", s::LaserTrigger::fn, "Hold Right Ctrl"},
                                           LaserCase{"rightOption", s::LaserTrigger::fn, "Hold Right Ctrl"},
                                           LaserCase{"leftControl", s::LaserTrigger::leftControl, "Hold Left Ctrl"},
                                           LaserCase{"off", s::LaserTrigger::off, "Pick a trigger key"}),
                         [](const auto& info) {
                             return info.param.stored ? (*info.param.stored ? std::string(info.param.stored) : "empty") : "missing";
                         });

TEST_F(Panel, ChoosingOffStoresItAndExplainsIt) {
    auto v = show(host());
    auto* picker = v->tabPage()->findChild<QComboBox*>();
    picker->setCurrentIndex(2);
    emit picker->activated(2);
    EXPECT_EQ(settings.stringValue("laserTrigger"), "off");
    EXPECT_EQ(v->tabPage()->findChild<QLabel*>("laserExplanation")->text(),
              "Pick a trigger key to point with a fading red laser while presenting or recording.");
}

// The wheel over the trigger list on the way down the page leaves the choice alone and passes the
// turn on (Qt hands a wheel event the list leaves unaccepted to the scroll area around the page;
// the panel's end-to-end test scrolls it through the X server); once the user has chosen the list
// (clicked or tabbed to it), the wheel changes it.
TEST_F(Panel, TheWheelPassesOverTheTriggerListUntilTheListIsChosen) {
    auto v = show(host());
    auto* picker = v->tabPage()->findChild<QComboBox*>();
    ASSERT_TRUE(picker);
    const int chosen = picker->currentIndex();
    auto wheel = [&](int notches) {
        const QPoint inside(picker->width() / 2, picker->height() / 2);
        QWheelEvent event(QPointF(inside), QPointF(picker->mapToGlobal(inside)), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(picker, &event);
        QCoreApplication::processEvents();
        return event.isAccepted();
    };
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_FALSE(wheel(1)) << "turn " << turn << ": the list kept the wheel from the page";
        EXPECT_EQ(picker->currentIndex(), chosen) << "turn " << turn;
        EXPECT_FALSE(settings.contains("laserTrigger")) << "turn " << turn;
    }
    picker->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->hasFocus(); }, 5000));
    EXPECT_TRUE(wheel(1));
    EXPECT_NE(picker->currentIndex(), chosen);
    EXPECT_TRUE(settings.contains("laserTrigger"));
}

TEST_F(Panel, SwitchRowsWriteTheirKeys) {
    auto v = show(host());
    for (auto [title, key, initial] : {std::tuple{"Show shortcut hints", "showShortcutHints", true},
                                       std::tuple{"Record at 60 fps", "recordAt60fps", false}}) {
        auto* row = qobject_cast<s::SettingsSwitchRow*>(v->control(title));
        ASSERT_TRUE(row) << title;
        EXPECT_EQ(row->isOn(), initial);
        row->click();
        EXPECT_EQ(settings.boolValue(key, initial), !initial) << key;
    }
}

// ---------------------------------------------------------------- updates

struct SilentCase {
    const char* name;
    std::optional<std::chrono::seconds> age;
    bool withQuery;
    bool runs;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
class SilentCheck : public Panel, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentCheck, RunsWhenTheLastCheckIsOlderThanTwoHours) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    auto h = host();
    int checks = 0;
    h.onSilentUpdateCheck = [&] { ++checks; };
    h.now = [now] { return now; };
    if (GetParam().withQuery) {
        const auto age = GetParam().age;
        h.lastUpdateCheckDate = [now, age]() -> std::optional<std::chrono::system_clock::time_point> {
            if (!age) return std::nullopt;
            return now - *age;
        };
    }
    auto v = show(std::move(h));
    v->hide();
    v->show(); // once per showing of the panel
    EXPECT_EQ(checks, GetParam().runs ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ages, SilentCheck,
                         ::testing::Values(SilentCase{"no_query", std::nullopt, false, true},
                                           SilentCase{"no_date", std::nullopt, true, true},
                                           SilentCase{"exactly_7200s", 7200s, true, false},
                                           SilentCase{"two_hours_and_a_second", 7201s, true, true},
                                           SilentCase{"one_hour", 3600s, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateRow, ReadyWinsOverPendingAndNoStateOffersCheckNow) {
    using K = s::UpdateRowKind;
    EXPECT_EQ(s::chooseUpdateRow(std::nullopt), K::checkForUpdates);
    EXPECT_EQ(s::chooseUpdateRow(s::UpdateRows{}), K::checkForUpdates);
    EXPECT_EQ(s::chooseUpdateRow(s::UpdateRows{std::nullopt, "2.0"}), K::pending);
    EXPECT_EQ(s::chooseUpdateRow(s::UpdateRows{"2.1", std::nullopt}), K::ready);
    EXPECT_EQ(s::chooseUpdateRow(s::UpdateRows{"2.1", "2.0"}), K::ready);
}

TEST_F(Panel, UpdateRowFollowsTheStateAndTheAutomaticInstallSwitch) {
    s::UpdateRows rows;
    std::function<void()> notify;
    std::vector<bool> stored;
    auto h = host();
    h.updateState = [&] { return rows; };
    h.observeUpdateState = [&](std::function<void()> changed) {
        notify = std::move(changed);
        return std::function<void()>([&] { notify = nullptr; });
    };
    h.installsUpdatesAutomatically = [] { return false; };
    h.setInstallsUpdatesAutomatically = [&](bool on) { stored.push_back(on); };
    h.onCheckForUpdates = [this] { calls.push_back("check"); };
    h.onInstallReadyUpdate = [this] { calls.push_back("install"); };
    auto v = show(std::move(h));
    EXPECT_TRUE(showsText(v.get(), "Quillora 1.4.2"));
    EXPECT_FALSE(showsText(v.get(), "What’s new")) << "no link without the callback";
    static_cast<QAbstractButton*>(v->control("Check now"))->click();

    rows.pendingVersion = "2.0";
    notify();
    QCoreApplication::processEvents();
    EXPECT_TRUE(showsText(v.get(), "Update to 2.0"));
    static_cast<QAbstractButton*>(v->control("Install update"))->click();

    rows.readyVersion = "2.1";
    notify();
    QCoreApplication::processEvents();
    EXPECT_TRUE(showsText(v.get(), "2.1 is ready"));
    EXPECT_TRUE(showsText(v.get(), "Installs when you quit Quillora."));
    static_cast<QAbstractButton*>(v->control("Restart now"))->click();
    auto* autoInstall = qobject_cast<s::AutoInstallRow*>(v->control("Install updates automatically"));
    ASSERT_TRUE(autoInstall);
    autoInstall->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(v->autoInstall());
    EXPECT_TRUE(showsText(v.get(), "Installs by itself next time you step away."));
    EXPECT_EQ(autoInstall->subtitleLabel()->text(), "When you step away, never in the middle of anything.");
    EXPECT_EQ(stored, std::vector<bool>{true});
    EXPECT_EQ(calls, (std::vector<std::string>{"check", "check", "install"}));
    v.reset();
    EXPECT_FALSE(notify) << "the panel stops observing when it goes";
}

TEST_F(Panel, AboutRowsAreDisabledWithoutTheirCallbacksButQuitAlwaysWorks) {
    auto h = host();
    h.onQuit = [this] { calls.push_back("quit"); };
    auto v = show(std::move(h));
    EXPECT_FALSE(v->control("Show welcome screen")->isEnabled());
    EXPECT_FALSE(v->control("Acknowledgements")->isEnabled());
    static_cast<QAbstractButton*>(v->control("Quit Quillora"))->click();
    EXPECT_EQ(calls, std::vector<std::string>{"quit"});
}

// ---------------------------------------------------------------- shortcuts

TEST_F(Panel, ResetButtonShowsOnlyForShortcutsThatDifferFromTheirDefault) {
    platform::GlobalHotkeys hotkeys(settings);
    hotkeys.createName("fullScreen", platform::Shortcut{'1', platform::Shortcut::shift | platform::Shortcut::super});
    hotkeys.createName("regionCapture", platform::Shortcut{'2', platform::Shortcut::shift | platform::Shortcut::super});
    hotkeys.createName("annotateLatest", std::nullopt);
    auto h = host();
    h.hotkeys = &hotkeys;
    auto v = show(std::move(h));
    auto resetShown = [&](const char* title) { return v->control(QStringLiteral("Reset ") + title) != nullptr; };
    for (auto* title : {"Full screen", "Area", "Open latest", "Whiteboard"}) EXPECT_FALSE(resetShown(title)) << title;

    auto recorders = v->tabPage()->findChildren<platform::ShortcutRecorder*>();
    ASSERT_EQ(recorders.size(), 6);
    auto* full = recorders[0];
    EXPECT_EQ(full->text(), "Shift+Super+1");
    full->startRecording();
    EXPECT_TRUE(hotkeys.grabsSuspended());
    EXPECT_EQ(full->handleKey('9', 0), platform::ShortcutRecorder::Outcome::refusedBareKey);
    EXPECT_EQ(full->handleKey('9', platform::Shortcut::shift), platform::ShortcutRecorder::Outcome::refusedBareKey);
    EXPECT_TRUE(full->isRecording());
    EXPECT_EQ(full->handleKey('9', platform::Shortcut::shift | platform::Shortcut::super),
              platform::ShortcutRecorder::Outcome::recorded);
    EXPECT_FALSE(hotkeys.grabsSuspended());
    EXPECT_EQ(full->text(), "Shift+Super+9");
    EXPECT_TRUE(resetShown("Full screen"));
    EXPECT_EQ(v->shortcutRefreshTick(), 1);

    // Clearing a name with a default shows its reset; a recorded shortcut on a name without one too.
    recorders[1]->startRecording();
    EXPECT_EQ(recorders[1]->handleKey(0xff08, 0), platform::ShortcutRecorder::Outcome::cleared);
    EXPECT_FALSE(hotkeys.shortcut("regionCapture"));
    EXPECT_TRUE(resetShown("Area"));
    recorders[4]->startRecording();
    EXPECT_EQ(recorders[4]->handleKey(0xff1b, 0), platform::ShortcutRecorder::Outcome::cancelled);
    EXPECT_FALSE(resetShown("Open latest"));
    recorders[4]->startRecording();
    recorders[4]->handleKey('e', platform::Shortcut::control | platform::Shortcut::alt);
    EXPECT_TRUE(resetShown("Open latest"));

    for (auto* title : {"Full screen", "Area", "Open latest"})
        static_cast<QAbstractButton*>(v->control(QStringLiteral("Reset ") + title))->click();
    EXPECT_EQ(hotkeys.shortcut("fullScreen"), (platform::Shortcut{'1', platform::Shortcut::shift | platform::Shortcut::super}));
    EXPECT_EQ(hotkeys.shortcut("regionCapture"), (platform::Shortcut{'2', platform::Shortcut::shift | platform::Shortcut::super}));
    EXPECT_FALSE(hotkeys.shortcut("annotateLatest"));
    for (auto* title : {"Full screen", "Area", "Open latest"}) EXPECT_FALSE(resetShown(title)) << title;
    EXPECT_EQ(recorders[0]->text(), "Shift+Super+1");
}

// Each recorder takes a 110 by 44 frame; under the card a note says how to free the desktop's own
// screenshot keys, with a link to the desktop's keyboard settings (inactive where there is none to
// open, or while external integrations are not allowed).
TEST_F(Panel, ShortcutRecordersAndTheNoteOnTheDesktopsOwnKeys) {
    platform::GlobalHotkeys hotkeys(settings);
    hotkeys.createName("fullScreen", platform::Shortcut{'1', platform::Shortcut::shift | platform::Shortcut::super});
    struct Case {
        bool opener;
        bool integrations;
        bool enabled;
    };
    for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        SCOPED_TRACE(std::string(c.opener ? "with" : "without") + " a settings application, integrations " +
                     (c.integrations ? "on" : "off"));
        int opened = 0;
        auto h = host();
        h.hotkeys = &hotkeys;
        h.externalIntegrationsAllowed = c.integrations;
        if (c.opener) h.openKeyboardSettings = [&] { ++opened; };
        auto v = show(std::move(h));
        const auto recorders = v->tabPage()->findChildren<platform::ShortcutRecorder*>();
        ASSERT_EQ(recorders.size(), 6);
        for (auto* recorder : recorders) EXPECT_EQ(recorder->size(), QSize(110, 44));
        auto* note = v->tabPage()->findChild<QWidget*>("systemShortcutsNote");
        ASSERT_TRUE(note);
        EXPECT_TRUE(showsText(note, "To use Print or Shift+Print, disable them in"));
        auto* link = note->findChild<QAbstractButton*>("keyboardSettingsLink");
        ASSERT_TRUE(link);
        EXPECT_EQ(link->text(), "Keyboard Settings");
        EXPECT_EQ(link->isEnabled(), c.enabled);
        link->click();
        EXPECT_EQ(opened, c.enabled ? 1 : 0);
    }
}

// A full-screen capture by shortcut hides the open panel while it grabs the screen and saves into
// the library, which rebuilds the General page while the panel is hidden. Shown again, the panel
// logs where its controls are (a desktop test clicks there), laid out where they were before.
TEST_F(Panel, ShownAgainAfterARebuildWhileHiddenThePanelLogsWhereItsRowsAre) {
    std::vector<std::string> lines;
    platform::Logger::setSink([&](platform::LogLevel, const std::string&, const std::string&, const std::string& line) {
        if (line.rfind("settings_controls", 0) == 0) lines.push_back(line);
    });
    struct SinkReset {
        ~SinkReset() { platform::Logger::setSink(nullptr); }
    } sinkReset;
    platform::GlobalHotkeys hotkeys(settings);
    hotkeys.createName("fullScreen", platform::Shortcut{'1', platform::Shortcut::shift | platform::Shortcut::super});
    hotkeys.createName("regionCapture", platform::Shortcut{'2', platform::Shortcut::shift | platform::Shortcut::super});
    const fs::path images = home.path() / "images";
    fs::create_directories(images);
    quillora::library::ImageStore store({.imagesDir = QString::fromStdString(images.string()), .settings = &settings});
    store.reload();
    auto h = host();
    h.hotkeys = &hotkeys;
    h.imageStore = &store;
    auto v = show(std::move(h));
    auto* scroll = v->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    // Where a control is drawn, and where the newest line logged it ("name x= y=" in the window).
    auto drawn = [&](const char* name) -> std::optional<QPoint> {
        QWidget* w = v->control(QString::fromLatin1(name));
        if (!w) return std::nullopt;
        return w->mapTo(v.get(), w->rect().center());
    };
    auto logged = [&](std::string name) -> std::optional<QPoint> {
        std::replace(name.begin(), name.end(), ' ', '_');
        std::smatch m;
        if (lines.empty() || !std::regex_search(lines.back(), m, std::regex("\\[" + name + " x=(\\d+) y=(\\d+)")))
            return std::nullopt;
        return QPoint(std::stoi(m[1]), std::stoi(m[2]));
    };
    // Whether the newest line has each of these controls where it is drawn.
    auto loggedAsDrawn = [&](std::initializer_list<const char*> names) {
        return std::all_of(names.begin(), names.end(), [&](const char* n) { return logged(n) && logged(n) == drawn(n); });
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return loggedAsDrawn({"Launch at login", "Show shortcut hints", "Record at 60 fps"}); }, 5000))
        << (lines.empty() ? "nothing logged" : lines.back());
    // The recorders brought up the panel, where a capture's shortcut is set.
    QWidget* first = v->control(QStringLiteral("Full screen shortcut"));
    ASSERT_TRUE(first);
    scroll->verticalScrollBar()->setValue(first->mapTo(scroll->widget(), QPoint()).y() - 200);
    const auto rows = {"Full screen shortcut", "Area shortcut", "Scrolling shortcut"};
    ASSERT_TRUE(QTest::qWaitFor([&] { return loggedAsDrawn(rows); }, 5000)) << (lines.empty() ? "nothing logged" : lines.back());
    std::vector<QPoint> before;
    for (const char* r : rows) before.push_back(*drawn(r));
    ASSERT_LT(before[0].y(), before[1].y());

    v->hide();
    platform::writeFileAtomically(images / "Quillora 2026-01-01 at 10.00.00.png", std::string_view("png"));
    store.reload();
    const auto loggedBefore = lines.size();
    v->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines.size() > loggedBefore; }, 5000)) << "nothing logged once shown again";
    // Logged after the return: the rows where they are drawn, and where they were before it.
    EXPECT_TRUE(loggedAsDrawn(rows)) << lines[loggedBefore];
    std::size_t i = 0;
    for (const char* r : rows) EXPECT_EQ(drawn(r), before[i++]) << r;
}

TEST_F(Panel, WithoutExternalIntegrationsTheEditorsAreDisabledButShown) {
    platform::GlobalHotkeys hotkeys(settings);
    hotkeys.createName("fullScreen", platform::Shortcut{'1', platform::Shortcut::shift | platform::Shortcut::super});
    auto h = host();
    h.hotkeys = &hotkeys;
    h.externalIntegrationsAllowed = false;
    auto v = show(std::move(h));
    auto recorders = v->tabPage()->findChildren<platform::ShortcutRecorder*>();
    ASSERT_FALSE(recorders.isEmpty());
    EXPECT_FALSE(recorders[0]->isEnabled());
    EXPECT_EQ(recorders[0]->text(), "Shift+Super+1");
    EXPECT_FALSE(v->control("Launch at login")->isEnabled());
    EXPECT_TRUE(v->control("Show shortcut hints")->isEnabled());
    EXPECT_TRUE(showsText(v->tabPage(), "Tessary uses separate storage and preferences. Capture, pairing, updates and AI "
                                        "connections stay off."));
}

// ---------------------------------------------------------------- permissions

TEST_F(Panel, PermissionRowsAreReadAfreshWhenTheAppComesBack) {
    bool trusted = false;
    int opened = 0;
    auto h = host();
    h.screenRecording.granted = [] { return std::optional<bool>(true); };
    h.microphone.granted = [] { return std::optional<bool>(false); };
    h.accessibility.granted = [&] { return std::optional<bool>(trusted); };
    h.localNetwork.open = [&](const std::function<void()>&) { ++opened; };
    auto v = show(std::move(h));
    auto badges = [&] {
        std::vector<std::string> out;
        for (const char* title : {"Screen Recording", "Microphone", "Accessibility", "Local Network"}) {
            QWidget* row = v->control(title);
            if (!row) return std::vector<std::string>{"missing"};
            out.push_back(row->findChild<QWidget*>("granted")      ? "granted"
                          : row->findChild<QWidget*>("notGranted") ? "not granted"
                                                                   : "none");
        }
        return out;
    };
    EXPECT_EQ(badges(), (std::vector<std::string>{"granted", "not granted", "not granted", "none"}));
    trusted = true;
    const int tick = v->permissionRefreshTick();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    QCoreApplication::processEvents();
    EXPECT_EQ(v->permissionRefreshTick(), tick + 1);
    EXPECT_EQ(badges(), (std::vector<std::string>{"granted", "not granted", "granted", "none"}));
    static_cast<QAbstractButton*>(v->control("Local Network"))->click();
    EXPECT_EQ(opened, 1);
}

TEST_F(Panel, PermissionRowsActWhereTheDesktopCanAndOtherwiseSayWhatToDo) {
    bool trusted = false;
    int turnedOn = 0;
    auto h = host();
    h.accessibility.granted = [&] { return std::optional<bool>(trusted); };
    // Turning on answers later, as the bus does: the row learns of it through `changed`.
    std::function<void()> tellChanged;
    h.accessibility.open = [&](std::function<void()> changed) {
        ++turnedOn;
        tellChanged = std::move(changed);
    };
    h.accessibility.openTitle = QStringLiteral("Turn on accessibility");
    h.accessibility.opensOnlyToGrant = true;
    h.microphone.granted = [] { return std::optional<bool>(true); };
    h.microphone.instead = QStringLiteral("Choose your input in the sound settings.");
    auto v = show(std::move(h));

    QWidget* microphone = v->control("Microphone");
    ASSERT_TRUE(microphone);
    EXPECT_FALSE(qobject_cast<QAbstractButton*>(microphone)) << "a row that opens nothing is no button";
    EXPECT_FALSE(microphone->findChild<QWidget*>("chevron.right"));
    EXPECT_TRUE(showsText(microphone, "Choose your input in the sound settings."));
    EXPECT_TRUE(microphone->findChild<QWidget*>("granted"));

    QWidget* accessibility = v->control("Accessibility");
    ASSERT_TRUE(qobject_cast<QAbstractButton*>(accessibility));
    EXPECT_TRUE(accessibility->findChild<QWidget*>("chevron.right"));
    EXPECT_EQ(accessibility->toolTip(), QStringLiteral("Turn on accessibility"));
    EXPECT_TRUE(accessibility->findChild<QWidget*>("notGranted"));
    QTest::mouseClick(accessibility, Qt::LeftButton, {}, accessibility->rect().center());
    EXPECT_EQ(turnedOn, 1);
    ASSERT_TRUE(tellChanged);
    QCoreApplication::processEvents();
    EXPECT_TRUE(v->control("Accessibility")->findChild<QWidget*>("notGranted")) << "not on until the answer comes";
    trusted = true;
    tellChanged();
    // The answer re-reads the states: the badge turns without leaving the panel, and the row, with
    // nothing left to turn on, shows itself disabled; a click on it does nothing more.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        QWidget* row = v->control("Accessibility");
        return row && row->findChild<QWidget*>("granted");
    }));
    accessibility = v->control("Accessibility");
    ASSERT_TRUE(accessibility);
    EXPECT_FALSE(accessibility->isEnabled()) << "accessibility is on: the row has nothing left to do";
    QTest::mouseClick(accessibility, Qt::LeftButton, {}, accessibility->rect().center());
    EXPECT_EQ(turnedOn, 1);
}

// The AI page is built from stock widgets that draw with their palette roles: on the panel's dark
// glass each role's text must read (4.5:1 or more), whatever the desktop's palette says.
TEST_F(Panel, TheAIPagesStockWidgetsReadOnTheDarkPanel) {
    QPointer<QLabel> label;
    QPointer<QPushButton> button, section;
    auto h = host();
    h.initialSection = s::SettingsSection::ai;
    h.makeAIPage = [&]() -> QWidget* {
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        label = new QLabel(QStringLiteral("Other apps"), page);
        button = new QPushButton(QStringLiteral("Prepare manual setup"), page);
        section = new QPushButton(QStringLiteral("Manual setup"), page);
        section->setFlat(true);
        column->addWidget(label);
        column->addWidget(button);
        column->addWidget(section);
        return page;
    };
    auto v = show(std::move(h));
    ASSERT_TRUE(label && button && section);
    auto luminance = [](QColor c) {
        auto channel = [](double x) { return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    auto contrast = [&](QColor text, QColor back) {
        const double a = luminance(text), b = luminance(back);
        return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    };
    const QColor glass(28, 28, 32);
    EXPECT_GE(contrast(label->palette().color(label->foregroundRole()), glass), 4.5);
    EXPECT_GE(contrast(section->palette().color(QPalette::ButtonText), glass), 4.5) << "a flat button lies on the glass";
    EXPECT_GE(contrast(button->palette().color(QPalette::ButtonText), button->palette().color(QPalette::Button)), 4.5);
}

// ---------------------------------------------------------------- devices

struct DevicesCase {
    int count;
    const char* header;
    bool pairRow;
    const char* note;
    bool flow;
};
void PrintTo(const DevicesCase& c, std::ostream* os) { *os << c.count << " tablets"; }
class Devices : public Panel, public ::testing::WithParamInterface<DevicesCase> {};

TEST_P(Devices, ListLimitAndNotes) {
    quillora::ipad::ConnectionState state;
    std::vector<quillora::ipad::ConnectionState::PairedIPad> list;
    for (int i = 0; i < GetParam().count; ++i) list.push_back({QString::number(i), QStringLiteral("Tab %1").arg(i)});
    state.setPairedIPads(list);
    std::vector<std::string> forgotten;
    auto h = host();
    h.connectionState = &state;
    h.initialSection = s::SettingsSection::iPad;
    h.onForgetIPad = [&](const QString& id) { forgotten.push_back(id.toStdString()); };
    auto v = show(std::move(h));
    QWidget* page = v->tabPage();
    EXPECT_TRUE(showsText(page, GetParam().header));
    EXPECT_EQ(page->findChildren<QWidget*>("device").size(), GetParam().count);
    EXPECT_EQ(v->control("Pair iPad") != nullptr, GetParam().pairRow);
    if (*GetParam().note) {
        EXPECT_TRUE(showsText(page, GetParam().note));
    }
    EXPECT_FALSE(showsText(page, "Maximum devices reached. Forget one to pair another.") && GetParam().count < 5);
    EXPECT_EQ(showsText(page, "FLOW"), GetParam().flow);
    if (GetParam().count > 0) {
        static_cast<QAbstractButton*>(page->findChildren<QWidget*>("device")[0]->findChild<QAbstractButton*>())->click();
        EXPECT_EQ(forgotten, std::vector<std::string>{"0"});
        EXPECT_EQ(page->findChildren<QWidget*>("device").size(), GetParam().count) << "the host confirms first";
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, Devices,
                         ::testing::Values(DevicesCase{0, "GET STARTED", true, "Requires Quillora on your iPad, on the same Wi-Fi.", false},
                                           DevicesCase{1, "DEVICES", true, "", true},
                                           DevicesCase{5, "DEVICES", false, "Maximum devices reached. Forget one to pair another.", true}),
                         [](const auto& info) { return std::to_string(info.param.count) + "_tablets"; });

TEST_F(Panel, ConnectedStatusGoesByNameAndFollowsTheState) {
    quillora::ipad::ConnectionState state;
    state.setPairedIPads({{"a", "Studio"}, {"b", "Studio"}, {"c", "Home"}});
    auto h = host();
    h.connectionState = &state;
    h.initialSection = s::SettingsSection::iPad;
    auto v = show(std::move(h));
    auto statuses = [&] {
        std::vector<std::string> out;
        for (auto* row : v->tabPage()->findChildren<QWidget*>("device"))
            out.push_back(row->findChild<QLabel*>("status")->text().toStdString());
        return out;
    };
    state.setIPadConnected(true);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Not connected", "Not connected", "Not connected"}));
    state.setConnectedIPadName(QStringLiteral("Studio"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connected", "Connected", "Not connected"}));
}

TEST_F(Panel, PairIPadOpensTheQRScreenWithANewTokenAndBackForgetsIt) {
    quillora::ipad::ConnectionState state;
    std::optional<QString> nextToken = QStringLiteral("t1");
    std::function<void()> qrBack;
    QString shownToken;
    auto h = host();
    h.connectionState = &state;
    h.initialSection = s::SettingsSection::iPad;
    h.generatePairingToken = [&] { return nextToken; };
    h.makeQRScreen = [&](const QString& token, std::function<void()> back) -> QWidget* {
        shownToken = token;
        qrBack = std::move(back);
        return new QLabel("QR");
    };
    auto v = show(std::move(h));
    static_cast<QAbstractButton*>(v->control("Pair iPad"))->click();
    EXPECT_EQ(v->detailScreen(), s::SettingsView::DetailScreen::qr);
    EXPECT_EQ(shownToken, "t1");
    EXPECT_EQ(v->initialQRPairingToken(), "t1");
    qrBack();
    EXPECT_EQ(v->detailScreen(), s::SettingsView::DetailScreen::settings);
    EXPECT_FALSE(v->initialQRPairingToken());
    // A refused token (five trusted) changes nothing.
    nextToken.reset();
    static_cast<QAbstractButton*>(v->control("Pair iPad"))->click();
    EXPECT_EQ(v->detailScreen(), s::SettingsView::DetailScreen::settings);
}

// ---------------------------------------------------------------- privacy

TEST_F(Panel, PrivacySwitchWritesTheOptInBeforeTellingTheHost) {
    bool stored = true;
    std::vector<std::string> order;
    auto h = host();
    h.initialSection = s::SettingsSection::privacy;
    h.checkInEnabledStore = s::CheckInEnabledStore{[&] { return stored; }, [&](bool on) {
                                                       stored = on;
                                                       order.push_back(on ? "set on" : "set off");
                                                   }};
    h.onCheckInChanged = [&] { order.push_back(stored ? "changed (on)" : "changed (off)"); };
    auto v = show(std::move(h));
    auto* panel = v->tabPage()->findChild<s::PrivacyPanelView*>();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(order.empty()) << "showing writes nothing";
    EXPECT_EQ(panel->promiseHairlines(), 2);
    EXPECT_TRUE(panel->statisticsSwitch()->isOn());
    EXPECT_FALSE(panel->policyLink()) << "no policy action, no link";
    panel->statisticsSwitch()->click();
    EXPECT_EQ(order, (std::vector<std::string>{"set off", "changed (off)"}));
    EXPECT_FALSE(panel->details()->isExpanded());
    panel->details()->header()->click();
    EXPECT_EQ(panel->details()->accessibilityValue(), "Expanded");
    EXPECT_TRUE(showsText(panel, "1.4.2"));
}

// The policy link is its text and the drawn arrow, both in the accent colour, with no arrow
// character in the text; the version's digits each take one cell, so versions of equal length
// line up whatever their digits; the statistics spring passes its end a little and ends on it.
TEST_F(Panel, PrivacyLinkDrawsItsArrowAndTheVersionKeepsEqualDigitCells) {
    int opened = 0;
    auto make = [&](const QString& version) {
        auto panel = std::make_unique<s::PrivacyPanelView>(
            s::CheckInEnabledStore{[] { return false; }, [](bool) {}}, [] {}, version, [&] { ++opened; },
            s::PrivacyPanelView::standardPromises());
        panel->resize(520, 640);
        panel->details()->showExpanded(true);
        return panel;
    };
    auto narrow = make(QStringLiteral("1.11.1"));
    auto wide = make(QStringLiteral("8.88.8"));
    auto* narrowValue = narrow->findChild<QLabel*>(QStringLiteral("App version"));
    auto* wideValue = wide->findChild<QLabel*>(QStringLiteral("App version"));
    ASSERT_TRUE(narrowValue && wideValue);
    EXPECT_EQ(narrowValue->text(), "1.11.1");
    EXPECT_EQ(narrowValue->sizeHint().width(), wideValue->sizeHint().width());
    QFontMetricsF m(narrowValue->font());
    // Whatever the font's own digits (many fonts here already draw them equal): four digit cells as
    // wide as its widest digit, plus the two points.
    double widest = 0;
    for (char d = '0'; d <= '9'; ++d) widest = std::max(widest, m.horizontalAdvance(QChar(d)));
    EXPECT_NEAR(narrowValue->sizeHint().width(),
                4 * std::ceil(widest) + 2 * m.horizontalAdvance(QChar('.')) + narrowValue->contentsMargins().left() +
                    narrowValue->contentsMargins().right(),
                1.0);

    auto* link = narrow->policyLink();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->accessibleName(), "View privacy policy");
    for (auto* l : narrow->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(QChar(0x2197))) << l->text().toStdString();
    EXPECT_TRUE(link->text().isEmpty());
    auto* arrow = link->findChild<QWidget*>(QStringLiteral("arrow.up.right"));
    ASSERT_TRUE(arrow);
    narrow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(narrow.get(), 5000));
    QImage arrowPicture(arrow->size(), QImage::Format_ARGB32);
    arrowPicture.fill(Qt::transparent);
    arrow->render(&arrowPicture, {}, {}, QWidget::DrawChildren);
    int accentPixels = 0;
    for (int y = 0; y < arrowPicture.height(); ++y)
        for (int x = 0; x < arrowPicture.width(); ++x) {
            const QColor c = arrowPicture.pixelColor(x, y);
            if (c.alpha() > 200 && std::abs(c.red() - s::style::accent().red()) < 8 &&
                std::abs(c.blue() - s::style::accent().blue()) < 8)
                ++accentPixels;
        }
    EXPECT_GT(accentPixels, 3) << "the arrow is drawn in the accent colour";
    EXPECT_GT(arrow->geometry().left(), link->findChild<QLabel*>()->geometry().right()) << "the arrow follows the text";
    QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
    EXPECT_EQ(opened, 1);

    const QEasingCurve spring = narrow->details()->animation()->easingCurve();
    EXPECT_EQ(narrow->details()->motionDuration(), 320);
    double peak = 0;
    for (int i = 0; i <= 100; ++i) peak = std::max(peak, spring.valueForProgress(i / 100.0));
    EXPECT_GT(peak, 1.0) << "an underdamped spring passes its end";
    EXPECT_LT(peak, 1.05);
    EXPECT_DOUBLE_EQ(spring.valueForProgress(1.0), 1.0);
}

// The statistics details open and close through the group's animation: a click toggles the flag
// at once, the chevron turns and the content unrolls over the animation (caught midway by pausing
// it), and at rest the content is shown plainly or hidden. With reduce motion each click lands on
// the end state at once.
TEST_F(Panel, PrivacyDetailsOpenAndCloseThroughTheGroupsAnimation) {
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "motion");
        auto h = host();
        h.initialSection = s::SettingsSection::privacy;
        bool stored = false;
        h.checkInEnabledStore = s::CheckInEnabledStore{[&] { return stored; }, [&](bool on) { stored = on; }};
        h.reduceMotion = [reduce] { return reduce; };
        auto v = show(std::move(h));
        auto* panel = v->tabPage()->findChild<s::PrivacyPanelView*>();
        ASSERT_TRUE(panel);
        auto* group = panel->details();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(v.get(), 5000));
        EXPECT_EQ(group->chevronAngle(), 0);
        EXPECT_EQ(group->revealedHeight(), 0);
        EXPECT_FALSE(group->content()->isVisibleTo(panel));

        for (const bool opening : {true, false}) {
            SCOPED_TRACE(opening ? "opening" : "closing");
            QTest::mouseClick(group->header(), Qt::LeftButton, {}, group->header()->rect().center());
            EXPECT_EQ(group->isExpanded(), opening) << "the flag follows the click at once";
            EXPECT_EQ(group->accessibilityValue(), opening ? "Expanded" : "Collapsed");
            if (!reduce) {
                // The animation was started by the click and has not had a frame yet: hold it midway.
                ASSERT_EQ(group->animation()->state(), QAbstractAnimation::Running);
                EXPECT_EQ(group->animation()->duration(), 320) << "the statistics card turns on its spring";
                group->animation()->pause();
                group->animation()->setCurrentTime(160);
                const double midway = group->openness();
                // A damped spring: well past the halfway point at half the time.
                EXPECT_GT(opening ? midway : 1 - midway, 0.5);
                EXPECT_LT(opening ? midway : 1 - midway, 1.0);
                EXPECT_GT(group->chevronAngle(), 0);
                EXPECT_LT(group->chevronAngle(), 90);
                EXPECT_TRUE(group->content()->isVisibleTo(panel)) << "the content shows while it moves";
                EXPECT_GT(group->revealedHeight(), 0);
                EXPECT_LT(group->revealedHeight(), group->content()->height());
                QSignalSpy done(group->animation(), &QAbstractAnimation::finished);
                group->animation()->resume();
                ASSERT_TRUE(done.wait(10'000));
            } else {
                EXPECT_NE(group->animation()->state(), QAbstractAnimation::Running);
            }
            EXPECT_EQ(group->openness(), opening ? 1 : 0);
            EXPECT_EQ(group->chevronAngle(), opening ? 90 : 0);
            EXPECT_EQ(group->content()->isVisibleTo(panel), opening);
            EXPECT_FALSE(group->content()->parentWidget()->graphicsEffect()) << "at rest the content paints plainly";
            if (opening) {
                EXPECT_EQ(group->revealedHeight(), group->content()->height());
                EXPECT_TRUE(showsText(panel, "1.4.2"));
            }
        }
    }
}

TEST_F(Panel, PrivacyTabIsEmptyWithoutTheStore) {
    auto h = host();
    h.initialSection = s::SettingsSection::privacy;
    auto v = show(std::move(h));
    EXPECT_FALSE(v->tabPage()->findChild<s::PrivacyPanelView*>());
}

// ---------------------------------------------------------------- launch at login

TEST_F(Panel, LaunchAtLoginThatCannotBeWrittenFlipsBack) {
    s::LoginItem item(home.path() / "bin" / "quillora");
    const fs::path folder = home.path() / "cfg" / "autostart";
    item.setAutostartFolder(folder);
    auto h = host();
    h.loginItem = &item;
    auto v = show(std::move(h));
    auto* row = v->launchAtLoginRow();
    EXPECT_FALSE(row->isOn());
    row->click();
    EXPECT_TRUE(row->isOn());
    EXPECT_TRUE(item.isEnabled());
    row->click();
    EXPECT_FALSE(item.isEnabled());
    // A file where the configuration folder should be: nothing can be written below it.
    fs::remove_all(home.path() / "cfg");
    platform::writeFileAtomically(home.path() / "cfg", std::string_view("not a folder"));
    row->click();
    EXPECT_FALSE(row->isOn()) << "the switch shows what the folder holds";
    EXPECT_FALSE(item.isEnabled());
}

// ---------------------------------------------------------------- row kit

TEST(RowKit, SwitchRowFlipsOnceWhereverClickedAndDisabledRowsStayStill) {
    auto* row = s::switchRow("power", "Launch at login", false);
    std::unique_ptr<QWidget> owner(row);
    row->resize(340, 44);
    row->show();
    int flips = 0;
    row->onToggled = [&](bool) { ++flips; };
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 22));
    QTest::mouseClick(row, Qt::LeftButton, {}, row->mark()->geometry().center());
    EXPECT_EQ(flips, 2);
    EXPECT_FALSE(row->isOn());
    row->setEnabled(false);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 22));
    EXPECT_EQ(flips, 2);
    EXPECT_EQ(row->fillOpacity(), 0);
}

// The group's chevron takes the primary colour while the pointer is over its header and the
// secondary one otherwise.
TEST(RowKit, DisclosureChevronBrightensUnderThePointer) {
    auto* content = new QLabel(QStringLiteral("Details"));
    auto group = std::make_unique<s::SettingsDisclosure>(QStringLiteral("About these statistics"), 11.5, content);
    QPalette dark = group->palette();
    dark.setColor(QPalette::Window, Qt::black);
    group->setPalette(dark);
    group->setAutoFillBackground(true);
    group->resize(300, 80);
    group->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(group.get()));
    QWidget* header = group->header();
    // The brightest pixel of the chevron, drawn in the first 10 px of the header.
    auto chevronBrightness = [&] {
        const QImage picture = header->grab().toImage();
        int brightest = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < 10; ++x) brightest = std::max(brightest, qGray(picture.pixel(x, y)));
        return brightest;
    };
    QTest::mouseMove(group.get(), QPoint(290, 75));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !header->underMouse(); }, 10'000));
    const int away = chevronBrightness();
    QTest::mouseMove(header, header->rect().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return header->underMouse(); }, 10'000));
    const int over = chevronBrightness();
    EXPECT_GT(away, 0) << "the chevron is drawn";
    EXPECT_GT(over, away);
}

// ---------------------------------------------------------------- acknowledgements

TEST(Acknowledgements, TheBuiltTextNamesTheLibrariesAndOpensOneWindow) {
    QFile built(s::acknowledgementsPath());
    ASSERT_TRUE(built.open(QIODevice::ReadOnly));
    const QByteArray text = built.readAll();
    for (const char* part : {"qt6-base-dev", "libpng-dev", "libcurl4-openssl-dev", "DejaVuSans-LICENSE.txt"})
        EXPECT_TRUE(text.contains(part)) << part;
    EXPECT_FALSE(text.contains("libgtest-dev")) << "test-only libraries are not shipped";

    EXPECT_FALSE(s::showAcknowledgementsWindow("/nonexistent/Acknowledgements.txt"));
    QWidget* first = s::showAcknowledgementsWindow();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Acknowledgements");
    EXPECT_EQ(first->minimumSize(), QSize(420, 320));
    first->close();
    EXPECT_EQ(s::showAcknowledgementsWindow(), first);
    EXPECT_TRUE(first->isVisible());
    // Escape in its text puts it away too, and it comes back whole.
    auto* reading = first->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(reading);
    first->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(first));
    QTest::keyClick(reading, Qt::Key_Escape);
    EXPECT_FALSE(first->isVisible()) << "Escape left the window open";
    EXPECT_EQ(s::showAcknowledgementsWindow(), first);
    EXPECT_TRUE(first->isVisible());
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

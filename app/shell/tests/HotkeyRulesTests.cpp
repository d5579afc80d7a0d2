#include "quillora/shell/HotkeyManager.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quillora::shell;
using quillora::platform::GlobalHotkeys;
using quillora::platform::Settings;
using quillora::platform::Shortcut;

TEST(ShortcutKeycaps, ModifiersInOrderThenKey) {
    EXPECT_EQ(shortcutKeycaps(*Shortcut::parse("Shift+Super+D")), (std::vector<std::string>{"Shift", "Super", "D"}));
    EXPECT_EQ(shortcutKeycaps(*Shortcut::parse("Ctrl+Alt+Shift+Super+F5")),
              (std::vector<std::string>{"Ctrl", "Alt", "Shift", "Super", "F5"}));
    // A key without a name of its own gives keycaps for the modifiers alone.
    EXPECT_EQ(shortcutKeycaps(Shortcut{0x12345, Shortcut::shift}), (std::vector<std::string>{"Shift"}));
}

TEST(HotkeyNames, FixedOrderAndDefaults) {
    EXPECT_EQ(allShortcutNames(), (std::vector<QString>{"fullScreen", "regionCapture", "scrollingCapture", "copyLatest",
                                                         "recordToggle", "annotateLatest", "newWhiteboard"}));
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    GlobalHotkeys hotkeys(settings);
    declareShortcutNames(hotkeys);
    EXPECT_EQ(hotkeys.shortcut("fullScreen")->displayText(), "Shift+Super+1");
    EXPECT_EQ(hotkeys.shortcut("regionCapture")->displayText(), "Shift+Super+2");
    EXPECT_EQ(hotkeys.shortcut("scrollingCapture")->displayText(), "Shift+Super+7");
    EXPECT_EQ(hotkeys.shortcut("recordToggle")->displayText(), "Shift+Super+0");
    EXPECT_EQ(hotkeys.shortcut("copyLatest")->displayText(), "Shift+Super+D");
    EXPECT_FALSE(hotkeys.shortcut("annotateLatest").has_value());
    EXPECT_FALSE(hotkeys.shortcut("newWhiteboard").has_value());
}

TEST(HotkeyManager, ScrollingCaptureGivesWayToAnotherNameWithTheSameKeys) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    GlobalHotkeys hotkeys(settings);
    declareShortcutNames(hotkeys);
    hotkeys.setShortcut("scrollingCapture", Shortcut::parse("Shift+Super+2"));
    HotkeyManager manager(hotkeys);
    manager.registerShortcuts();
    EXPECT_FALSE(hotkeys.shortcut("scrollingCapture").has_value());
    EXPECT_EQ(hotkeys.shortcut("regionCapture")->displayText(), "Shift+Super+2");
}

TEST(HotkeyManager, DistinctScrollingShortcutIsKept) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    GlobalHotkeys hotkeys(settings);
    declareShortcutNames(hotkeys);
    HotkeyManager manager(hotkeys);
    manager.registerShortcuts();
    EXPECT_EQ(hotkeys.shortcut("scrollingCapture")->displayText(), "Shift+Super+7");
}

TEST(FooterShortcutsModel, UnsetNamesHaveNoKeycapsAndAnyChangeRefreshes) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    GlobalHotkeys hotkeys(settings);
    declareShortcutNames(hotkeys);
    FooterShortcutsModel model(hotkeys, settings);
    EXPECT_EQ(model.fullScreenKeys, (std::vector<std::string>{"Shift", "Super", "1"}));
    EXPECT_FALSE(model.annotateLatestKeys.has_value());
    hotkeys.setShortcut("annotateLatest", Shortcut::parse("Ctrl+Alt+A"));
    model.refresh();
    EXPECT_EQ(model.annotateLatestKeys, (std::vector<std::string>{"Ctrl", "Alt", "A"}));
}

TEST(ShortcutRecorderGuard, SwallowsShiftSuperSixOnlyWhileRecordingAndWithoutCapsLock) {
    ShortcutRecorderGuard guard;
    const std::uint32_t shiftSuper = Shortcut::shift | Shortcut::super;
    EXPECT_FALSE(guard.swallows(shiftSuper, '6'));
    guard.isAnyRecorderActive = true;
    EXPECT_TRUE(guard.swallows(shiftSuper, '6'));
    EXPECT_FALSE(guard.swallows(shiftSuper | Shortcut::capsLock, '6'));
    EXPECT_FALSE(guard.swallows(shiftSuper, '5'));
    EXPECT_FALSE(guard.swallows(Shortcut::super, '6'));
}

#include "quillora/shell/QuitPolicy.h"

#include <gtest/gtest.h>

using namespace quillora::shell;
using Reply = QuitPolicy::Reply;
using W = QuitPolicy::WindowInfo;

TEST(QuitPolicy, AnyQuitNotFromADockTerminates) {
    QuitPolicy::Actions actions;
    const std::vector<W> editorOpen = {W{.visible = true}};
    EXPECT_EQ(QuitPolicy::decide({.explicitQuitRequested = true, .sentByDock = true}, editorOpen, actions), Reply::terminateNow);
    EXPECT_EQ(QuitPolicy::decide({.hasReason = true, .sentByDock = true}, editorOpen, actions), Reply::terminateNow);
    EXPECT_EQ(QuitPolicy::decide({}, editorOpen, actions), Reply::terminateNow);
}

TEST(QuitPolicy, DockQuitWithTwoWindowsClosesOnlyTheFrontOne) {
    QuitPolicy::Actions actions;
    const std::vector<W> windows = {W{.visible = true}, W{.visible = true}};
    EXPECT_EQ(QuitPolicy::decide({.sentByDock = true}, windows, actions), Reply::terminateCancel);
    EXPECT_EQ(actions.closeWindowIndex, 0);
    EXPECT_FALSE(QuitPolicy::isLastVisibleWindow(windows, 0));
    EXPECT_EQ(QuitPolicy::afterClose(false, false, false, false, actions), Reply::terminateCancel);
}

TEST(QuitPolicy, DockQuitWithOnlyTheGalleryHidesIt) {
    QuitPolicy::Actions actions;
    EXPECT_EQ(QuitPolicy::decide({.sentByDock = true}, {W{.isGalleryPanel = true, .visible = true}}, actions),
              Reply::terminateCancel);
    EXPECT_TRUE(actions.hideGallery);
}

TEST(QuitPolicy, DockQuitWithNoClosableWindowDropsTheDockIcon) {
    QuitPolicy::Actions actions;
    EXPECT_EQ(QuitPolicy::decide({.sentByDock = true}, {}, actions), Reply::terminateCancel);
    EXPECT_TRUE(actions.becomeAccessory);
    // A visible window that cannot be closed makes the quit go through.
    EXPECT_EQ(QuitPolicy::decide({.sentByDock = true}, {W{.visible = true, .closable = false}}, actions), Reply::terminateNow);
}

TEST(QuitPolicy, ClosingTheLastEditorRelaunchesAndTerminates) {
    QuitPolicy::Actions actions;
    const std::vector<W> windows = {W{.visible = true}, W{.isGalleryPanel = true, .visible = false}};
    EXPECT_EQ(QuitPolicy::decide({.sentByDock = true}, windows, actions), Reply::terminateCancel);
    EXPECT_TRUE(QuitPolicy::isLastVisibleWindow(windows, 0));
    EXPECT_EQ(QuitPolicy::afterClose(true, false, false, false, actions), Reply::terminateNow);
    EXPECT_TRUE(actions.relaunch);
    // An editor that asked to save and stayed open keeps the app running.
    EXPECT_EQ(QuitPolicy::afterClose(true, false, true, false, actions), Reply::terminateCancel);
}

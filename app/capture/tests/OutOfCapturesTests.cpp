#include "quillora/capture/OutOfCaptures.h"

#include <QApplication>
#include <gtest/gtest.h>
#include <memory>

using quillora::capture::OutOfCaptures;

namespace {
QApplication& app() {
    static int argc = 1;
    static char name[] = "capture-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}
} // namespace

TEST(OutOfCaptures, NestedCapturesKeepWindowsHiddenUntilTheLastEnds) {
    app();
    OutOfCaptures out;
    auto toast = std::make_unique<QWidget>();
    toast->show();
    out.registerWindow(toast.get());
    EXPECT_TRUE(toast->isVisible());
    out.setCapturing(true);
    out.setCapturing(true);
    EXPECT_FALSE(toast->isVisible());
    out.setCapturing(false);
    EXPECT_FALSE(toast->isVisible());
    out.setCapturing(false);
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(out.captures(), 0);
}

TEST(OutOfCaptures, LoweringAtZeroChangesNothing) {
    app();
    OutOfCaptures out;
    out.setCapturing(false);
    EXPECT_EQ(out.captures(), 0);
}

TEST(OutOfCaptures, WindowRegisteredDuringACaptureIsKeptOutThenShown) {
    app();
    OutOfCaptures out;
    out.setCapturing(true);
    auto toast = std::make_unique<QWidget>();
    toast->show();
    out.registerWindow(toast.get());
    EXPECT_FALSE(toast->isVisible());
    EXPECT_TRUE(out.isExcluded(toast.get()));
    out.setCapturing(false);
    EXPECT_TRUE(toast->isVisible());
}

// A card announced while its capture is still ending (registered, not yet on screen) appears
// once the capture has ended, instead of never.
TEST(OutOfCaptures, WindowAskedToShowDuringACaptureAppearsWhenItEnds) {
    app();
    OutOfCaptures out;
    out.setCapturing(true);
    auto card = std::make_unique<QWidget>();
    out.registerWindow(card.get());
    out.showWhenAllowed(card.get());
    EXPECT_FALSE(card->isVisible());
    out.setCapturing(false);
    EXPECT_TRUE(card->isVisible());
    auto later = std::make_unique<QWidget>();
    out.registerWindow(later.get());
    out.showWhenAllowed(later.get());
    EXPECT_TRUE(later->isVisible());
}

TEST(OutOfCaptures, HiddenWindowStaysHiddenAndReleasedWindowIsForgotten) {
    app();
    OutOfCaptures out;
    auto closed = std::make_unique<QWidget>();
    out.registerWindow(closed.get());
    auto gone = std::make_unique<QWidget>();
    gone->show();
    out.registerWindow(gone.get());
    gone.reset();
    out.setCapturing(true);
    out.setCapturing(false);
    EXPECT_FALSE(closed->isVisible()); // it was never shown, so the capture must not show it
}

// The laser pointer's controller on a real desktop of two screens (Xvfb split into two RandR
// monitors, openbox): its trigger and pause transitions, the key held, and its surfaces following a
// screen whose resolution or place changes, not only screens added or removed.
#include "MonitorLayout.h"
#include "RecordingDesktop.h"

#include "quillora/recording/session/FnLaser.h"
#include "quillora/testing/Process.h"

#include <QApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace qt = quillora::testing;
using namespace std::chrono_literals;
using quillora::recording::LaserTrigger;
using quillora::recording::session::FnLaser;
using quillora::recording::session::LaserCanvas;

namespace {

std::vector<QRect> surfaceFrames(const FnLaser& laser) {
    std::vector<QRect> frames;
    for (const auto& s : laser.surfaces())
        if (s) frames.push_back(s->geometry());
    return frames;
}

std::vector<QRect> screenFrames() {
    std::vector<QRect> frames;
    for (QScreen* s : QGuiApplication::screens()) frames.push_back(s->geometry());
    return frames;
}

std::vector<const LaserCanvas*> surfacePointers(const FnLaser& laser) {
    std::vector<const LaserCanvas*> out;
    for (const auto& s : laser.surfaces()) out.push_back(s.data());
    return out;
}

bool pumpUntil(const std::function<bool()>& done) {
    return qt::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }, 20s, 10ms);
}

} // namespace

TEST(LaserController, TriggerAndPauseTransitionsAndScreensThatChangeTheirGeometry) {
    recordingtest::RecordingDesktop desktop(2560, 720, false, true, false, [](const std::string& display) {
        return recordingtest::splitIntoMonitors(display, {{0, 0, 1280, 720, true}, {1280, 0, 1280, 720, false}});
    });
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "laser-controller-tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::screens().size(), 2u);

    FnLaser laser;
    EXPECT_TRUE(laser.surfaces().empty()) << "off when made";
    laser.setTrigger(LaserTrigger::fn);
    ASSERT_EQ(surfaceFrames(laser), screenFrames()) << "a surface on every screen";
    const auto first = surfacePointers(laser);
    laser.setTrigger(LaserTrigger::fn);
    EXPECT_EQ(surfacePointers(laser), first) << "the same trigger again rebuilds nothing";
    laser.setTrigger(LaserTrigger::leftControl);
    EXPECT_EQ(laser.surfaces().size(), 2u);
    EXPECT_NE(surfacePointers(laser), first) << "another key: the surfaces are made again";

    // Suspended for a recording: no surface, and a trigger change waits for the laser's return.
    laser.setPaused(true);
    laser.reapplyActivation();
    EXPECT_TRUE(laser.surfaces().empty());
    laser.setTrigger(LaserTrigger::fn);
    EXPECT_TRUE(laser.surfaces().empty()) << "a change while suspended shows nothing";
    laser.setPaused(false);
    laser.reapplyActivation();
    EXPECT_EQ(laser.surfaces().size(), 2u);

    // The key held: every surface takes the pointer and shows the laser.
    ASSERT_EQ(qt::runProcess({"xdotool", "keydown", "Control_R"}, 10s).exitCode, 0);
    ASSERT_TRUE(pumpUntil([&] {
        laser.pollTrigger();
        return std::all_of(laser.surfaces().begin(), laser.surfaces().end(), [](const auto& s) { return s && s->isVisible(); });
    }));
    ASSERT_EQ(qt::runProcess({"xdotool", "keyup", "Control_R"}, 10s).exitCode, 0);
    ASSERT_TRUE(pumpUntil([&] {
        laser.pollTrigger();
        return true;
    }));

    // A screen whose geometry changes (a new resolution, moved beside the other): the window
    // system tells the application through the screen's own signal, and every surface is made
    // again for the screens as they now are. (The X server's monitors change without telling
    // anyone, so the signal is given here as Qt gives it on a resolution change.)
    const auto beforeChange = surfacePointers(laser);
    QScreen* right = QGuiApplication::screens().at(1);
    Q_EMIT right->geometryChanged(right->geometry());
    EXPECT_TRUE(pumpUntil([&] { return surfacePointers(laser) != beforeChange && laser.surfaces().size() == 2; }))
        << "the surfaces were made again";
    EXPECT_EQ(surfaceFrames(laser), screenFrames());

    laser.setTrigger(LaserTrigger::off);
    EXPECT_TRUE(laser.surfaces().empty());
}

// A screen change delivered after the laser stopped, or after it is gone, is dropped with it: no
// surface comes back and the pointer stays shown while the laser is suspended, and a laser
// destroyed with a rebuild pending is not reached by it.
TEST(LaserController, AScreenChangeQueuedBeforeAStopOrTheEndIsDropped) {
    recordingtest::RecordingDesktop desktop(2560, 720, false, true, false, [](const std::string& display) {
        return recordingtest::splitIntoMonitors(display, {{0, 0, 1280, 720, true}, {1280, 0, 1280, 720, false}});
    });
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "laser-controller-tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::screens().size(), 2u);
    QScreen* right = QGuiApplication::screens().at(1);
    const auto liveCanvases = [] {
        // Surfaces already handed to deleteLater are gone first, so only live ones are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (dynamic_cast<LaserCanvas*>(w)) ++n;
        return n;
    };

    {
        FnLaser laser;
        laser.setTrigger(LaserTrigger::fn);
        ASSERT_EQ(laser.surfaces().size(), 2u);
        // The trigger held: the laser takes the pointer.
        ASSERT_EQ(qt::runProcess({"xdotool", "keydown", "Control_R"}, 10s).exitCode, 0);
        ASSERT_TRUE(pumpUntil([&] {
            laser.pollTrigger();
            return laser.pointerHidden();
        }));

        // The change is queued, then a recording's countdown suspends the laser with the key still down.
        Q_EMIT right->geometryChanged(right->geometry());
        laser.setPaused(true);
        laser.reapplyActivation();
        EXPECT_TRUE(laser.surfaces().empty());
        EXPECT_FALSE(laser.pointerHidden());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        EXPECT_TRUE(laser.surfaces().empty()) << "the pending rebuild brought the surfaces back";
        EXPECT_FALSE(laser.pointerHidden()) << "the pending rebuild hid the pointer while suspended";
        EXPECT_EQ(liveCanvases(), 0);

        ASSERT_EQ(qt::runProcess({"xdotool", "keyup", "Control_R"}, 10s).exitCode, 0);
        laser.setPaused(false);
        laser.reapplyActivation();
        ASSERT_TRUE(pumpUntil([&] {
            laser.pollTrigger();
            return !laser.pointerHidden() && laser.surfaces().size() == 2;
        }));

        // Back on, a change still rebuilds.
        const auto before = surfacePointers(laser);
        Q_EMIT right->geometryChanged(right->geometry());
        EXPECT_TRUE(pumpUntil([&] { return surfacePointers(laser) != before && laser.surfaces().size() == 2; }));

        // A change queued right before the laser goes.
        Q_EMIT right->geometryChanged(right->geometry());
    }
    EXPECT_EQ(liveCanvases(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_EQ(liveCanvases(), 0) << "a rebuild ran on the destroyed laser";
}

// The writer's own 5 s flush timer, on a real event loop.
#include "quillora/recordingcore/RecordingManifestWriter.h"

#include "quillora/platform/AtomicFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillora::recordingcore;

TEST(ManifestFlushTimer, FlushesOnItsOwnAndStopsWithTheWriter) {
    // QCoreApplication keeps references to argc and argv, so these locals are declared before it
    // and outlive it.
    int argc = 1;
    char name[] = "recording_core_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const std::filesystem::path folder = std::filesystem::path(dir.path().toStdString()) / "Quillora Recording T";
    std::filesystem::create_directories(folder);
    {
        // The inner scope destroys the writer while the application still exists, so the event
        // pass after it runs without a writer.
        RecordingManifestWriter writer(folder, std::chrono::system_clock::now(), std::nullopt);
        writer.duration = 1.5;
        writer.startFlushTimer();
        writer.startFlushTimer(); // once per writer
        EXPECT_TRUE(writer.flushTimerRunning());
        QElapsedTimer deadline;
        deadline.start();
        // The timer can fire only while events are processed. The loop ends as soon as the file
        // exists, and the 60 s limit leaves a slow machine ample room beyond one 5 s period.
        while (!std::filesystem::exists(writer.manifestURL) && deadline.elapsed() < 60'000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
        ASSERT_TRUE(std::filesystem::exists(writer.manifestURL)) << "no flush within the deadline";
        // The value set before the timer started must be what the timer wrote.
        EXPECT_EQ(nlohmann::json::parse(quillora::platform::readFile(writer.manifestURL))["duration"], 1.5);
        writer.stopFlushTimer();
        EXPECT_FALSE(writer.flushTimerRunning());
    }
    // A writer that is gone leaves no timer behind that could reach it.
    QCoreApplication::processEvents();
}

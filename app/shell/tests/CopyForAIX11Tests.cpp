// Copy for AI from the viewer's action through the app's real hand-off: the clipboard holds the
// recording's two-line reference, as another program (xclip) reads it on the display.
#include "QtTestApp.h"
#include "quillora/library/ImageEntry.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/AppDelegate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quillora::shell {
namespace {

namespace fs = std::filesystem;

// Reads the clipboard through xclip while this process keeps serving the selection.
QString xclipOutput() {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    QElapsedTimer timer;
    timer.start();
    while (xclip.state() != QProcess::NotRunning && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        xclip.waitForFinished(20);
    }
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

TEST(CopyForAI, TheViewerActionPutsTheReferenceOnTheClipboard) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs the test display";
    qputenv("QT_QPA_PLATFORM", "xcb");
    testing::qtApp();
    QTemporaryDir dir;
    platform::Settings settings(dir.filePath("settings.ini"));
    AppDelegate::Options options;
    options.imagesDir = fs::path(dir.filePath("images").toStdString());
    options.settings = &settings;
    AppDelegate app(options);
    app.setUpRecording();
    app.wireComponents();
    app.wireToast();

    QDir().mkpath(dir.filePath("images"));
    const QString poster = dir.filePath("images/Quillora Recording 2026-12-12 at 21.30.00.png");
    QImage image(32, 18, QImage::Format_RGB32);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(poster));
    auto entry = library::ImageEntry::fromFile(poster);
    ASSERT_TRUE(entry);
    app.neighbours.unifiedViewer->onCopyForAI(*entry);

    EXPECT_EQ(xclipOutput(), QStringLiteral("@quillora:rec-Quillora Recording 2026-12-12 at 21.30.00\n"
                                            "Open this recording with the quillora MCP and follow the returned "
                                            "instructions."));
    EXPECT_EQ(app.toast->state().title(), "Copied"); // the card's short form of "Copied for AI"
}

} // namespace
} // namespace quillora::shell

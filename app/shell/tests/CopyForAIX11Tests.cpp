// Copy for AI from the viewer's action through the app's real hand-off: the clipboard holds the
// recording's two-line reference, as another program (xclip) reads it on the display.
#include "QtTestApp.h"
#include "quillora/library/ImageEntry.h"
#include "quillora/library/ImageStore.h"
#include "quillora/library/gallery/GalleryView.h"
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

namespace quillora::shell {
namespace {

// The gallery's AI pill turns green once a helper started by an AI app (here as Cursor starts it)
// announces itself, and reads "AI connected".
TEST(AIHeader, TheDotTurnsGreenWhileAHelperRuns) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs the test display";
    qputenv("QT_QPA_PLATFORM", "xcb");
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    testing::qtApp();
    QTemporaryDir dir;
    platform::Settings settings(dir.filePath("settings.ini"));
    AppDelegate::Options options;
    options.imagesDir = fs::path(dir.filePath("images").toStdString());
    options.settings = &settings;
    AppDelegate app(options);
    app.setUpRecording();
    app.wireComponents();
    library::GalleryView view(*app.imageStore);
    app.configureGalleryView(view);
    view.refreshHeader();
    view.resize(900, 600);
    view.show();
    QWidget* pill = view.aiPill();
    ASSERT_TRUE(pill);
    auto waitFor = [](const std::function<bool()>& condition) {
        QElapsedTimer t;
        t.start();
        while (!condition() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return pill->isVisible(); }));
    QWidget* status = pill->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->accessibleName(), "Connect your AI app");

    const QString helper = QStringLiteral(QUILLORA_AI_HELPER);
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUILLORA_CLIENT"), QStringLiteral("cursor"));
    env.insert(QStringLiteral("QUILLORA_SESSION_DIR"), data.path() + QStringLiteral("/quillora/AI/sessions"));
    server.setProcessEnvironment(env);
    server.start(helper + QStringLiteral("/bin/node"), {helper + QStringLiteral("/dist/index.js")});
    ASSERT_TRUE(server.waitForStarted(30000));
    EXPECT_TRUE(waitFor([&] { return status->accessibleName() == QStringLiteral("AI connected"); }));
    EXPECT_EQ(pill->toolTip(), QStringLiteral("AI connected"));
    // The dot itself is green on screen.
    const QImage shot = status->grab().toImage();
    bool green = false;
    for (int y = 0; y < shot.height() && !green; ++y)
        for (int x = 0; x < std::min(8, shot.width()); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.green() > 150 && c.red() < 120 && c.blue() < 140) green = true;
        }
    EXPECT_TRUE(green);
    server.closeWriteChannel(); // end of input: the helper removes its session file and exits
    EXPECT_TRUE(server.waitForFinished(30000));
    EXPECT_TRUE(waitFor([&] { return status->accessibleName() == QStringLiteral("Connect your AI app"); }));
}

} // namespace
} // namespace quillora::shell

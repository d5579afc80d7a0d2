// A full-screen capture through the shell's own path into a library that cannot take files: the
// capture is not lost (it is on the clipboard) and the error card says where it was not saved
// and the file system's reason. The tests run as root, which ignores permission bits, so the
// library is made unwritable in ways that stop root too: a read-only mount (in a private mount
// namespace of this test process) and a folder path that runs through a regular file.
#include "quillora/platform/Settings.h"
#include "quillora/shell/AppDelegate.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::shell {
namespace {

// A folder on a read-only file system, made by main before any thread starts (a mount
// namespace can only be entered by a single-threaded process); empty where that is not allowed.
std::filesystem::path readOnlyLibrary;

struct NotSavedCase {
    const char* name;
    std::string reason; // the file system's words
};

void PrintTo(const NotSavedCase& c, std::ostream* os) { *os << c.name; }

class CaptureIntoAnUnwritableLibrary : public ::testing::TestWithParam<NotSavedCase> {};

TEST_P(CaptureIntoAnUnwritableLibrary, KeepsTheCaptureOnTheClipboardAndSaysWhereAndWhy) {
    const NotSavedCase& c = GetParam();
    QTemporaryDir dir;
    std::filesystem::path library;
    if (std::string(c.name) == "read_only_mount") {
        if (readOnlyLibrary.empty()) GTEST_SKIP() << "no private mount namespace here";
        library = readOnlyLibrary;
    } else {
        // A regular file where a folder of the path should be.
        const auto blocker = std::filesystem::path(dir.filePath("not-a-folder").toStdString());
        std::ofstream(blocker) << "x";
        library = blocker / "images";
    }
    platform::Settings settings(dir.filePath("settings.ini"));
    FakeClock clock;
    AppDelegate::Options options;
    options.imagesDir = library;
    options.settings = &settings;
    options.clock = &clock;
    options.installFolder = std::filesystem::path(dir.path().toStdString());
    auto app = std::make_unique<AppDelegate>(options);
    app->askAlert = [](const QString&, const QString&, const QStringList&) { return 1; };
    app->didFinishLaunching();

    QGuiApplication::clipboard()->setText(QStringLiteral("what was there before"));
    QSignalSpy done(app.get(), &AppDelegate::captureFinished);
    app->startFullScreenCapture();
    ASSERT_TRUE(done.wait(15000));
    EXPECT_FALSE(done.at(0).at(0).toBool());

    // The card tells where and why.
    EXPECT_EQ(app->toast->state().mode(), ToastState::Mode::error);
    EXPECT_EQ(app->toast->state().title(), "Screenshot failed");
    EXPECT_EQ(app->toast->state().subtitle(), "Copied to clipboard, but not saved in " + library.string() + ": " + c.reason + ".");
    // The capture is on the clipboard, whole.
    EXPECT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    const QImage pasted = QGuiApplication::clipboard()->image();
    EXPECT_EQ(pasted.size(), QGuiApplication::primaryScreen()->geometry().size() * QGuiApplication::primaryScreen()->devicePixelRatio());
    // Nothing was written, and the app can capture again.
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(library, ec) || std::filesystem::is_empty(library, ec));
    EXPECT_FALSE(app->isCapturing());
    app.reset();
}

INSTANTIATE_TEST_SUITE_P(Libraries, CaptureIntoAnUnwritableLibrary,
                         ::testing::Values(NotSavedCase{"read_only_mount", "Read-only file system"},
                                           NotSavedCase{"path_through_a_file", "Not a directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-only tmpfs in a mount namespace of this process alone: nothing outside sees it, and it
// goes with the process.
std::filesystem::path makeReadOnlyLibrary() {
    if (::unshare(CLONE_NEWNS) != 0) return {};
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {};
    char folder[] = "/tmp/quillora-readonly.XXXXXX";
    if (!::mkdtemp(folder)) return {};
    if (::mount("tmpfs", folder, "tmpfs", 0, "size=1m,mode=0700") != 0) return {};
    const std::string images = std::string(folder) + "/images";
    if (::mkdir(images.c_str(), 0700) != 0) return {};
    if (::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return {};
    return images;
}

} // namespace
} // namespace quillora::shell

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    quillora::shell::readOnlyLibrary = quillora::shell::makeReadOnlyLibrary();
    quillora::testing::TempHome home;
    auto xvfb = std::make_unique<quillora::testing::Xvfb>(quillora::testing::Xvfb::Options{.windowManager = true});
    xvfb->exportDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}

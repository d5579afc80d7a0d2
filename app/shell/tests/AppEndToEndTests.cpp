// Drives the real app on a private X server with a window manager and a tray host: XTEST presses
// the full-screen shortcut, and the capture must land in the library with the screen's pixels and
// be on the clipboard; a second launch hands over to the first; a shortcut another client holds is
// reported.
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace platform = quillora::platform;
namespace qt = quillora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readLog(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

std::vector<fs::path> captures(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

class App : public ::testing::Test {
protected:
    void SetUp() override {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 800, .height = 600, .windowManager = true,
                                                                     .trayHost = true});
        home = std::make_unique<qt::TempHome>();
        // An accessibility bus with IsEnabled set: the app counts as trusted. Its registry talks
        // to this display.
        x->exportDisplay();
        bus = std::make_unique<platform::atspi::testing::TestBus>();
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC",
               // The app counts as set up only after the usage introduction was seen.
               "QUILLORA_LOG_PRIVATE=1", "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
        fs::create_directories(home->path() / ".config" / "quillora");
        platform::writeFileAtomically(home->path() / ".config" / "quillora" / "quillora.ini",
                                      // The welcome card was seen too, so nothing moves on screen
                                      // while the tests compare pixels.
                                      std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"
                                                       "hasCompletedWelcome=true\n"));
        log = home->path() / "app.log";
    }
    void TearDown() override {
        for (pid_t p : apps) qt::stopProcess(p);
    }

    pid_t launch(const fs::path& logFile) {
        pid_t pid = qt::startProcess({QUILLORA_APP}, logFile.string(), env);
        apps.push_back(pid);
        return pid;
    }
    bool waitForLog(const fs::path& file, const std::string& text, std::chrono::milliseconds deadline = 60s) {
        return qt::waitUntil([&] { return readLog(file).find(text) != std::string::npos; }, deadline);
    }

    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<platform::atspi::testing::TestBus> bus;
    std::vector<std::string> env;
    fs::path log;
    std::vector<pid_t> apps;
};

} // namespace

TEST_F(App, FullScreenShortcutSavesTheScreenAndCopiesIt) {
    launch(log);
    ASSERT_TRUE(waitForLog(log, "setup_finished")) << readLog(log);
    // The tray icon takes its colour from the panel once the tray has placed it; the screen is
    // compared only after that.
    ASSERT_TRUE(waitForLog(log, "status_icon shade=")) << readLog(log);

    // Something with structure on screen, so equal pixels mean something.
    platform::x11::X11Connection c(x->display());
    xcb_window_t win = xcb_generate_id(c.get());
    std::uint32_t values[] = {0x00c08040, 1};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, c.rootWindow(), 100, 120, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c.get(), win);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));

    // The independent picture of the screen, taken by ImageMagick before the shortcut.
    const fs::path reference = home->path() / "reference.png";
    auto shot = qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + reference.string()}, 30s, env);
    ASSERT_EQ(shot.exitCode, 0);

    const fs::path library = home->path() / ".quillora" / "images";
    platform::x11::SyntheticInput input(c);
    input.pressChord({"Shift_L", "Super_L", "1"});
    ASSERT_TRUE(qt::waitUntil([&] { return !captures(library).empty(); }, 15s)) << readLog(log);
    ASSERT_TRUE(waitForLog(log, "capture_saved kind=fullScreen")) << readLog(log);

    const auto files = captures(library);
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Quillora \d{4}-\d\d-\d\d at \d{1,2}\.\d\d\.\d\d\.\d{3} (AM|PM)\.png)"))) << name;

    auto saved = platform::decodePngFile(files[0]);
    auto expected = platform::decodePngFile(reference);
    ASSERT_EQ(saved.width, 800);
    ASSERT_EQ(saved.height, 600);
    EXPECT_TRUE(saved == expected) << "the capture differs from the screen";
    // A screen of few colours (this desktop's) is written with a palette: PNG colour type 3.
    std::ifstream header(files[0], std::ios::binary);
    char ihdr[26] = {};
    header.read(ihdr, sizeof ihdr);
    EXPECT_EQ(ihdr[25], 3) << "the capture of a few-colour screen is not an indexed PNG";

    auto clip = qt::runProcess({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, 20s, env);
    ASSERT_EQ(clip.exitCode, 0);
    auto copied = platform::decodePng(reinterpret_cast<const std::uint8_t*>(clip.output.data()), clip.output.size());
    EXPECT_TRUE(copied == saved) << "the clipboard differs from the file";
    // The clipboard holds the PNG alone; another image type is made from it when a paste asks.
    auto bmp = qt::runProcess({"xclip", "-selection", "clipboard", "-t", "image/bmp", "-o"}, 20s, env);
    ASSERT_EQ(bmp.exitCode, 0);
    EXPECT_EQ(bmp.output.substr(0, 2), "BM") << "no BMP picture offered";
}

// The media libraries (FFmpeg and the ninety libraries it brings) are loaded when a movie is
// first written, read or edited, not by a resident app that only shows its tray icon: they were a
// quarter of its idle memory. So are the text reader (Tesseract with Leptonica, OpenMP and its
// numeric libraries), the HTTPS client (libcurl with GnuTLS and Kerberos), the archive readers,
// the pairing code's QR encoder and the Avahi client: loaded on their first call. With no tablet
// paired, the tablet link makes no keys, so neither OpenSSL nor the keyring client loads; the
// launch's speech-model check reads the model's files without loading the recogniser; and no
// image is read through Qt, which would load every image-format plugin with its libraries. The
// sound server's client library loads with the first stream.
TEST_F(App, IdleAppHasNotLoadedTheMediaLibraries) {
    const pid_t pid = launch(log);
    ASSERT_TRUE(waitForLog(log, "status_icon shade=")) << readLog(log);
    // Past the launch's own work (the update check is scheduled, the tablet link starts, the
    // speech model is checked).
    ASSERT_TRUE(waitForLog(log, "setup_finished")) << readLog(log);
    ASSERT_TRUE(waitForLog(log, "speech_assets_checked installed=true")) << readLog(log);
    const std::string maps = readLog("/proc/" + std::to_string(pid) + "/maps");
    ASSERT_NE(maps.find("libQt6Core"), std::string::npos) << "the app's memory map could not be read";
    for (const char* library : {"libavcodec", "libavformat", "libavfilter", "libavutil", "libswscale", "libswresample",
                                "libtesseract", "liblept", "libcurl", "libgnutls", "libarchive", "libzip",
                                "libqrencode", "libavahi-client", "libssl", "libcrypto", "libsecret",
                                "libpocketsphinx", "libsphinxbase", "liblapack", "libgfortran", "/imageformats/",
                                "libQt6Svg", "libtiff", "libwebp", "libpulse", "libsndfile"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded by the idle app";
}

TEST_F(App, SecondLaunchHandsOverToTheRunningCopy) {
    pid_t first = launch(log);
    ASSERT_TRUE(waitForLog(log, "setup_finished")) << readLog(log);
    const fs::path secondLog = home->path() / "second.log";
    pid_t second = launch(secondLog);
    EXPECT_EQ(qt::waitProcess(second, 20s), 0) << readLog(secondLog);
    EXPECT_TRUE(waitForLog(log, "reopen"));
    EXPECT_TRUE(qt::processRunning(first));
}

TEST_F(App, ShortcutHeldByAnotherClientIsReported) {
    platform::x11::X11Connection other(x->display());
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other.get());
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 'd');
    ASSERT_TRUE(codes);
    for (int lock : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)})
        xcb_grab_key(other.get(), 1, other.rootWindow(), static_cast<uint16_t>(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4 | lock),
                     codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::free(xcb_get_input_focus_reply(other.get(), xcb_get_input_focus(other.get()), nullptr));
    std::free(codes);
    xcb_key_symbols_free(symbols);

    launch(log);
    ASSERT_TRUE(waitForLog(log, "setup_finished")) << readLog(log);
    EXPECT_NE(readLog(log).find("hotkey_conflict name=copyLatest shortcut=Shift+Super+D"), std::string::npos) << readLog(log);
    // The other shortcuts still work.
    EXPECT_EQ(readLog(log).find("hotkey_conflict name=fullScreen"), std::string::npos);
}

// The launch prepares the on-device speech model once: with Debian's model it loads and is
// reported installed; with the setting pointing at a missing folder it is reported missing.
TEST_F(App, SpeechModelIsPreparedAtLaunch) {
    launch(log);
    ASSERT_TRUE(waitForLog(log, "setup_finished")) << readLog(log);
    EXPECT_TRUE(waitForLog(log, "speech_assets_checked installed=true locale=en-US", 60s)) << readLog(log);
    qt::stopProcess(apps.back());
    apps.pop_back();
    EXPECT_EQ(readLog(log).find("installed=false"), std::string::npos);

    platform::writeFileAtomically(home->path() / ".config" / "quillora" / "quillora.ini",
                                  std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"
                                                   "hasCompletedWelcome=true\n"
                                                   "Speech.modelDirectory=/nonexistent/speech-model\n"));
    const fs::path hidden = home->path() / "hidden.log";
    launch(hidden);
    ASSERT_TRUE(waitForLog(hidden, "setup_finished")) << readLog(hidden);
    EXPECT_TRUE(waitForLog(hidden, "speech_assets_checked installed=false")) << readLog(hidden);
    EXPECT_EQ(readLog(hidden).find("installed=true"), std::string::npos);
}

// At launch the share mirror carries the edits saved in a recording's descriptor into its folder's
// manifest, keeping the manifest's other keys.
TEST_F(App, LaunchBringsTheRecordingManifestUpToDate) {
    const std::string stem = "Quillora Recording 2026-12-12 at 21.30.00";
    const fs::path library = home->path() / ".quillora" / "images";
    const fs::path folder = home->path() / ".quillora" / "recordings" / stem;
    fs::create_directories(library);
    fs::create_directories(folder);
    platform::writeFileAtomically(folder / "manifest.json",
                                  std::string_view("{\"id\": \"x\", \"summary\": null, \"trim\": null}\n"));
    platform::writeFileAtomically(
        library / (stem + ".recording.json"),
        std::string_view("{\"audioMuted\": true, \"trim\": {\"endOffset\": 1.5, \"startOffset\": 2}, \"zoomEdits\": "
                         "[{\"endSeconds\": 5, \"focusX\": 0.5, \"focusY\": 0.5, \"id\": "
                         "\"6F0C9D1B-2E44-4C1A-9C07-5B5B7A1E2F10\", \"rampDuration\": 0.9, \"scale\": 2, "
                         "\"startSeconds\": 1}]}\n"));
    launch(log);
    ASSERT_TRUE(waitForLog(log, "share_mirror_launch carried=1", 30s)) << readLog(log);
    const std::string manifest = readLog(folder / "manifest.json");
    EXPECT_NE(manifest.find("\"audioMuted\": true"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"startOffset\": 2"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"id\": \"6F0C9D1B-2E44-4C1A-9C07-5B5B7A1E2F10\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"id\": \"x\""), std::string::npos) << manifest;
}

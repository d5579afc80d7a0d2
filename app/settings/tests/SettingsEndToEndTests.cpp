// The settings panel through the running app on a private X server with a window manager and a
// tray host: the gallery's gear opens it, XTEST clicks walk the four tabs (each one photographed
// and read back by Tesseract), the "Full screen" recorder takes Shift+Super+9 and the new shortcut
// captures while the old one no longer does, reset brings the old one back, a combination another
// client holds is refused, and launch at login writes an entry the desktop accepts.
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <regex>
#include <sys/stat.h>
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

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::vector<fs::path> captures(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

struct Point {
    int x = 0, y = 0;
    bool enabled = true;
};

class SettingsPanel : public ::testing::Test {
protected:
    void SetUp() override {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 1024, .height = 800, .windowManager = true, .trayHost = true});
        home = std::make_unique<qt::TempHome>();
        x->exportDisplay();
        bus = std::make_unique<platform::atspi::testing::TestBus>();
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1",
               "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
        fs::create_directories(home->path() / ".config" / "quillora");
        platform::writeFileAtomically(home->path() / ".config" / "quillora" / "quillora.ini",
                                      std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"
                                                       "hasCompletedWelcome=true\n"));
        // The AI helper ships with this copy, so the AI tab shows.
        const fs::path helper = home->path() / ".local" / "share" / "quillora" / "AIHelper";
        fs::create_directories(helper / "bin");
        platform::writeFileAtomically(helper / "bin" / "node", std::string_view("#!/bin/sh\n"), {.mode = 0755});
        platform::writeFileAtomically(helper / "build-id", std::string_view("test\n"));
        log = home->path() / "app.log";
        connection = std::make_unique<platform::x11::X11Connection>(x->display());
        input = std::make_unique<platform::x11::SyntheticInput>(*connection);
    }
    void TearDown() override {
        for (pid_t p : apps) qt::stopProcess(p);
    }

    pid_t launch(const fs::path& logFile) {
        pid_t pid = qt::startProcess({QUILLORA_APP}, logFile.string(), env);
        apps.push_back(pid);
        return pid;
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds deadline = 60s) {
        return qt::waitUntil([&] { return readLog(log).find(text) != std::string::npos; }, deadline);
    }
    bool waitForCount(const std::string& text, int count, std::chrono::milliseconds deadline = 60s) {
        return qt::waitUntil([&] { return countOf(readLog(log), text) >= count; }, deadline);
    }

    // The panel window's place on screen.
    std::optional<Point> panelOrigin() {
        const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Quillora$"}, 20s, env);
        if (found.exitCode != 0 || found.output.empty()) return std::nullopt;
        panelId = found.output.substr(0, found.output.find('\n'));
        const auto info = qt::runProcess({"xwininfo", "-id", panelId}, 20s, env);
        std::smatch m;
        auto number = [&](const char* label) {
            std::regex r(std::string(label) + R"(:\s+(-?\d+))");
            return std::regex_search(info.output, m, r) ? std::stoi(m[1]) : -1;
        };
        return Point{number("Absolute upper-left X"), number("Absolute upper-left Y")};
    }

    // The newest logged position of a named control in the newest line with `prefix`.
    std::optional<Point> control(const std::string& prefix, const std::string& name) {
        const std::string text = readLog(log);
        const auto line = text.rfind(prefix);
        if (line == std::string::npos) return std::nullopt;
        const std::string last = text.substr(line, text.find('\n', line) - line);
        std::smatch m;
        const std::regex r("\\[" + name + " x=(\\d+) y=(\\d+)(?: enabled=(\\d))?\\]");
        if (!std::regex_search(last, m, r)) return std::nullopt;
        return Point{std::stoi(m[1]), std::stoi(m[2]), !m[3].matched || m[3] == "1"};
    }
    std::optional<Point> waitForControl(const std::string& prefix, const std::string& name, std::chrono::milliseconds deadline = 30s) {
        std::optional<Point> p;
        qt::waitUntil([&] { return (p = control(prefix, name)).has_value(); }, deadline);
        return p;
    }
    void clickAt(Point inPanel) {
        auto origin = panelOrigin();
        ASSERT_TRUE(origin);
        input->movePointer(origin->x + inPanel.x, origin->y + inPanel.y);
        input->click(1);
        input->sync();
    }
    void clickControl(const std::string& prefix, const std::string& name) {
        auto p = waitForControl(prefix, name);
        ASSERT_TRUE(p) << name << "\n" << readLog(log);
        clickAt(*p);
    }

    // Opens the gallery panel (a second launch hands over to the first) and its settings.
    void openSettings() {
        launch(log);
        ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
        ASSERT_TRUE(waitForLog("status_icon shade=")) << readLog(log);
        const fs::path second = home->path() / "second.log";
        EXPECT_EQ(qt::waitProcess(launch(second), 20s), 0) << readLog(second);
        ASSERT_TRUE(waitForLog("gallery_controls [Settings")) << readLog(log);
        clickControl("gallery_controls", "Settings");
        ASSERT_TRUE(waitForLog("settings_controls tab=general")) << readLog(log);
    }

    // Scrolls the tab page until the control shows in the visible part.
    std::optional<Point> scrollTo(const std::string& name) {
        for (int round = 0; round < 20; ++round) {
            if (auto p = control("settings_controls tab=general", name)) return p;
            auto origin = panelOrigin();
            if (!origin) return std::nullopt;
            const int logged = countOf(readLog(log), "settings_controls tab=general");
            // Over the scroll bar: a picker under the pointer would take the wheel for itself.
            input->movePointer(origin->x + 373, origin->y + 400);
            for (int i = 0; i < 3; ++i) input->click(5);
            input->sync();
            qt::waitUntil([&] { return countOf(readLog(log), "settings_controls tab=general") > logged; }, 5s);
        }
        return std::nullopt;
    }

    std::string screenshot(const std::string& tab) {
        const fs::path folder = fs::path(QUILLORA_SCREENSHOTS);
        fs::create_directories(folder);
        const fs::path file = folder / ("settings-" + tab + ".png");
        auto shot = qt::runProcess({"import", "-window", panelId, "-depth", "8", "PNG24:" + file.string()}, 30s, env);
        EXPECT_EQ(shot.exitCode, 0);
        // Tesseract reads dark-on-light text best, so the dark panel is inverted and enlarged.
        const fs::path prepared = home->path() / ("ocr-" + tab + ".png");
        qt::runProcess({"convert", file.string(), "-negate", "-resize", "200%", prepared.string()}, 30s, env);
        auto ocr = qt::runProcess({"tesseract", prepared.string(), "-", "--psm", "4"}, 60s, env);
        // The page below the header and tabs, read on its own: with the header in the picture the
        // layout analysis drops some pages' bodies (the AI page's list).
        const fs::path body = home->path() / ("ocr-body-" + tab + ".png");
        qt::runProcess({"convert", file.string(), "-crop", "10000x10000+0+110", "+repage", "-negate", "-resize", "200%",
                        body.string()},
                       30s, env);
        auto bodyText = qt::runProcess({"tesseract", body.string(), "-", "--psm", "4"}, 60s, env);
        // And below the page's own heading: a large heading over a boxed list (the AI page) leaves
        // the list out of the layout analysis when both are in the picture.
        const fs::path list = home->path() / ("ocr-list-" + tab + ".png");
        qt::runProcess({"convert", file.string(), "-crop", "10000x10000+0+190", "+repage", "-negate", "-resize", "200%",
                        list.string()},
                       30s, env);
        auto listText = qt::runProcess({"tesseract", list.string(), "-", "--psm", "4"}, 60s, env);
        // The header's title, read on its own line: beside the tabs' icons it is sometimes dropped.
        const fs::path header = home->path() / ("ocr-header-" + tab + ".png");
        qt::runProcess({"convert", file.string(), "-crop", "10000x60+0+0", "+repage", "-negate", "-resize", "200%",
                        header.string()},
                       30s, env);
        auto headerText = qt::runProcess({"tesseract", header.string(), "-", "--psm", "6"}, 60s, env);
        return ocr.output + "\n" + bodyText.output + "\n" + listText.output + "\n" + headerText.output;
    }

    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<platform::atspi::testing::TestBus> bus;
    std::unique_ptr<platform::x11::X11Connection> connection;
    std::unique_ptr<platform::x11::SyntheticInput> input;
    std::vector<std::string> env;
    fs::path log;
    std::vector<pid_t> apps;
    std::string panelId;
};

bool mentions(const std::string& text, const std::string& words) {
    auto squash = [](std::string s) {
        s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); }), s.end());
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    return squash(text).find(squash(words)) != std::string::npos;
}

} // namespace

TEST_F(SettingsPanel, GearOpensTheFourTabsAndEachShowsItsPage) {
    openSettings();
    for (const char* tab : {"General", "iPad", "AI", "Privacy"})
        EXPECT_TRUE(waitForControl("settings_controls tab=general", tab)) << tab << "\n" << readLog(log);

    struct Visit {
        const char* button;
        const char* raw;
        const char* words; // what the page must say
    };
    const Visit visits[] = {{"General", "general", "Launch at login"},
                            {"iPad", "iPad", "Pair iPad"},
                            {"AI", "ai", "Corvel Code"},
                            {"Privacy", "privacy", "Share basic usage statistics"}};
    for (const auto& v : visits) {
        if (std::string(v.raw) != "general") {
            clickControl("settings_controls", v.button);
            ASSERT_TRUE(waitForLog(std::string("settings_tab tab=") + v.raw)) << readLog(log);
            ASSERT_TRUE(waitForLog(std::string("settings_controls tab=") + v.raw)) << readLog(log);
        }
        // A page may fill in after its tab shows (the AI page lists its apps once laid out): read
        // the screen again until it says what it should, within a deadline.
        std::string text = screenshot(v.raw);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!mentions(text, v.words) && std::chrono::steady_clock::now() < deadline) text = screenshot(v.raw);
        EXPECT_TRUE(mentions(text, v.words)) << v.raw << " page read as:\n" << text;
        EXPECT_TRUE(mentions(text, "Settings")) << text;
    }
    // Back returns to the gallery.
    clickControl("settings_controls tab=privacy", "Gallery");
    EXPECT_TRUE(qt::waitUntil([&] { return countOf(readLog(log), "gallery_controls [Settings") >= 1; }, 10s));
}

// A new user scrolls down the General tab with the wheel while the pointer passes over the laser's
// trigger list: the panel scrolls, and the trigger stays as it was. Only once the list is clicked
// does the wheel choose in it.
TEST_F(SettingsPanel, TheWheelScrollsThePanelPastTheTriggerListWithoutChangingIt) {
    openSettings();
    const auto trigger = scrollTo("Trigger");
    ASSERT_TRUE(trigger) << readLog(log);
    const fs::path ini = home->path() / ".config" / "quillora" / "quillora.ini";
    auto origin = panelOrigin();
    ASSERT_TRUE(origin);
    // The app stores the trigger it starts with; the wheel must leave that line as it is.
    auto triggerLine = [&] {
        const std::string text = readLog(ini);
        const auto at = text.find("laserTrigger=");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const std::string before = triggerLine();
    for (int turn = 0; turn < 3; ++turn) {
        const int logged = countOf(readLog(log), "settings_controls tab=general");
        const auto at = control("settings_controls tab=general", "Trigger");
        if (!at) break;  // scrolled out of the panel: the wheel went to the page
        input->movePointer(origin->x + at->x, origin->y + at->y);
        input->click(5);
        input->sync();
        qt::waitUntil([&] { return countOf(readLog(log), "settings_controls tab=general") > logged; }, 5s);
    }
    const auto after = control("settings_controls tab=general", "Trigger");
    EXPECT_TRUE(!after || after->y < trigger->y) << "the panel did not scroll";
    EXPECT_EQ(triggerLine(), before) << readLog(ini);
}

TEST_F(SettingsPanel, RecordedFullScreenShortcutReplacesTheOldOneAndResetRestoresIt) {
    // Another client holds Shift+Super+8 before the app starts.
    platform::x11::X11Connection other(x->display());
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other.get());
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, '8');
    ASSERT_TRUE(codes);
    for (int lock : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)})
        xcb_grab_key(other.get(), 1, other.rootWindow(), static_cast<uint16_t>(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4 | lock),
                     codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::free(xcb_get_input_focus_reply(other.get(), xcb_get_input_focus(other.get()), nullptr));
    std::free(codes);
    xcb_key_symbols_free(symbols);

    openSettings();
    const fs::path library = home->path() / ".quillora" / "images";
    // Far enough down that the row sits mid-panel.
    ASSERT_TRUE(scrollTo("Whiteboard_shortcut")) << readLog(log);
    auto recorder = control("settings_controls tab=general", "Full_screen_shortcut");
    ASSERT_TRUE(recorder) << readLog(log);
    EXPECT_FALSE(control("settings_controls tab=general", "Reset_Full_screen")) << "defaults show no reset";

    // The combination another client holds is refused; the shortcut stays.
    clickAt(*recorder);
    ASSERT_TRUE(waitForCount("shortcut_recording name=fullScreen", 1)) << readLog(log);
    input->pressChord({"Shift_L", "Super_L", "8"});
    ASSERT_TRUE(waitForLog("shortcut_refused name=fullScreen shortcut=Shift+Super+8 reason=taken")) << readLog(log);
    input->pressChord({"Shift_L", "Super_L", "9"});
    ASSERT_TRUE(waitForLog("shortcut_recorded name=fullScreen shortcut=Shift+Super+9")) << readLog(log);
    ASSERT_TRUE(waitForControl("settings_controls tab=general", "Reset_Full_screen")) << readLog(log);

    // The new shortcut captures; the old one no longer does.
    input->pressChord({"Super_L", "Shift_L", "9"});
    ASSERT_TRUE(waitForCount("capture_saved kind=fullScreen", 1)) << readLog(log);
    input->pressChord({"Shift_L", "Super_L", "1"});
    input->pressChord({"Super_L", "Shift_L", "9"});
    ASSERT_TRUE(waitForCount("capture_saved kind=fullScreen", 2)) << readLog(log);
    // Keys arrive in order: had the old shortcut fired, its capture would have come first.
    EXPECT_TRUE(qt::waitUntil([&] { return captures(library).size() == 2; }, 20s)) << captures(library).size();
    EXPECT_EQ(countOf(readLog(log), "capture_saved kind=fullScreen"), 2);

    // Each capture hides the panel while it grabs the screen and shows it again, and its save
    // reloads the library, which rebuilds the page: the positions to click are those the panel
    // logs once it is back after the last capture.
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            const std::string text = readLog(log);
            const auto logged = text.rfind("settings_controls tab=general");
            return logged != std::string::npos && logged > text.rfind("capture_saved kind=fullScreen");
        },
        20s))
        << readLog(log);
    // Reset restores Shift+Super+1 and hides the button.
    if (!control("settings_controls tab=general", "Reset_Full_screen")) {
        // The rebuilt page may have come back scrolled elsewhere: the row is brought into view again.
        ASSERT_TRUE(scrollTo("Reset_Full_screen")) << readLog(log);
    }
    clickControl("settings_controls tab=general", "Reset_Full_screen");
    ASSERT_TRUE(waitForLog("shortcut_reset name=fullScreen")) << readLog(log);
    input->pressChord({"Shift_L", "Super_L", "1"});
    ASSERT_TRUE(waitForCount("capture_saved kind=fullScreen", 3)) << readLog(log);
    input->pressChord({"Super_L", "Shift_L", "9"});
    input->pressChord({"Shift_L", "Super_L", "1"});
    ASSERT_TRUE(waitForCount("capture_saved kind=fullScreen", 4)) << readLog(log);
    EXPECT_TRUE(qt::waitUntil([&] { return captures(library).size() == 4; }, 20s)) << captures(library).size();
}

TEST_F(SettingsPanel, LaunchAtLoginWritesAValidEntryAndFlipsBackWhenItCannot) {
    openSettings();
    const fs::path entry = home->path() / ".config" / "autostart" / "quillora.desktop";
    clickControl("settings_controls tab=general", "Launch_at_login");
    ASSERT_TRUE(waitForLog("login_item enabled=1")) << readLog(log);
    ASSERT_TRUE(fs::exists(entry));
    auto validate = qt::runProcess({"desktop-file-validate", entry.string()}, 30s, env);
    EXPECT_EQ(validate.exitCode, 0) << validate.output;
    EXPECT_TRUE(validate.output.empty()) << validate.output;
    EXPECT_NE(platform::readFile(entry).find("Exec=" + std::string(QUILLORA_APP)), std::string::npos) << platform::readFile(entry);

    clickControl("settings_controls tab=general", "Launch_at_login");
    ASSERT_TRUE(waitForLog("login_item enabled=0")) << readLog(log);
    EXPECT_FALSE(fs::exists(entry));

    // A file where the autostart folder should be: the switch goes back to off.
    fs::remove(entry.parent_path());
    platform::writeFileAtomically(entry.parent_path(), std::string_view("in the way"));
    clickControl("settings_controls tab=general", "Launch_at_login");
    ASSERT_TRUE(waitForLog("login_item_failed enabled=0")) << readLog(log);
}

TEST_F(SettingsPanel, AcknowledgementsOpenInTheirOwnWindow) {
    openSettings();
    auto row = scrollTo("Acknowledgements");
    ASSERT_TRUE(row) << readLog(log);
    clickAt(*row);
    std::string id;
    ASSERT_TRUE(qt::waitUntil(
        [&] {
            auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Acknowledgements"}, 20s, env);
            id = found.output.substr(0, found.output.find('\n'));
            return found.exitCode == 0 && !id.empty();
        },
        30s))
        << readLog(log);
    auto hints = qt::runProcess({"xprop", "-id", id, "WM_NORMAL_HINTS"}, 20s, env);
    EXPECT_NE(hints.output.find("minimum size: 420 by 320"), std::string::npos) << hints.output;
}

// The app installed by scripts/install-user.sh in a temporary ROOT, on a private X server and
// session bus, against a loopback HTTPS feed signed with a key made for the test: the user's check
// (quillora --check-for-updates) downloads and stages the next version, a screen lock announced
// by the owner of org.freedesktop.ScreenSaver installs it and the new version's program runs; a
// flipped byte in the archive fails the cycle and changes nothing.
// GLib names a field "signals", which Qt defines as a macro: GLib comes first.
#include <gio/gio.h>

#include "UpdateFixtures.h"

#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/update/Update.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>

namespace platform = quillora::platform;
namespace upd = quillora::platform::update;
namespace fx = quillora::platform::update::fixtures;
namespace qt = quillora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char running[] = "0.1.0";
constexpr char next[] = "0.1.1";
constexpr char installID[] = "6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B";

std::string readLog(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

// Claims org.freedesktop.ScreenSaver on the bus and announces a lock, as a screen locker does.
class ScreenSaverOwner {
public:
    explicit ScreenSaverOwner(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) throw std::runtime_error(error ? error->message : "no bus");
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "RequestName", g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) throw std::runtime_error(error ? error->message : "RequestName");
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) throw std::runtime_error("the screen saver name is taken");
    }
    ~ScreenSaverOwner() { g_object_unref(bus_); }
    void announceLock() {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                                      g_variant_new("(b)", TRUE), nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    GDBusConnection* bus_ = nullptr;
};

class InstalledApp : public ::testing::Test {
protected:
    // How fast the X server's clock runs (its screen-saver idle time with it).
    virtual int serverClockRate() const { return 1; }
    void SetUp() override {
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{
            .width = 1024, .height = 800, .windowManager = true, .trayHost = true, .clockRate = serverClockRate()});
        home = std::make_unique<qt::TempHome>();
        x->exportDisplay();
        bus = std::make_unique<platform::atspi::testing::TestBus>();
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC",
               "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
        root = home->path() / "root";
        served = home->path() / "served";
        fs::create_directories(served);
        log = home->path() / "app.log";
        const auto installed = qt::runProcess({"bash", QUILLORA_INSTALL_SCRIPT, root.string()}, 120s, {"BUILD_DIR=" QUILLORA_BUILD_DIR});
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
        ASSERT_EQ(upd::currentVersion(root), running) << installed.output;
        server = std::make_unique<qt::LoopbackHttpsServer>(home->path() / "server", "204", qt::LoopbackHttpsServer::Files{served, false});
    }
    void TearDown() override {
        for (pid_t p : apps) qt::stopProcess(p);
    }
    // The next version's tree: its program only notes that it ran, and with which arguments. The
    // note is written aside and renamed into place, so a test that sees the file sees all of it.
    fx::FeedItem publishNext(bool flipAByte) {
        const std::string stub = "#!/bin/sh\nd=\"$(dirname \"$0\")/..\"\necho \"ran $*\" > \"$d/relaunched.part\" && mv \"$d/relaunched.part\" \"$d/relaunched\"\n";
        const fs::path file = served / "next.tar.gz";
        fx::writeTarGz(file, fx::versionTree(next, stub));
        std::string bytes = fx::readFile(file);
        fx::FeedItem item{next, server->url("/next.tar.gz"), bytes.size(), fx::sha256Hex(bytes)};
        item.descriptionHtml = "<p><strong>Quicker start</strong> and fixes.</p>";
        if (flipAByte) {
            bytes[bytes.size() / 2] ^= 0x20;
            fx::writeFile(file, bytes);
        }
        fx::writeFile(served / "feed.json", fx::envelope(fx::feedJSON({item}), key));
        return item;
    }
    // lookedJustNow: the updater's own schedule is not due, so the check under test is the user's.
    // welcomed: false leaves the first-run welcome to show at launch.
    void writeSettings(const std::string& extra = {}, bool lookedJustNow = true, bool welcomed = true) {
        const fs::path ini = home->path() / ".config" / "quillora" / "quillora.ini";
        fs::create_directories(ini.parent_path());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        platform::writeFileAtomically(
            ini, "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=" + std::string(welcomed ? "true" : "false") + "\n"
                 "com.quillora.privacy.installID=" + std::string(installID) + "\n"
                 "Updater.feedURL=" + server->url("/feed.json") + "\nUpdater.publicKeys=" + key.publicKeyBase64() +
                 "\nNetwork.extraCAFile=" + server->caFile().string() +
                 "\n" + (lookedJustNow ? "Updater.lastCheckTime=" + std::to_string(now) + "\n" : std::string()) + extra);
    }
    pid_t launch() {
        pid_t pid = qt::startProcess({(root / "current" / "bin" / "quillora").string()}, log.string(), env);
        apps.push_back(pid);
        return pid;
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds deadline = 90s) {
        return qt::waitUntil([&] { return readLog(log).find(text) != std::string::npos; }, deadline);
    }
    void askForACheck() {
        const auto asked = qt::runProcess({(root / "current" / "bin" / "quillora").string(), "--check-for-updates"}, 60s, env);
        ASSERT_EQ(asked.exitCode, 0) << readLog(log);
    }
    // The updater's own install offer ("Quillora <v> is ready to install"), once it is shown.
    std::string findOffer() {
        std::string offer;
        qt::waitUntil([&] {
            const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "is ready to install$"}, 20s, env);
            offer = found.output.substr(0, found.output.find('\n'));
            return !offer.empty();
        }, 30s);
        return offer;
    }
    // The first visible window whose name matches `name` (an xdotool pattern), once one shows.
    std::string findWindow(const std::string& name, std::chrono::milliseconds deadline = 30s) {
        std::string window;
        qt::waitUntil([&] {
            const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", name}, 20s, env);
            window = found.output.substr(0, found.output.find('\n'));
            return !window.empty();
        }, deadline);
        return window;
    }
    // Presses Return on the install offer (again until the install begins: the window may not
    // have the keyboard yet when it is first found; never after, when a Return would answer the
    // message that follows), then waits for `logged`.
    bool acceptOffer(const std::string& offer, const std::string& logged) {
        const bool pressed = qt::waitUntil([&] {
            qt::runProcess({"xdotool", "windowactivate", "--sync", offer}, 20s, env);
            qt::runProcess({"xdotool", "key", "--clearmodifiers", "Return"}, 20s, env);
            return qt::waitUntil([&] { return readLog(log).find("update_installing reason=asked") != std::string::npos; }, 1s);
        }, 30s);
        return pressed && waitForLog(logged, 30s);
    }
    // The words of a window as the user reads them, lower case without spaces (dark or light).
    std::string readWindow(const std::string& window) {
        const fs::path shot = home->path() / "window.png", big = home->path() / "window-big.png", negated = home->path() / "window-neg.png";
        qt::runProcess({"import", "-window", window, "-depth", "8", "PNG24:" + shot.string()}, 30s, env);
        qt::runProcess({"convert", shot.string(), "-resize", "200%", big.string()}, 30s);
        qt::runProcess({"convert", big.string(), "-negate", negated.string()}, 30s);
        std::string text = qt::runProcess({"tesseract", big.string(), "-", "--psm", "6"}, 60s).output + " " +
                           qt::runProcess({"tesseract", negated.string(), "-", "--psm", "6"}, 60s).output;
        text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }
    std::vector<std::string> versions() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root / "versions")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<qt::Xvfb> x;
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<platform::atspi::testing::TestBus> bus;
    std::unique_ptr<qt::LoopbackHttpsServer> server;
    std::vector<std::string> env;
    fx::SigningKey key;
    fs::path root, served, log;
    std::vector<pid_t> apps;
};

TEST_F(InstalledApp, TheUsersCheckStagesTheNextVersionAndAScreenLockInstallsIt) {
    publishNext(false);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\n");
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    askForACheck();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);
    EXPECT_EQ(upd::currentVersion(root), running) << "nothing switches before the install";

    // The feed request carries the install identifier, lower-cased; the archive request none.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/feed.json");
    std::string lower = installID;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(requests[0].headers.find("\"X-Quillora-Install\": \"" + lower + "\""), std::string::npos) << requests[0].headers;
    EXPECT_EQ(requests[1].path, "/next.tar.gz");
    EXPECT_EQ(requests[1].headers.find("X-Quillora"), std::string::npos) << requests[1].headers;
    // The user asked, so the update is offered even though it would install by itself; the offer is
    // left unanswered here and the update stays held for the quiet moment.
    ASSERT_FALSE(findOffer().empty()) << "no install offer after the user's check\n" << readLog(log);

    // A lock announced by a client that does not own the name is not the screen saver's: nothing.
    qt::runProcess({"dbus-send", "--session", "--type=signal", "/org/freedesktop/ScreenSaver",
                    "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true"}, 20s, env);
    // The owner's announcement installs (repeated until seen: the app may still be learning the owner).
    ScreenSaverOwner saver(bus->address());
    ASSERT_TRUE(qt::waitUntil([&] {
        saver.announceLock();
        return readLog(log).find("update_installing reason=quiet") != std::string::npos;
    }, 60s)) << readLog(log);
    EXPECT_EQ(readLog(log).find("update_installing reason=quiet"), readLog(log).rfind("update_installing reason=quiet"));
    ASSERT_TRUE(qt::waitUntil([&] { return upd::currentVersion(root) == next; }, 30s));
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / next);
    EXPECT_EQ(versions(), (std::vector<std::string>{running, next})) << "the previous version stays";
    // The new version's program was started (by its argument vector) and the old copy quit.
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(root / "versions" / next / "relaunched"); }, 30s)) << readLog(log);
    EXPECT_EQ(fx::readFile(root / "versions" / next / "relaunched"), "ran \n");
    EXPECT_EQ(qt::waitProcess(app, 60s), 0) << readLog(log);
}

// With automatic updates on, a check the user asks for still ends in the offer once the download is
// ready: its default button installs at once (through the app's unsaved-work guard) and restarts.
TEST_F(InstalledApp, WithAutomaticInstallsOnTheUsersCheckOffersTheInstallAndItsDefaultButtonRestarts) {
    publishNext(false);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\nUpdater.automaticallyDownloadsUpdates=true\n");
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    askForACheck();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);
    const std::string offer = findOffer();
    ASSERT_FALSE(offer.empty()) << "no install offer after the user's check\n" << readLog(log);
    EXPECT_EQ(upd::currentVersion(root), running) << "the offer waits for the user's word";
    ASSERT_TRUE(qt::waitUntil([&] {
        qt::runProcess({"xdotool", "windowactivate", "--sync", offer}, 20s, env);
        qt::runProcess({"xdotool", "key", "--clearmodifiers", "Return"}, 20s, env);
        return readLog(log).find("update_installing reason=asked") != std::string::npos;
    }, 30s, 1s)) << readLog(log);
    EXPECT_EQ(readLog(log).find("update_installing reason=quiet"), std::string::npos) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return upd::currentVersion(root) == next; }, 30s)) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(root / "versions" / next / "relaunched"); }, 30s)) << readLog(log);
    EXPECT_EQ(qt::waitProcess(app, 60s), 0) << readLog(log);
}

// The install now ends the old copy even while a window that turns its close away is open (the
// first-run welcome card, or the setup window): the new copy is started and the old one is gone.
TEST_F(InstalledApp, AnInstallAndRestartEndsTheAppWhileAWindowTurnsItsCloseAway) {
    publishNext(false);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\n", true, false);
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    ASSERT_FALSE(findWindow("^(Welcome to Quillora|Quillora Setup)$").empty()) << "no first-run window\n" << readLog(log);
    askForACheck();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);
    const std::string offer = findWindow("is ready to install$");
    ASSERT_FALSE(offer.empty()) << "no install offer after the user's check\n" << readLog(log);
    ASSERT_TRUE(acceptOffer(offer, "update_installing reason=asked")) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(root / "versions" / next / "relaunched"); }, 30s)) << readLog(log);
    EXPECT_EQ(qt::waitProcess(app, 60s), 0) << "the old copy stayed up beside the new one\n" << readLog(log);
    EXPECT_NE(readLog(log).find("terminate reason=update"), std::string::npos) << readLog(log);
}

// A staged update that cannot be installed (its program went missing): the user who asked for the
// restart is told, nothing switches, the app keeps running and the update stays held for the quit.
TEST_F(InstalledApp, AnInstallThatFailsIsToldAndTheAppKeepsRunning) {
    publishNext(false);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\n");
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    askForACheck();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);
    const std::string offer = findWindow("is ready to install$");
    ASSERT_FALSE(offer.empty()) << readLog(log);
    fs::remove(root / "versions" / next / "bin" / "quillora");
    ASSERT_TRUE(acceptOffer(offer, "update_install_failed")) << readLog(log);
    EXPECT_EQ(readLog(log).find("update_installed"), std::string::npos) << readLog(log);
    const std::string box = findWindow("^Quillora$");
    ASSERT_FALSE(box.empty()) << "no word to the user\n" << readLog(log);
    std::string read;
    EXPECT_TRUE(qt::waitUntil([&] {
        read = readWindow(box);
        return read.find("couldnotbeinstalled") != std::string::npos;
    }, 60s, 500ms)) << read;
    EXPECT_EQ(upd::currentVersion(root), running);
    EXPECT_TRUE(qt::processRunning(app)) << "the app went away\n" << readLog(log);
}

// Installed, but the new version's program cannot be started: the user is told it starts next time
// (instead of the app vanishing without a word), and the app ends once they dismissed the message.
TEST_F(InstalledApp, ARestartThatFailsAfterTheInstallIsToldBeforeTheAppEnds) {
    publishNext(false);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\n");
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    askForACheck();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);
    const std::string offer = findWindow("is ready to install$");
    ASSERT_FALSE(offer.empty()) << readLog(log);
    fs::permissions(root / "versions" / next / "bin" / "quillora", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(acceptOffer(offer, "update_relaunch_failed")) << readLog(log);
    EXPECT_NE(readLog(log).find(std::string("update_installed version=") + next), std::string::npos) << readLog(log);
    EXPECT_EQ(upd::currentVersion(root), next);
    const std::string box = findWindow("^Quillora$");
    ASSERT_FALSE(box.empty()) << "no word to the user\n" << readLog(log);
    std::string read;
    EXPECT_TRUE(qt::waitUntil([&] {
        read = readWindow(box);
        return read.find("couldnotbestarted") != std::string::npos;
    }, 60s, 500ms)) << read;
    EXPECT_TRUE(qt::processRunning(app)) << "the app ended before the user read why\n" << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] {
        qt::runProcess({"xdotool", "windowactivate", "--sync", box}, 20s, env);
        qt::runProcess({"xdotool", "key", "--clearmodifiers", "Return"}, 20s, env);
        return readLog(log).find("terminate reason=update") != std::string::npos;
    }, 30s, 1s)) << readLog(log);
    EXPECT_EQ(qt::waitProcess(app, 60s), 0) << readLog(log);
}

TEST_F(InstalledApp, AFlippedByteInTheArchiveFailsTheCycleAndChangesNothing) {
    publishNext(true);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\n");
    launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    askForACheck();
    ASSERT_TRUE(waitForLog("update_cycle_done held=false failed=true")) << readLog(log);
    EXPECT_EQ(readLog(log).find("update_ready"), std::string::npos) << readLog(log);
    EXPECT_EQ(upd::currentVersion(root), running);
    EXPECT_EQ(versions(), std::vector<std::string>{running});
}

// With automatic updates off, a look for updates only reads the feed: the update found is shown at
// once as the banner at the foot of the gallery panel ("Version 0.1.1 is ready", its summary and the
// "Update" pill), and nothing is downloaded until the user clicks it. The click fetches the update;
// the running version stays until the user says so. Nothing installs an update quietly in this
// mode, so the user who clicked is offered the install at once ("Quillora 0.1.1 is ready to
// install"): its default button installs it and starts the new version. (With automatic updates
// on, an update downloaded by the app's own looks waits for a quiet moment and is shown only once it
// is overdue; one the user asked for is offered the same way.)
TEST_F(InstalledApp, TheGalleryBannerShowsAFoundUpdateAndItsClickFetchesItAndOffersTheRestart) {
    publishNext(false);
    // Never looked before: the app looks by itself.
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\nUpdater.automaticallyDownloadsUpdates=false\n", false);
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    // The tray's panel, opened as a second launch opens it; opening it is a moment to look for an
    // update (the app's own look at launch may find it first).
    const auto second = qt::runProcess({(root / "current" / "bin" / "quillora").string()}, 60s, env);
    ASSERT_EQ(second.exitCode, 0) << readLog(log);
    std::string panel;
    ASSERT_TRUE(qt::waitUntil([&] {
        const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Quillora$"}, 20s, env);
        panel = found.output.substr(0, found.output.find('\n'));
        return !panel.empty();
    }, 30s)) << readLog(log);
    ASSERT_TRUE(waitForLog(std::string("update_found version=") + next + " automatic=false")) << readLog(log);
    // The look has ended (a click while one runs would not start another).
    ASSERT_TRUE(waitForLog("update_cycle_done")) << readLog(log);
    const std::string geometry = qt::runProcess({"xdotool", "getwindowgeometry", "--shell", panel}, 20s, env).output;
    std::smatch gx, gy, gh;
    ASSERT_TRUE(std::regex_search(geometry, gx, std::regex("X=(\\d+)")) && std::regex_search(geometry, gy, std::regex("Y=(\\d+)")) &&
                std::regex_search(geometry, gh, std::regex("HEIGHT=(\\d+)")))
        << geometry;
    const int left = std::stoi(gx[1]), top = std::stoi(gy[1]), height = std::stoi(gh[1]);
    // The banner reads as the user sees it (the dark panel inverted for the reader).
    std::string read;
    auto squashed = [](std::string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        return t;
    };
    EXPECT_TRUE(qt::waitUntil([&] {
        const fs::path shot = home->path() / "panel.png", prepared = home->path() / "panel-ocr.png";
        qt::runProcess({"import", "-window", panel, "-depth", "8", "PNG24:" + shot.string()}, 30s, env);
        qt::runProcess({"convert", shot.string(), "-gravity", "South", "-crop", "100%x90+0+0", "+repage", "-negate", "-resize", "200%",
                        prepared.string()},
                       30s);
        read = squashed(qt::runProcess({"tesseract", prepared.string(), "-", "--psm", "6"}, 60s).output);
        return read.find("version0.1.1isready") != std::string::npos && read.find("update") != std::string::npos;
    }, 60s, 500ms)) << "the foot of the panel read: " << read << "\n" << readLog(log);
    EXPECT_NE(read.find("quickerstart"), std::string::npos) << read;
    // The banner (under the header, the whole of it one button) is clicked on its title, where the
    // reader found the word "Version" in the image it read: twice the panel's size, its top tenth cut.
    const std::string words =
        qt::runProcess({"tesseract", (home->path() / "panel-ocr.png").string(), "-", "--psm", "6", "tsv"}, 60s).output;
    std::optional<std::pair<int, int>> title; // where to click, on the screen
    std::istringstream rows(words);
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> cells;
        std::istringstream cellsOf(row);
        for (std::string cell; std::getline(cellsOf, cell, '\t');) cells.push_back(cell);
        if (cells.size() < 12 || squashed(cells[11]) != "version") continue;
        const int wordLeft = std::stoi(cells[6]), wordTop = std::stoi(cells[7]), wordWidth = std::stoi(cells[8]),
                  wordHeight = std::stoi(cells[9]);
        title = std::pair(left + (wordLeft + wordWidth / 2) / 2, top + (height - height * 9 / 10) + (wordTop + wordHeight / 2) / 2);
        break;
    }
    ASSERT_TRUE(title) << words;
    platform::x11::X11Connection c(x->display());
    platform::x11::SyntheticInput input(c);
    // Only the feed was read so far: the archive waits for the user's word.
    EXPECT_EQ(readLog(log).find("update_ready"), std::string::npos) << readLog(log);
    input.movePointer(title->first, title->second);
    input.click(1);
    input.sync();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);
    EXPECT_EQ(upd::currentVersion(root), running) << "nothing switches before the install";

    std::string offer;
    ASSERT_TRUE(qt::waitUntil([&] {
        const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "is ready to install$"}, 20s, env);
        offer = found.output.substr(0, found.output.find('\n'));
        return !offer.empty();
    }, 30s)) << "no install offer after the click\n" << readLog(log);
    EXPECT_EQ(upd::currentVersion(root), running) << "the offer waits for the user's word";
    // Return on the offer presses its default button (pressed again until the app says it installs:
    // the window may not have the keyboard yet when it is first found).
    ASSERT_TRUE(qt::waitUntil([&] {
        qt::runProcess({"xdotool", "windowactivate", "--sync", offer}, 20s, env);
        qt::runProcess({"xdotool", "key", "--clearmodifiers", "Return"}, 20s, env);
        return readLog(log).find("update_installing reason=asked") != std::string::npos;
    }, 30s, 1s)) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return upd::currentVersion(root) == next; }, 30s)) << readLog(log);
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(root / "versions" / next / "relaunched"); }, 30s)) << readLog(log);
    EXPECT_EQ(qt::waitProcess(app, 60s), 0) << readLog(log);
}

TEST_F(InstalledApp, AWaitingUpdateIsInstalledWhenTheAppIsTerminatedWithoutRelaunching) {
    publishNext(false);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\n");
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    askForACheck();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);
    ::kill(app, SIGTERM);
    EXPECT_EQ(qt::waitProcess(app, 60s), 0) << readLog(log);
    EXPECT_EQ(upd::currentVersion(root), next);
    EXPECT_FALSE(fs::exists(root / "versions" / next / "relaunched")) << "a quit does not relaunch";
}

} // namespace

namespace {

TEST_F(InstalledApp, AfterAnUpdateTheUserBackAtTheKeyboardSeesTheToastAndItsClickOpensWhatsNew) {
    writeSettings("UpdateNotifier.lastRunVersion=0.0.9\n");
    launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    platform::x11::X11Connection c(x->display());
    platform::x11::SyntheticInput input(c);
    // The user is at the keyboard: the pointer moves until the announcement comes.
    int step = 0;
    ASSERT_TRUE(qt::waitUntil([&] {
        input.movePointer(300 + (step++ % 2) * 20, 300);
        input.sync();
        return readLog(log).find("update_toast title=Updated to 0.1.0") != std::string::npos;
    }, 60s)) << readLog(log);
    const std::string text = readLog(log);
    EXPECT_NE(text.find("update_announced version=0.1.0"), std::string::npos);
    EXPECT_NE(text.find("subtitle=Updates that check themselves, what's new"), std::string::npos) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(update_toast title=Updated to 0\.1\.0 .* x=(-?\d+) y=(-?\d+) w=(\d+) h=(\d+))")));
    const int cx = std::stoi(m[1]) + std::stoi(m[3]) / 2, cy = std::stoi(m[2]) + std::stoi(m[4]) / 2;
    input.movePointer(cx, cy);
    input.sync();
    input.click(1);
    input.sync();
    ASSERT_TRUE(waitForLog("whats_new_shown", 30s)) << readLog(log);
    const std::string after = readLog(log);
    const std::string card = after.substr(after.find("whats_new_shown"));
    EXPECT_NE(card.find("In version 0.1.0."), std::string::npos) << card;
    EXPECT_NE(card.find("Updates that check themselves Quillora looks for a signed update"), std::string::npos) << card;
    EXPECT_NE(readLog(home->path() / ".config" / "quillora" / "quillora.ini").find("UpdateNotifier.lastRunVersion=0.1.0"), std::string::npos);
}

} // namespace

namespace {

// The X server's clock runs 60 times faster than the app's: a few real seconds without input are
// minutes of idle time to the screen-saver extension the app reads, while the app's own minute
// timer keeps real time.
class InstalledAppOnAFastServerClock : public InstalledApp {
protected:
    int serverClockRate() const override { return 60; }
};

// The idle seconds of every quiet-install look logged so far.
std::vector<long> quietLooks(const std::string& text) {
    std::vector<long> out;
    const std::regex look(R"(update_quiet_check idle=(\d+) locked=(\w+) busy=(\w+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), look); it != std::sregex_iterator(); ++it)
        out.push_back(std::stol((*it)[1]));
    return out;
}

TEST_F(InstalledAppOnAFastServerClock, AReadyUpdateWaitsWhileTheUserWorksAndInstallsOnceTheyHaveBeenAwayTenMinutes) {
    publishNext(false);
    writeSettings("UpdateNotifier.lastRunVersion=" + std::string(running) + "\n");
    const pid_t app = launch();
    ASSERT_TRUE(waitForLog("setup_finished")) << readLog(log);
    platform::x11::X11Connection c(x->display());
    platform::x11::SyntheticInput input(c);
    askForACheck();
    ASSERT_TRUE(waitForLog(std::string("update_ready version=") + next)) << readLog(log);

    // The user keeps working (the pointer moves every quarter second, about 15 s of server time)
    // until the coordinator's first look, a minute after the update became ready: it stays held.
    int step = 0;
    ASSERT_TRUE(qt::waitUntil([&] {
        input.movePointer(300 + (step++ % 2) * 20, 300);
        input.sync();
        return !quietLooks(readLog(log)).empty();
    }, 150s, 250ms)) << readLog(log);
    const std::vector<long> whileWorking = quietLooks(readLog(log));
    EXPECT_LT(whileWorking.front(), 600) << readLog(log);
    EXPECT_EQ(readLog(log).find("update_installing"), std::string::npos) << "installed under the user's hands";
    EXPECT_EQ(upd::currentVersion(root), running);

    // The user goes away: the next look finds more than ten minutes without input and installs.
    ASSERT_TRUE(waitForLog("update_installing reason=quiet", 150s)) << readLog(log);
    const std::string text = readLog(log);
    const std::vector<long> looks = quietLooks(text.substr(0, text.find("update_installing reason=quiet")));
    ASSERT_GE(looks.size(), 2u) << text;
    EXPECT_GE(looks.back(), 600) << text;
    ASSERT_TRUE(qt::waitUntil([&] { return upd::currentVersion(root) == next; }, 30s)) << readLog(log);
    EXPECT_EQ(versions(), (std::vector<std::string>{running, next}));
    // Installed quietly and relaunched into the new version, which runs.
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(root / "versions" / next / "relaunched"); }, 30s)) << readLog(log);
    EXPECT_EQ(qt::waitProcess(app, 60s), 0) << readLog(log);
}

} // namespace

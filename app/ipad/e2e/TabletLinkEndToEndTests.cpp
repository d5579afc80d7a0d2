// The app, a private avahi-daemon and the command-line tablet share one private network namespace
// (loopback plus one end of a veth pair with a private address; the buses on path sockets): the QR
// code on screen carries the URL that `quillora --pair-ipad` prints, both services are advertised
// with the device id, the tablet finds and pairs with the app, the celebration reads "Ready", the
// first capture into an empty library reaches the tablet whole, a capture taken while the tablet is
// away reaches it when it comes back, a flood of silent connections stays within the handshake cap,
// and images from the tablet land in the library without their metadata.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/mount.h>
#include <csignal>

#include <algorithm>
#include <regex>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <atomic>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "../link/tests/LinkTestSupport.h"
#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/ImageCodec.h"
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

namespace qt = quillora::testing;
namespace platform = quillora::platform;
namespace pairing = quillora::pairing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
    try {
        return platform::readFile(file);
    } catch (...) {
        return {};
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<fs::path> filesWith(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == extension) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

int threadsOf(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); it != fs::directory_iterator(); ++it)
        ++count;
    return count;
}

// A plain TCP connection that never starts TLS.
int silentConnection(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string sha256Of(const fs::path& file) {
    const std::string bytes = readText(file);
    return pairing::sha256Hex(pairing::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A keyring that takes every call and answers none, as a keyring daemon that is still starting
// or hangs: it owns the Secret Service's name on a session bus and drops whatever is sent to it.
// Closed, it leaves the bus, which fails the calls it held at once.
class SilentKeyring {
public:
    explicit SilentKeyring(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            failure = error ? error->message : "no connection";
            if (error) g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(connection_, &SilentKeyring::drop, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            failure = error ? error->message : "RequestName failed";
            if (error) g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) failure = "the keyring's name is taken";
    }
    ~SilentKeyring() { close(); }
    void close() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    std::string failure;
    std::atomic<int> calls{0};

private:
    static GDBusMessage* drop(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        ++static_cast<SilentKeyring*>(self)->calls;
        g_object_unref(message);
        return nullptr;
    }
    GDBusConnection* connection_ = nullptr;
};

class TabletLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The namespace is entered before any thread or child exists, so every child shares it.
        if (::geteuid() != 0) {
            skipReason_ = "a private network namespace needs root";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            skipReason_ = std::string("network namespaces are unavailable: ") + std::strerror(errno);
            return;
        }
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
              {"ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
              {"ip", "addr", "add", "10.77.0.1/24", "dev", "qv0"},
              {"ip", "link", "set", "qv0", "up"},
              {"ip", "link", "set", "qv1", "up"}}) {
            if (qt::runProcess(command, 20s).exitCode != 0) {
                skipReason_ = "could not set up the private network (" + command[3] + ")";
                return;
            }
        }
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        home = std::make_unique<qt::TempHome>();
        x = std::make_unique<qt::Xvfb>(qt::Xvfb::Options{.width = 800, .height = 600, .windowManager = true, .trayHost = true});
        const fs::path folder = home->path();
        const fs::path socket = folder / "system_bus_socket";
        std::ofstream(folder / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" << socket.string() << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
               "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
               "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/></policy></busconfig>\n";
        children.push_back(qt::startProcess({"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork"},
                                            (folder / "bus.log").string()));
        ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(socket); }, 20s)) << readText(folder / "bus.log");
        bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket.string();
        std::ofstream(folder / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=qv0\nenable-dbus=yes\n"
                                                "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        ASSERT_NO_FATAL_FAILURE(startAvahi());
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1", bus};
        fs::create_directories(folder / ".config" / "quillora");
        platform::writeFileAtomically(folder / ".config" / "quillora" / "quillora.ini",
                                      std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"));
        appLog = folder / "app.log";
        peerState = folder / "tablet";
    }

    void TearDown() override {
        if (avahi > 0) {
            ::kill(avahi, SIGCONT);
            qt::stopProcess(avahi);
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) qt::stopProcess(*it);
    }

    // avahi-daemon on the private system bus; each start writes a log of its own.
    void startAvahi() {
        const fs::path folder = home->path();
        // avahi-daemon keeps its pid file and socket under /run: it gets a /run of its own.
        const std::string script = "mount -t tmpfs quillora-avahi /run && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits "
                                   "--no-proc-title -f " + (folder / "avahi.conf").string();
        avahiLog = folder / ("avahi-" + std::to_string(++avahiStarts) + ".log");
        avahi = qt::startProcess({"unshare", "--mount", "/bin/sh", "-c", script}, avahiLog.string(), {bus});
        ASSERT_TRUE(qt::waitUntil([&] { return readText(avahiLog).find("Server startup complete") != std::string::npos; }, 30s))
            << readText(avahiLog);
    }
    void stopAvahi() {
        ASSERT_GT(avahi, 0);
        qt::stopProcess(avahi);
        avahi = -1;
    }

    // Whether `type` is advertised under `name` on the veth (as a tablet on the network sees it).
    bool advertised(const std::string& type, const std::string& name) {
        lastListing = qt::runProcess({"avahi-browse", "-rpt", type}, 30s, {bus}).output;
        return lastListing.find("=;qv0;IPv4;" + name + ";" + type) != std::string::npos;
    }
    // What the last look found and what the daemon logged, for a failure's message.
    std::string mdnsState() {
        return "avahi-browse found:\n" + lastListing + "avahi-daemon logged:\n" + readText(avahiLog) + "\nthe app logged:\n" + readText(appLog);
    }

    // Starts the app with `extraSettings` added to what it stored before: its device id stays, so a
    // tablet paired with an earlier run finds it again.
    pid_t launchApp(const std::string& extraSettings = {}) {
        const fs::path ini = home->path() / ".config" / "quillora" / "quillora.ini";
        std::string stored = readText(ini);
        const auto general = stored.find("[General]\n");
        if (general == std::string::npos) stored = "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n" + stored;
        stored.insert(stored.find("[General]\n") + std::string("[General]\n").size(), extraSettings);
        platform::writeFileAtomically(ini, stored);
        const pid_t app = qt::startProcess({QUILLORA_APP}, appLog.string(), env);
        children.push_back(app);
        return app;
    }
    void quitApp(pid_t app) {
        qt::stopProcess(app);
        std::erase(children, app);
    }

    // Opens the pairing sheet of the running app and pairs a tablet whose state lives in `state`;
    // with `stay`, the tablet keeps the pairing's session (started in the background, its output
    // in `log`). Returns the pairing URL's payload; the tablet's pid in `stayer`.
    pairing::QRPairingPayloadV6 pairTablet(const fs::path& state, const std::string& name, bool stay = false,
                                           pid_t* stayer = nullptr, const std::string& log = {}) {
        const auto asked = qt::runProcess({QUILLORA_APP, "--pair-ipad"}, 40s, env);
        EXPECT_EQ(asked.exitCode, 0) << readText(appLog);
        const std::string url = trimmed(asked.output);
        const auto payload = pairing::QRCodec::decode(url);
        std::vector<std::string> args{QUILLORA_PEER, "pair", url, "--name", name, "--browse", "--state", state.string(), "--timeout", "20"};
        if (stay) {
            args.insert(args.end(), {"--stay", "--out", (state / "inbox").string()});
            const fs::path output = home->path() / log;
            *stayer = qt::startProcess(args, output.string(), {bus});
            children.push_back(*stayer);
            EXPECT_TRUE(qt::waitUntil([&] { return readText(output).find("staying") != std::string::npos; }, 60s)) << readText(output);
        } else {
            const auto paired = qt::runProcess(args, 90s, {bus});
            EXPECT_EQ(paired.exitCode, 0) << readText(appLog);
        }
        return payload;
    }

    int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    bool appLogged(const std::string& text, std::chrono::milliseconds limit = 30s) {
        return qt::waitUntil([&] { return readText(appLog).find(text) != std::string::npos; }, limit);
    }

    fs::path screenshot(const std::string& name) {
        const fs::path shot = home->path() / name;
        qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + shot.string()}, 30s, env);
        return shot;
    }

    qt::ProcessResult peer(std::vector<std::string> args) {
        args.insert(args.begin(), QUILLORA_PEER);
        args.insert(args.end(), {"--browse", "--state", peerState.string(), "--timeout", "20"});
        return qt::runProcess(args, 90s, {bus});
    }
    pid_t startPeer(std::vector<std::string> args, const std::string& log) {
        args.insert(args.begin(), QUILLORA_PEER);
        args.insert(args.end(), {"--browse", "--state", peerState.string(), "--timeout", "20"});
        const pid_t pid = qt::startProcess(args, (home->path() / log).string(), {bus});
        children.push_back(pid);
        return pid;
    }

    static inline std::string skipReason_;
    pid_t avahi = -1;
    int avahiStarts = 0;
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<qt::Xvfb> x;
    std::vector<pid_t> children;
    std::vector<std::string> env;
    std::string bus;
    fs::path avahiLog, appLog, peerState;
    std::string lastListing;
};

} // namespace

TEST_F(TabletLink, PairsByTheCodeOnScreenThenCapturesAndImagesTravelBothWays) {
    // The library starts empty: its first capture goes to the tablet like every later one.
    const fs::path library = home->path() / ".quillora" / "images";
    const pid_t app = qt::startProcess({QUILLORA_APP}, appLog.string(), env);
    children.push_back(app);
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);

    // The running copy opens its pairing sheet and prints the window's URL.
    const auto asked = qt::runProcess({QUILLORA_APP, "--pair-ipad"}, 40s, env);
    ASSERT_EQ(asked.exitCode, 0) << readText(appLog);
    const std::string url = trimmed(asked.output);
    ASSERT_EQ(url.rfind("quillora://pair?p=", 0), 0u) << url;
    EXPECT_TRUE(appLogged("listening on port ")) << readText(appLog);
    const auto payload = pairing::QRCodec::decode(url);

    // The code on screen carries exactly that URL (once the local network is found to work).
    std::string decoded;
    ASSERT_TRUE(qt::waitUntil([&] {
        decoded = trimmed(qt::runProcess({"zbarimg", "--raw", "-q", screenshot("code.png").string()}, 30s).output);
        return decoded == url;
    }, 60s, 500ms)) << "zbarimg read: " << decoded << "\n" << readText(appLog);

    // Both services are advertised under the device id.
    for (const std::string type : {"_qlora-pair._tcp", "_qlora-back._tcp"}) {
        std::string listing;
        EXPECT_TRUE(qt::waitUntil([&] {
            listing = qt::runProcess({"avahi-browse", "-rpt", type}, 30s, {bus}).output;
            return listing.find("=;qv0;IPv4;" + payload.macAppDeviceId + ";" + type) != std::string::npos;
        }, 30s, 500ms)) << listing;
    }

    // The tablet finds the pairing service over mDNS and pairs; the celebration says "Ready".
    const auto paired = peer({"pair", url, "--name", "Field Tablet"});
    ASSERT_EQ(paired.exitCode, 0) << readText(appLog);
    // Pictures first (the celebration lasts about 5 s), reading them after: white text on the dark
    // celebration is read once inverted.
    std::vector<fs::path> shots;
    const auto shotsUntil = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < shotsUntil) shots.push_back(screenshot("ready-" + std::to_string(shots.size()) + ".png"));
    std::string ocr;
    bool readReady = false;
    std::reverse(shots.begin(), shots.end());
    for (const auto& shot : shots) {
        const fs::path prepared = home->path() / "ocr.png";
        // The screen's black margin is cut away (below the tray) so that only the panel is read.
        qt::runProcess({"convert", shot.string(), "-crop", "800x560+0+30", "+repage", "-fuzz", "3%", "-trim", "+repage", "-colorspace",
                        "Gray", "-negate", prepared.string()},
                       30s);
        ocr = qt::runProcess({"tesseract", prepared.string(), "stdout"}, 60s).output;
        if (ocr.find("Ready") != std::string::npos) {
            readReady = true;
            break;
        }
    }
    EXPECT_TRUE(readReady) << ocr << readText(appLog);
    const std::string tabletId = readText(peerState / "device-id");
    ASSERT_TRUE(qt::waitUntil([&] {
        try {
            const auto root = nlohmann::json::parse(readText(home->path() / ".quillora" / "pairing.json"));
            for (const auto& element : root.at("trusted_ipads"))
                if (element.at("device_id") == tabletId) return true;
        } catch (...) {
        }
        return false;
    }, 20s)) << readText(home->path() / ".quillora" / "pairing.json");

    // With the tablet connected again, the full-screen shortcut's capture reaches it whole.
    const fs::path inbox = home->path() / "inbox";
    const pid_t receiver = startPeer({"receive", "--count", "1", "--out", inbox.string()}, "receive.log");
    ASSERT_TRUE(appLogged("session re-established for")) << readText(appLog) << readText(home->path() / "receive.log");
    platform::x11::X11Connection connection(x->display());
    platform::x11::SyntheticInput input(connection);
    input.pressChord({"Shift_L", "Super_L", "1"});
    ASSERT_TRUE(qt::waitUntil([&] { return filesWith(library, ".png").size() == 1; }, 30s)) << readText(appLog);
    EXPECT_EQ(qt::waitProcess(receiver, 60s), 0) << readText(home->path() / "receive.log") << readText(appLog);
    const fs::path capture = filesWith(library, ".png").front();
    auto arrivedIn = [](const fs::path& folder) {
        std::vector<fs::path> arrived;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder, ec)) arrived.push_back(e.path());
        return arrived;
    };
    ASSERT_EQ(arrivedIn(inbox).size(), 1u);
    EXPECT_EQ(sha256Of(arrivedIn(inbox)[0]), sha256Of(capture));

    // The tablet goes away; a capture taken meanwhile waits in the queue and reaches it when it
    // comes back, without another capture.
    ASSERT_TRUE(appLogged("reconnect-loop ended")) << readText(appLog);
    input.pressChord({"Shift_L", "Super_L", "1"});
    ASSERT_TRUE(qt::waitUntil([&] { return filesWith(library, ".png").size() == 2; }, 30s)) << readText(appLog);
    fs::path awayCapture;
    for (const auto& file : filesWith(library, ".png"))
        if (file != capture) awayCapture = file;
    const fs::path laterInbox = home->path() / "inbox-later";
    const pid_t laterReceiver = startPeer({"receive", "--count", "1", "--out", laterInbox.string()}, "receive-later.log");
    EXPECT_EQ(qt::waitProcess(laterReceiver, 60s), 0) << readText(home->path() / "receive-later.log") << readText(appLog);
    ASSERT_EQ(arrivedIn(laterInbox).size(), 1u) << readText(appLog);
    EXPECT_EQ(sha256Of(arrivedIn(laterInbox)[0]), sha256Of(awayCapture));

    // Any peer on the network can open connections to the reconnect service: a flood of 200 that
    // never speaks leaves the app's threads within the handshake cap, and the tablet still gets in.
    std::string listing;
    std::uint16_t backPort = 0;
    ASSERT_TRUE(qt::waitUntil([&] {
        listing = qt::runProcess({"avahi-browse", "-rpt", "_qlora-back._tcp"}, 30s, {bus}).output;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("=;qv0;IPv4;", 0) != 0) continue;
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ';');) fields.push_back(field);
            if (fields.size() > 8) backPort = static_cast<std::uint16_t>(std::stoi(fields[8]));
        }
        return backPort != 0;
    }, 30s, 500ms)) << listing;
    const int threadsBefore = threadsOf(app);
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        const int fd = silentConnection("10.77.0.1", backPort);
        ASSERT_GE(fd, 0) << "connection " << i;
        flood.push_back(fd);
    }
    auto refused = [&] {
        const std::string text = readText(appLog);
        int count = 0;
        for (std::size_t at = text.find("refused connection: "); at != std::string::npos; at = text.find("refused connection: ", at + 1))
            ++count;
        return count;
    };
    // Eight wait in their handshake (until its 15 s deadline); the others are closed at once, by
    // the listener or by the cap on connections waiting to be taken.
    auto closedByApp = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || (p.revents & (POLLHUP | POLLERR));
    };
    EXPECT_TRUE(qt::waitUntil([&] { return std::count_if(flood.begin(), flood.end(), closedByApp) >= 180; }, 60s))
        << std::count_if(flood.begin(), flood.end(), closedByApp) << " closed, " << refused() << " refused";
    // Per handshake its thread and its connection's I/O thread, one watchdog, and a few of the
    // app's own that come and go.
    EXPECT_LE(threadsOf(app), threadsBefore + 2 * 8 + 1 + 4) << "threads before the flood: " << threadsBefore;
    for (int fd : flood) ::close(fd);
    // The tablet comes back through the same service (the sends below reconnect).

    // A JPEG with GPS data from the tablet lands as a capture without its EXIF, same size, same picture.
    const auto picture = quillora::ipad::link::testing::patternImage(320, 240);
    const fs::path photo = home->path() / "photo.jpg";
    platform::writeFileAtomically(photo, quillora::ipad::link::testing::jpegOf(picture, 95));
    ASSERT_EQ(qt::runProcess({"exiftool", "-overwrite_original", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
                              "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", photo.string()}, 30s).exitCode, 0);
    ASSERT_NE(qt::runProcess({"exiftool", "-s3", "-GPSLatitude", photo.string()}, 30s).output, "");
    ASSERT_EQ(peer({"send", photo.string(), "--content-type", "image/jpeg"}).exitCode, 0) << readText(appLog);
    ASSERT_TRUE(qt::waitUntil([&] { return filesWith(library, ".jpg").size() == 1; }, 30s)) << readText(appLog);
    const fs::path received = filesWith(library, ".jpg").front();
    EXPECT_EQ(received.filename().string().rfind("Quillora ", 0), 0u);
    EXPECT_EQ(trimmed(qt::runProcess({"exiftool", "-s3", "-EXIF:all", "-GPS:all", received.string()}, 30s).output), "");
    const std::string bytes = readText(received);
    const auto image = platform::decodeImage(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 320);
    ASSERT_EQ(image->height, 240);
    double difference = 0;
    for (std::size_t i = 0; i < image->pixels.size(); ++i) difference += std::abs(int(image->pixels[i]) - int(picture.pixels[i]));
    EXPECT_LT(difference / image->pixels.size(), 6.0);
    EXPECT_NE(qt::runProcess({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, 20s, env).output.find("image/png"),
              std::string::npos);

    // A HEIC from the tablet lands as JPEG.
    if (const auto heic = quillora::ipad::link::testing::heicOf(picture)) {
        const fs::path heicFile = home->path() / "photo.heic";
        platform::writeFileAtomically(heicFile, *heic);
        ASSERT_EQ(peer({"send", heicFile.string(), "--content-type", "image/heic"}).exitCode, 0) << readText(appLog);
        ASSERT_TRUE(qt::waitUntil([&] { return filesWith(library, ".jpg").size() == 2; }, 30s)) << readText(appLog);
        EXPECT_TRUE(filesWith(library, ".heic").empty());
    }
}

// The mDNS daemon restarts (an update, a crash): it comes back without the services the app had
// published. The app publishes them again by itself, the tablet finds the computer again, and a
// capture taken then reaches it, once.
TEST_F(TabletLink, AfterTheMdnsDaemonRestartsTheTabletFindsTheComputerAgain) {
    const fs::path library = home->path() / ".quillora" / "images";
    launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    const auto payload = pairTablet(peerState, "Field Tablet");
    ASSERT_TRUE(qt::waitUntil([&] { return advertised("_qlora-back._tcp", payload.macAppDeviceId); }, 30s, 500ms));

    ASSERT_NO_FATAL_FAILURE(stopAvahi());
    ASSERT_NO_FATAL_FAILURE(startAvahi());
    // Within the listener's retry time (a 5 s registration wait and a 2 s pause), with room for a
    // busy machine.
    EXPECT_TRUE(qt::waitUntil([&] { return advertised("_qlora-back._tcp", payload.macAppDeviceId); }, 60s, 500ms))
        << "the reconnect service was not published again\n"
        << readText(appLog);

    const int sessionsBefore = count(readText(appLog), "session re-established for");
    const fs::path inbox = home->path() / "inbox";
    const pid_t receiver = startPeer({"receive", "--count", "1", "--out", inbox.string()}, "receive.log");
    ASSERT_TRUE(qt::waitUntil([&] { return count(readText(appLog), "session re-established for") > sessionsBefore; }, 60s))
        << readText(appLog) << readText(home->path() / "receive.log");
    platform::x11::X11Connection connection(x->display());
    platform::x11::SyntheticInput input(connection);
    input.pressChord({"Shift_L", "Super_L", "1"});
    ASSERT_TRUE(qt::waitUntil([&] { return filesWith(library, ".png").size() == 1; }, 30s)) << readText(appLog);
    EXPECT_EQ(qt::waitProcess(receiver, 60s), 0) << readText(home->path() / "receive.log") << readText(appLog);
    std::vector<fs::path> arrived;
    for (auto& e : fs::directory_iterator(inbox)) arrived.push_back(e.path());
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(sha256Of(arrived[0]), sha256Of(filesWith(library, ".png").front()));
    // Acknowledged and gone from the queue: nothing is left to reach the tablet a second time.
    EXPECT_TRUE(qt::waitUntil([&] { return count(readText(appLog), " complete; queue=0") == 1; }, 30s)) << readText(appLog);
    EXPECT_EQ(readText(home->path() / ".quillora" / "ipad-queue" / "manifest.json"), "[]");
}

// With no mDNS daemon for a long while, the reconnect listener keeps trying at its short pause for
// as long as the app runs (here with the waits shortened in the settings): well past the eight
// failures after which it used to stop for good, the daemon comes back and the tablet reconnects.
TEST_F(TabletLink, TheReconnectServiceComesBackAfterManyFailedAttempts) {
    pid_t app = launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    const auto payload = pairTablet(peerState, "Field Tablet");
    quitApp(app);

    ASSERT_NO_FATAL_FAILURE(stopAvahi());
    fs::remove(appLog);
    // The registration wait stays long enough for the daemon's own probing (about a second).
    app = launchApp("TabletLink.registrationLimitMs=2000\nTabletLink.retryPauseMs=100\n");
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    ASSERT_TRUE(appLogged("starting listener attempt 10", 90s)) << readText(appLog);
    EXPECT_EQ(readText(appLog).find("waiting to be started again"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(startAvahi());
    EXPECT_TRUE(qt::waitUntil([&] { return advertised("_qlora-back._tcp", payload.macAppDeviceId); }, 60s, 500ms))
        << mdnsState();
    const auto back = peer({"reconnect"});
    EXPECT_EQ(back.exitCode, 0) << back.output << readText(appLog);
}

// Captures go to the tablet one at a time, each settled (acknowledged or failed) before the next
// is streamed. Three large captures wait from an earlier run; the tablet takes two and goes away
// while the third is on its way: the two it stored leave the queue, and the next session brings
// only the third.
TEST_F(TabletLink, CapturesGoOneAtATimeSoATabletNeverStoresOneTwice) {
    pid_t app = launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    pairTablet(peerState, "Field Tablet");
    quitApp(app);

    // Larger than any socket buffers, so the third is still on its way when the tablet leaves.
    const fs::path queue = home->path() / ".quillora" / "ipad-queue";
    fs::create_directories(queue);
    std::vector<std::string> names;
    std::vector<std::string> digests;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "170000000000" + std::to_string(i) + "-AAAAAAA" + std::to_string(i) + ".img";
        std::string bytes(30 * 1000 * 1000, '\0');
        std::uint32_t x = 2654435761u * std::uint32_t(i + 1);
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<char>(x);
        }
        platform::writeFileAtomically(queue / name, bytes, {.mode = 0600});
        names.push_back(name);
        digests.push_back(pairing::sha256Hex(pairing::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    }
    platform::writeFileAtomically(queue / "manifest.json", nlohmann::json(names).dump(), {.mode = 0600});

    launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    const fs::path first = home->path() / "inbox-first";
    const auto firstRun = peer({"receive", "--count", "2", "--out", first.string()});
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.output << readText(appLog);
    const fs::path second = home->path() / "inbox-second";
    const auto secondRun = peer({"receive", "--count", "1", "--out", second.string()});
    EXPECT_EQ(secondRun.exitCode, 0) << secondRun.output << readText(appLog);
    auto digestsIn = [&](const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(sha256Of(e.path()));
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> firstTwo = {digests[0], digests[1]};
    std::sort(firstTwo.begin(), firstTwo.end());
    EXPECT_EQ(digestsIn(first), firstTwo);
    EXPECT_EQ(digestsIn(second), std::vector<std::string>{digests[2]}) << "a capture the tablet had stored came again";
}

// Two tablets connected at once, one through each listener. Forgetting one in the settings leaves
// the other shown connected (and without the notice that a tablet went away).
TEST_F(TabletLink, ForgettingOneOfTwoConnectedTabletsLeavesTheOtherConnected) {
    const pid_t app = launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    // Tablet A pairs, then comes back through the reconnect listener and stays.
    pairTablet(peerState, "Tablet A");
    const fs::path inboxA = home->path() / "inbox-a";
    const pid_t a = startPeer({"receive", "--count", "1000", "--out", inboxA.string()}, "tablet-a.log");
    ASSERT_TRUE(appLogged("session re-established for")) << readText(appLog);
    // Tablet B pairs and keeps the pairing's own session.
    const fs::path stateB = home->path() / "tablet-b";
    pid_t b = -1;
    pairTablet(stateB, "Tablet B", true, &b, "tablet-b.log");
    ASSERT_TRUE(appLogged("session established for")) << readText(appLog);
    // Tablet B's celebration ends and its sheet closes before the user goes on.
    ASSERT_TRUE(qt::waitUntil([&] { return count(readText(appLog), "pairing sheet closed") >= 2; }, 60s)) << readText(appLog);

    // The settings' iPad tab, as a user reaches it: the panel, its gear, the tab.
    const auto second = qt::runProcess({QUILLORA_APP}, 30s, env);
    ASSERT_EQ(second.exitCode, 0);
    ASSERT_TRUE(appLogged("gallery_controls [Settings")) << readText(appLog);
    platform::x11::X11Connection connection(x->display());
    platform::x11::SyntheticInput input(connection);
    auto clickLogged = [&](const std::string& prefix, const std::string& name) {
        std::optional<std::pair<int, int>> at;
        qt::waitUntil([&] {
            const std::string text = readText(appLog);
            const auto line = text.rfind(prefix);
            if (line == std::string::npos) return false;
            const std::string last = text.substr(line, text.find('\n', line) - line);
            std::smatch m;
            if (!std::regex_search(last, m, std::regex("\\[" + name + " x=(\\d+) y=(\\d+)"))) return false;
            at = {std::stoi(m[1]), std::stoi(m[2])};
            return true;
        }, 30s);
        EXPECT_TRUE(at) << name << "\n" << readText(appLog);
        if (!at) return false;
        const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Quillora$"}, 20s, env);
        const std::string id = found.output.substr(0, found.output.find('\n'));
        const auto geometry = qt::runProcess({"xdotool", "getwindowgeometry", "--shell", id}, 20s, env).output;
        std::smatch gx, gy;
        std::regex_search(geometry, gx, std::regex("X=(\\d+)"));
        std::regex_search(geometry, gy, std::regex("Y=(\\d+)"));
        input.movePointer(std::stoi(gx[1]) + at->first, std::stoi(gy[1]) + at->second);
        input.click(1);
        input.sync();
        return true;
    };
    ASSERT_TRUE(clickLogged("gallery_controls", "Settings"));
    ASSERT_TRUE(clickLogged("settings_controls", "iPad"));
    ASSERT_TRUE(appLogged("settings_controls tab=iPad")) << readText(appLog);
    auto shownWindows = [&] {
        std::istringstream in(qt::runProcess({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app)}, 20s, env).output);
        int n = 0;
        for (std::string id; in >> id;) ++n;
        return n;
    };
    const int before = shownWindows();
    ASSERT_TRUE(clickLogged("settings_controls tab=iPad", "Forget_Tablet_A"));
    // The confirmation comes up with "Cancel" its default (Return never forgets): the keyboard
    // moves on to "Forget", its one other button, and presses it.
    ASSERT_TRUE(qt::waitUntil([&] { return shownWindows() > before; }, 30s, 100ms)) << "no confirmation";
    qt::runProcess({"xdotool", "key", "--clearmodifiers", "Tab", "space"}, 20s, env);
    ASSERT_TRUE(appLogged("forget: local v6 record marked .revoked")) << readText(appLog);
    // Tablet A is told and its session ends; tablet B's goes on.
    EXPECT_EQ(qt::waitProcess(a, 60s), 1) << readText(home->path() / "tablet-a.log");
    EXPECT_TRUE(qt::processRunning(b)) << readText(home->path() / "tablet-b.log");
    // The settings list only Tablet B now, shown connected.
    auto listShows = [&] {
        const std::string text = readText(appLog);
        const auto line = text.rfind("settings_controls tab=iPad");
        return line != std::string::npos && text.find("Forget_Tablet_A", line) == std::string::npos &&
               text.find("Forget_Tablet_B", line) != std::string::npos;
    };
    ASSERT_TRUE(qt::waitUntil(listShows, 30s)) << readText(appLog);
    const auto found = qt::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Quillora$"}, 20s, env);
    const std::string panel = found.output.substr(0, found.output.find('\n'));
    std::string read;
    auto squashed = [](std::string t) {
        t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        return t;
    };
    const bool connected = qt::waitUntil([&] {
        const fs::path shot = home->path() / "devices.png", prepared = home->path() / "devices-ocr.png";
        qt::runProcess({"import", "-window", panel, "-depth", "8", "PNG24:" + shot.string()}, 30s, env);
        qt::runProcess({"convert", shot.string(), "-negate", "-resize", "200%", prepared.string()}, 30s);
        read = squashed(qt::runProcess({"tesseract", prepared.string(), "-", "--psm", "4"}, 60s).output);
        return read.find("tabletb") != std::string::npos && read.find("connected") != std::string::npos &&
               read.find("notconnected") == std::string::npos;
    }, 60s, 500ms);
    EXPECT_TRUE(connected) << "the settings read:\n" << read << "\n" << readText(appLog);
}

// The mDNS daemon hangs (stopped, not gone): every call to it waits out D-Bus's time limit. The
// pairing sheet opens and closes meanwhile, and the app's main thread answers throughout.
TEST_F(TabletLink, AHangingMdnsDaemonNeverHoldsTheMainThread) {
    launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    ASSERT_EQ(::kill(avahi, SIGSTOP), 0);
    const auto asked = qt::runProcess({QUILLORA_APP, "--pair-ipad"}, 40s, env);
    EXPECT_EQ(asked.exitCode, 0) << "the sheet did not open while the daemon hangs\n" << readText(appLog);
    EXPECT_TRUE(appLogged("listening on port ")) << readText(appLog);
    // Closing the panel closes the sheet and its pairing window. A first start also shows the
    // welcome card, which an Escape closes first: Escape goes on until the panel is closed.
    ASSERT_TRUE(qt::waitUntil([&] {
        qt::runProcess({"xdotool", "key", "--clearmodifiers", "Escape"}, 20s, env);
        return readText(appLog).find("pairing sheet closed") != std::string::npos;
    }, 30s, 1s)) << readText(appLog);
    // Asked again while the daemon still hangs, the running copy opens the sheet and answers: its
    // main thread was never held by the closed window or the hanging daemon.
    const auto again = qt::runProcess({QUILLORA_APP, "--pair-ipad"}, 40s, env);
    EXPECT_EQ(again.exitCode, 0) << readText(appLog);
    ASSERT_EQ(::kill(avahi, SIGCONT), 0);
}

// The computer's identity keeps its key in the keyring, whose daemon D-Bus may first have to start
// (or which hangs): it is made on a worker, so the running copy opens its pairing sheet and answers
// while the keyring keeps it waiting. The code needs nothing of the identity and shows meanwhile;
// only the computer's name under it waits. Once the keyring's calls end (here it leaves the bus; the
// key then goes to its file) the code stays.
TEST_F(TabletLink, AKeyringThatDoesNotAnswerHoldsNeitherTheCodeNorTheApp) {
    // A session bus of the test's own, with the accessibility bus that tells the app it is set up;
    // the stand-in takes the keyring's name before anything could start the real daemon on it.
    x->exportDisplay();
    platform::atspi::testing::TestBus session;
    SilentKeyring keyring(session.address());
    ASSERT_TRUE(keyring.failure.empty()) << keyring.failure;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
    launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    const auto asked = qt::runProcess({QUILLORA_APP, "--pair-ipad"}, 40s, env);
    ASSERT_EQ(asked.exitCode, 0) << "the sheet did not open while the keyring waits\n" << readText(appLog);
    const std::string url = trimmed(asked.output);
    ASSERT_EQ(url.rfind("quillora://pair?p=", 0), 0u) << url;
    ASSERT_TRUE(qt::waitUntil([&] { return keyring.calls > 0; }, 30s)) << "the identity never asked the keyring\n" << readText(appLog);
    // The keyring holds its call (for the bus's whole time limit, 25 s): the running copy answers
    // all the same, and the code is drawn meanwhile.
    const auto again = qt::runProcess({QUILLORA_APP, "--pair-ipad"}, 20s, env);
    EXPECT_EQ(again.exitCode, 0) << "the main thread waited on the keyring\n" << readText(appLog);
    EXPECT_EQ(trimmed(again.output), url);
    std::string decoded;
    EXPECT_TRUE(qt::waitUntil([&] {
        decoded = trimmed(qt::runProcess({"zbarimg", "--raw", "-q", screenshot("held.png").string()}, 30s).output);
        return decoded == url;
    }, 15s, 500ms)) << "no code while the keyring waits; zbarimg read: " << decoded << "\n" << readText(appLog);
    EXPECT_EQ(readText(appLog).find("Device identity"), std::string::npos) << "the identity settled before the keyring let go\n"
                                                                          << readText(appLog);

    keyring.close();
    ASSERT_TRUE(qt::waitUntil([&] {
        decoded = trimmed(qt::runProcess({"zbarimg", "--raw", "-q", screenshot("code.png").string()}, 30s).output);
        return decoded == url;
    }, 60s, 500ms)) << "zbarimg read: " << decoded << "\n" << readText(appLog);
}

// Quit while the keyring holds the identity's call: the call is cancelled, the worker joined, the
// app ends promptly and cleanly, and no key is written to the file in the keyring's stead.
TEST_F(TabletLink, QuittingWhileTheKeyringDoesNotAnswerEndsPromptly) {
    // A session bus of the test's own, with the accessibility bus that tells the app it is set up;
    // the stand-in takes the keyring's name before anything could start the real daemon on it.
    x->exportDisplay();
    platform::atspi::testing::TestBus session;
    SilentKeyring keyring(session.address());
    ASSERT_TRUE(keyring.failure.empty()) << keyring.failure;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.address());
    const pid_t app = launchApp();
    ASSERT_TRUE(appLogged("setup_finished")) << readText(appLog);
    const auto asked = qt::runProcess({QUILLORA_APP, "--pair-ipad"}, 40s, env);
    ASSERT_EQ(asked.exitCode, 0) << readText(appLog);
    ASSERT_TRUE(qt::waitUntil([&] { return keyring.calls > 0; }, 30s)) << readText(appLog);
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    // Well within the 25 s the keyring's call would otherwise hold.
    EXPECT_EQ(qt::waitProcess(app, 15s), 0) << readText(appLog);
    std::erase(children, app);
    EXPECT_FALSE(fs::exists(home->path() / ".quillora" / "signing-key"));
}

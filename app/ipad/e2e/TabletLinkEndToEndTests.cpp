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
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "../link/tests/LinkTestSupport.h"
#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/ImageCodec.h"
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
        // avahi-daemon keeps its pid file and socket under /run: it gets a /run of its own.
        const std::string script = "mount -t tmpfs quillora-avahi /run && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits "
                                   "--no-proc-title -f " + (folder / "avahi.conf").string();
        avahiLog = folder / "avahi.log";
        children.push_back(qt::startProcess({"unshare", "--mount", "/bin/sh", "-c", script}, avahiLog.string(), {bus}));
        ASSERT_TRUE(qt::waitUntil([&] { return readText(avahiLog).find("Server startup complete") != std::string::npos; }, 30s))
            << readText(avahiLog);
        env = {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb", "LC_ALL=en_US.UTF-8", "TZ=UTC", "QUILLORA_LOG_PRIVATE=1", bus};
        fs::create_directories(folder / ".config" / "quillora");
        platform::writeFileAtomically(folder / ".config" / "quillora" / "quillora.ini",
                                      std::string_view("[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n"));
        appLog = folder / "app.log";
        peerState = folder / "tablet";
    }

    void TearDown() override {
        for (auto it = children.rbegin(); it != children.rend(); ++it) qt::stopProcess(*it);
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
    std::unique_ptr<qt::TempHome> home;
    std::unique_ptr<qt::Xvfb> x;
    std::vector<pid_t> children;
    std::vector<std::string> env;
    std::string bus;
    fs::path avahiLog, appLog, peerState;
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
    // Eight wait in their handshake (until its 15 s deadline); the others are closed at once.
    EXPECT_TRUE(qt::waitUntil([&] { return refused() >= 180; }, 60s)) << refused();
    EXPECT_LE(threadsOf(app), threadsBefore + 8 + 1 + 4) << "threads before the flood: " << threadsBefore;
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

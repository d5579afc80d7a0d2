// Both listeners against the command-line tablet on loopback: pairing by the window's URL,
// reconnecting without a code, files both ways, and forgetting one of two tablets.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ListenerTestSupport.h"
#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/session/RevokeNotices.h"
#include "quillora/testing/Process.h"

using namespace quillora;
using namespace quillora::ipad::listeners;
using namespace quillora::ipad::listeners::testing;
using namespace std::chrono_literals;

namespace {

std::uint16_t backPort(Rig& rig) {
    EXPECT_TRUE(rig.main.waitFor([&] { return rig.reconnect->isRegistered() && rig.port("_qlora-back._tcp"); }));
    return rig.port("_qlora-back._tcp").value_or(0);
}

// Sends bytes to the tablet over whichever session is live, as the link does.
session::TransferAck sendToTablet(Rig& rig, const std::string& bytes, const std::string& name) {
    auto transfer = rig.reconnect->activeTransferSession();
    if (!transfer) transfer = rig.coordinator->activeTransferSession();
    if (!transfer) throw std::runtime_error("no live session");
    const pairing::Bytes data(bytes.begin(), bytes.end());
    const std::int64_t chunk = 65536;
    session::TransferMetadata metadata{pairing::Uuid::random(), "image", name, "image/png", static_cast<std::int64_t>(data.size()),
                                       chunk, (static_cast<std::int64_t>(data.size()) + chunk - 1) / chunk, pairing::sha256Hex(data),
                                       pairing::millisecondsSince1970(pairing::Clock::now()), rig.coordinator->macAppDeviceId()};
    return transfer->send(metadata, data);
}

std::vector<std::string> peer_args(const Peer& peer, std::vector<std::string> head, std::uint16_t port) {
    return peer.args(std::move(head), port);
}

} // namespace

TEST(ListenersWithPeer, PairsByTheWindowsUrlAndReconnectsWithoutACode) {
    LogCapture log;
    Rig rig;
    const Peer peer = rig.makePeer("one");
    ASSERT_TRUE(rig.pair(peer, "Studio Tablet"));
    ASSERT_EQ(rig.paired.size(), 1u);
    EXPECT_EQ(rig.paired[0].iPadDisplayName, "Studio Tablet");
    const auto stored = rig.coordinator->trustStore()->get(rig.paired[0].pairId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, pairing::PairState::pairedActive);
    // The window stays open after the pairing; its listener is gone.
    EXPECT_TRUE(rig.coordinator->currentQR().has_value());
    EXPECT_TRUE(log.contains("TLS up — running 4-message handshake"));
    // The peer hung up after pairing: the session is reported lost once.
    EXPECT_TRUE(rig.main.waitFor([&] { return rig.sessionsLost == 1 && !rig.coordinator->hasActiveTransferSession(); }));

    rig.reconnect->start();
    const auto result = quillora::testing::runProcess(peer.args({"reconnect"}, backPort(rig)), 60s);
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnected.size() == 1; }));
    EXPECT_EQ(rig.reconnected[0].pairId, rig.paired[0].pairId);
    EXPECT_TRUE(log.contains("session re-established for"));
}

TEST(ListenersWithPeer, FilesTravelBothWaysOverAReconnectSession) {
    Rig rig;
    const Peer peer = rig.makePeer("files");
    ASSERT_TRUE(rig.pair(peer, "Files Tablet"));
    rig.reconnect->start();
    const std::uint16_t port = backPort(rig);

    // Tablet to computer.
    const auto file = rig.home.path() / "from-tablet.png";
    const std::string upward = patternBytes(300'000, 7);
    platform::writeFileAtomically(file, upward);
    const auto sent = quillora::testing::runProcess(peer.args({"send", file.string()}, port), 60s);
    EXPECT_EQ(sent.exitCode, 0);
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.received.size() == 1; }));
    EXPECT_EQ(rig.received[0], upward);
    // The received file was taken out of the incoming folder.
    const auto incoming = rig.home.path() / ".quillora" / "v6-incoming-temp";
    EXPECT_TRUE(std::filesystem::is_empty(incoming));

    // Computer to tablet: the tablet waits for two files on one session.
    const auto out = rig.home.path() / "tablet-inbox";
    const pid_t receiver = quillora::testing::startProcess(
        peer.args({"receive", "--count", "2", "--out", out.string()}, port), (rig.home.path() / "receiver.log").string());
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->hasActiveTransferSession(); }));
    const std::string first = patternBytes(200'000, 1), second = patternBytes(70'000, 2);
    sendToTablet(rig, first, "a.png");
    sendToTablet(rig, second, "b.png");
    EXPECT_EQ(quillora::testing::waitProcess(receiver, 60s), 0);
    std::vector<std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(out)) contents.push_back(platform::readFile(entry.path()));
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> expected{first, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents, expected);
}

TEST(ListenersWithPeer, ForgettingOneOfTwoTabletsRevokesItAndLeavesTheOthersSession) {
    LogCapture log;
    Rig rig;
    const Peer keep = rig.makePeer("keep"), drop = rig.makePeer("drop");
    ASSERT_TRUE(rig.pair(keep, "Keep"));
    ASSERT_TRUE(rig.pair(drop, "Drop"));
    const auto keepRecord = rig.paired[0], dropRecord = rig.paired[1];
    rig.reconnect->start();
    const std::uint16_t port = backPort(rig);

    // "Keep" holds the live session while "Drop" is forgotten.
    const auto out = rig.home.path() / "keep-inbox";
    pid_t keeper = quillora::testing::startProcess(peer_args(keep, {"receive", "--out", out.string()}, port));
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->hasActiveTransferSession(); }));
    rig.coordinator->forget(dropRecord.iPadAppDeviceId);
    ASSERT_TRUE(rig.main.waitFor([&] { return !rig.revoked.empty(); }));
    EXPECT_EQ(rig.revoked, std::vector<std::string>{dropRecord.iPadAppDeviceId});
    EXPECT_EQ(rig.coordinator->trustStore()->get(dropRecord.pairId)->state, pairing::PairState::revoked);
    EXPECT_EQ(rig.coordinator->trustStore()->get(keepRecord.pairId)->state, pairing::PairState::pairedActive);
    ASSERT_TRUE(rig.reconnect->hasActiveTransferSession());
    sendToTablet(rig, patternBytes(1000, 3), "still-here.png");
    EXPECT_EQ(quillora::testing::waitProcess(keeper, 60s), 0);
    // The forgotten tablet cannot come back without a new pairing.
    EXPECT_NE(quillora::testing::runProcess(peer_args(drop, {"reconnect"}, port), 60s).exitCode, 0);

    // Forgetting "Keep" while its session is live tells it: the tablet records the revocation.
    keeper = quillora::testing::startProcess(peer_args(keep, {"receive", "--out", out.string()}, port));
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->hasActiveTransferSession(); }));
    rig.coordinator->forget(keepRecord.iPadAppDeviceId);
    EXPECT_EQ(quillora::testing::waitProcess(keeper, 60s), 1);
    EXPECT_TRUE(log.contains("forget: RevokeNotice sent for pairId="));
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.revoked.size() == 2u; }));
    EXPECT_FALSE(rig.reconnect->hasActiveTransferSession());
    // A second forget finds nothing to revoke.
    rig.coordinator->forget(keepRecord.iPadAppDeviceId);
    EXPECT_EQ(rig.revoked.size(), 2u);
    EXPECT_TRUE(log.contains("forget: no pairedActive v6 record for iPadAppDeviceId="));
}

// A tablet that stopped reading (its process stopped, so the connection's buffers fill and stay
// full): forgetting it returns at once and the main thread keeps turning; the notice that cannot
// go out is given up at its limit, and the tablet is revoked and reported all the same.
TEST(ListenersWithPeer, ForgettingATabletThatStoppedReadingNeverHoldsTheMainThread) {
    LogCapture log;
    Rig rig([](ListenerEnvironment& e) { e.timings.revokeNoticeLimit = 1500ms; });
    const Peer mute = rig.makePeer("mute");
    ASSERT_TRUE(rig.pair(mute, "Mute"));
    const auto record = rig.paired[0];
    rig.reconnect->start();
    const std::uint16_t port = backPort(rig);
    const auto out = rig.home.path() / "mute-inbox";
    const pid_t tablet = quillora::testing::startProcess(peer_args(mute, {"receive", "--out", out.string()}, port));
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->hasActiveTransferSession(); }));
    ASSERT_EQ(::kill(tablet, SIGSTOP), 0);
    // The computer sends until the connection takes nothing more.
    auto session = rig.reconnect->activeTransferSession();
    const auto filler = session::RevokeNoticeSigner::build(pairing::Uuid::random(), pairing::Clock::now(), *rig.coordinator->identity());
    auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    std::atomic<long long> lastSentMs{nowMs()};
    std::thread filling([&] {
        try {
            for (;;) {
                session->sendRevokeNotice(filler);
                lastSentMs = nowMs();
            }
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(rig.main.waitFor([&] { return nowMs() - lastSentMs.load() > 300; }, 30s)) << "the connection kept taking bytes";

    const auto started = std::chrono::steady_clock::now();
    rig.coordinator->forget(record.iPadAppDeviceId);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "forget waited";
    bool turned = false;
    rig.main.queue()([&] { turned = true; });
    EXPECT_TRUE(rig.main.waitFor([&] { return turned; }, 200ms));
    EXPECT_TRUE(rig.revoked.empty()) << "the notice went out after all";
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.revoked.size() == 1; }, 20s));
    EXPECT_TRUE(log.contains("forget: failed to send RevokeNotice: "));
    EXPECT_EQ(rig.coordinator->trustStore()->get(record.pairId)->state, pairing::PairState::revoked);
    EXPECT_TRUE(rig.main.waitFor([&] { return !rig.reconnect->hasActiveTransferSession(); }));
    ::kill(tablet, SIGKILL);
    quillora::testing::waitProcess(tablet, 20s);
    filling.join();
}

namespace {

int threadsOfThisProcess() {
    int count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

// A plain TCP connection that never starts TLS: it holds a handshake until the deadline.
int openSilentConnection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(ListenersWithPeer, AFloodOfSilentConnectionsIsCappedAndAPairedTabletStillReconnects) {
    LogCapture log;
    Rig rig;
    const Peer peer = rig.makePeer("flooded");
    ASSERT_TRUE(rig.pair(peer, "Flooded Tablet"));
    rig.reconnect->start();
    const std::uint16_t port = backPort(rig);
    const int threadsBefore = threadsOfThisProcess();

    std::vector<int> sockets;
    for (int i = 0; i < 200; ++i) {
        const int fd = openSilentConnection(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        sockets.push_back(fd);
    }
    // Eight wait in their handshake; every other one is closed as it arrives (refused by the
    // listener, or by the cap on connections waiting to be taken when they come faster).
    const int closed = 200 - static_cast<int>(V6ReconnectListener::handshakeLimit);
    auto closedByPeer = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || (p.revents & (POLLHUP | POLLERR));
    };
    ASSERT_TRUE(rig.main.waitFor([&] { return std::count_if(sockets.begin(), sockets.end(), closedByPeer) == closed; }))
        << std::count_if(sockets.begin(), sockets.end(), closedByPeer) << " closed, " << log.count("refused connection") << " refused";
    EXPECT_EQ(rig.reconnect->handshakesInProgress(), V6ReconnectListener::handshakeLimit);
    // Per handshake a thread of its own and its connection's I/O thread, and one watchdog for all.
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + 2 * static_cast<int>(V6ReconnectListener::handshakeLimit) + 1);

    // The flood goes away; the tablet reconnects.
    for (int fd : sockets) ::close(fd);
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->handshakesInProgress() == 0; }));
    const auto result = quillora::testing::runProcess(peer.args({"reconnect"}, port), 60s);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(rig.main.waitFor([&] { return rig.reconnected.size() == 1; }));
}

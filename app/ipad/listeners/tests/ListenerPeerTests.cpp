// Both listeners against the command-line tablet on loopback: pairing by the window's URL,
// reconnecting without a code, files both ways, and forgetting one of two tablets.
#include <gtest/gtest.h>

#include <fstream>

#include "ListenerTestSupport.h"
#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/platform/AtomicFile.h"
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
    EXPECT_FALSE(rig.reconnect->hasActiveTransferSession());
    EXPECT_EQ(rig.revoked.size(), 2u);
    // A second forget finds nothing to revoke.
    rig.coordinator->forget(keepRecord.iPadAppDeviceId);
    EXPECT_EQ(rig.revoked.size(), 2u);
    EXPECT_TRUE(log.contains("forget: no pairedActive v6 record for iPadAppDeviceId="));
}

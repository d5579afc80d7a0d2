// Runs a computer-side responder on loopback TLS and drives the command-line tablet peer against it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <future>

#include "quillora/handshake/PairingHandshake.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Paths.h"
#include "quillora/session/ReconnectFlow.h"
#include "quillora/session/RevokeNotices.h"
#include "quillora/session/TransferSession.h"
#include "quillora/transport/NetworkConnection.h"

extern char** environ;

using namespace quillora;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kLimit = 1 << 20;  // a configured small limit keeps the test quick

pid_t spawnPeer(const std::vector<std::string>& args, std::string program = QUILLORA_PEER_PATH) {
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

int waitPeer(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the process still runs, without collecting its status.
bool stillRunning(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// How a peer process ended, for the log of a failing round.
std::string describeEnd(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

struct Computer {
    std::filesystem::path folder = platform::makeUniquePrivateFolder("peer-e2e");
    std::shared_ptr<pairing::SigningIdentity> identity =
        std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> store = std::make_shared<pairing::TrustStore<pairing::TrustedIPadV6>>(
        std::make_shared<pairing::JSONFilePersistence<pairing::TrustedIPadV6>>(folder / "mac" / "pairing-v6.json", nullptr));
    transport::InMemoryTLSIdentitySource tls;
    transport::NetworkListenerAdapter pairingListener{transport::TLSOptionsBuilder().makeOptions(tls, nullptr), transport::MessageFramer()};
    transport::NetworkListenerAdapter reconnectListener{transport::TLSOptionsBuilder().makeOptions(tls, nullptr), transport::MessageFramer()};
    std::uint16_t pairingPort = pairingListener.start();
    std::uint16_t reconnectPort = reconnectListener.start();
    std::filesystem::path peerState = folder / "peer";

    ~Computer() { std::filesystem::remove_all(folder); }

    std::vector<std::string> peerArgs(std::vector<std::string> head, std::uint16_t port) const {
        head.insert(head.end(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--state", peerState.string(),
                                 "--max-file-size", std::to_string(kLimit), "--timeout", "10"});
        return head;
    }

    std::shared_ptr<transport::NetworkConnectionAdapter> accept(transport::NetworkListenerAdapter& listener) {
        auto connection = listener.nextConnection(std::chrono::steady_clock::now() + 20s);
        if (!connection) throw std::runtime_error("no connection");
        connection->start(10s);
        connection->setReceiveTimeout(10s);
        return connection;
    }

    session::ReconnectResult reconnect(transport::NetworkConnectionAdapter& connection) {
        return session::ReconnectFlow().runResponder<pairing::TrustedIPadV6>(
            [&](const pairing::Uuid& id) { return store->get(id); },
            [](const pairing::TrustedIPadV6& r) { return r.iPadSigningPublicKey; }, *identity, connection, "mac-device",
            *tls.leafCertPublicKeyBase64());
    }

    std::shared_ptr<session::TransferSession> openSession(std::shared_ptr<transport::NetworkConnectionAdapter> connection,
                                                          const session::ReconnectResult& result) {
        connection->setReceiveTimeout(std::nullopt);
        session::TransferSession::Configuration config;
        config.pairId = result.pairId;
        config.sessionId = pairing::Uuid::random();
        config.maxFileSize = kLimit;
        config.receiveDirectory = folder / "mac" / "v6-incoming-temp";
        return session::TransferSession::create(config, connection, result.sessionKey, std::make_shared<session::ReceiverState>(300));
    }
};

pairing::Bytes pattern(std::size_t size) {
    pairing::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8));
    return b;
}

// Pairs the command-line peer with `mac` by its QR URL.
void pairPeer(Computer& mac) {
    const auto session = pairing::PairSession::create(pairing::Clock::now(), 90);
    const pairing::QRPairingPayloadV6 payload{"quillora-pair", 6, session.pairSessionId, "_qlora-pair._tcp", "mac-device",
                                              "Desk", mac.identity->publicKeyBase64(), session.nonceBase64(),
                                              pairing::millisecondsSince1970(session.expiresAt), session.displayCode};
    const pid_t pid = spawnPeer(mac.peerArgs({"pair", pairing::QRCodec::encode(payload)}, mac.pairingPort));
    {
        auto connection = mac.accept(mac.pairingListener);
        handshake::MacPairingResponder responder({"mac-device", "Desk", "_qlora-pair._tcp", session}, mac.identity, mac.store,
                                                 connection, *mac.tls.leafCertPublicKeyBase64(), [] { return pairing::Clock::now(); });
        responder.run();
    }
    ASSERT_EQ(waitPeer(pid), 0);
}

// The peer's own trust record, as its state folder holds it.
pairing::TrustedMacV6 peerRecord(const Computer& mac) {
    pairing::TrustStore<pairing::TrustedMacV6> store(
        std::make_shared<pairing::JSONFilePersistence<pairing::TrustedMacV6>>(mac.peerState / "pairing-v6.json", nullptr));
    const auto records = store.list();
    if (records.size() != 1) throw std::runtime_error("the peer does not hold exactly one pairing");
    return records[0];
}

} // namespace

TEST(QuilloraPeer, HelpExplainsTheCommands) {
    const pid_t pid = spawnPeer({"--help"});
    EXPECT_EQ(waitPeer(pid), 0);
    EXPECT_EQ(waitPeer(spawnPeer({"pair"})), 2);
}

TEST(QuilloraPeer, PairReconnectTransferBothWaysAndRevoke) {
    Computer mac;
    // Pair by the QR URL.
    const auto session = pairing::PairSession::create(pairing::Clock::now(), 90);
    const pairing::QRPairingPayloadV6 payload{"quillora-pair", 6, session.pairSessionId, "_qlora-pair._tcp", "mac-device",
                                              "Desk", mac.identity->publicKeyBase64(), session.nonceBase64(),
                                              pairing::millisecondsSince1970(session.expiresAt), session.displayCode};
    pid_t pid = spawnPeer(mac.peerArgs({"pair", pairing::QRCodec::encode(payload)}, mac.pairingPort));
    {
        auto connection = mac.accept(mac.pairingListener);
        handshake::MacPairingResponder responder({"mac-device", "Desk", "_qlora-pair._tcp", session}, mac.identity, mac.store,
                                                 connection, *mac.tls.leafCertPublicKeyBase64(), [] { return pairing::Clock::now(); });
        const auto record = responder.run();
        EXPECT_EQ(record.state, pairing::PairState::pairedActive);
        EXPECT_TRUE(responder.derivedSessionKey());
    }
    ASSERT_EQ(waitPeer(pid), 0);
    ASSERT_EQ(mac.store->listActive().size(), 1u);

    // Reconnect without a QR code.
    pid = spawnPeer(mac.peerArgs({"reconnect"}, mac.reconnectPort));
    {
        auto connection = mac.accept(mac.reconnectListener);
        EXPECT_EQ(mac.reconnect(*connection).pairId, mac.store->listActive()[0].pairId);
    }
    ASSERT_EQ(waitPeer(pid), 0);

    // Files from the tablet to the computer, and back.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{3 * 65536 + 7}, std::size_t{kLimit}}) {
        const auto bytes = pattern(size);
        const auto file = mac.folder / ("out-" + std::to_string(size) + ".png");
        platform::writeFileAtomically(file, std::string(bytes.begin(), bytes.end()));
        pid = spawnPeer(mac.peerArgs({"send", file.string()}, mac.reconnectPort));
        {
            auto connection = mac.accept(mac.reconnectListener);
            auto transfer = mac.openSession(connection, mac.reconnect(*connection));
            const auto received = transfer->receiveTransfer([] { return pairing::Clock::now(); });
            EXPECT_EQ(pairing::toBytes(platform::readFile(received.fileURL)), bytes) << size;
            EXPECT_EQ(received.metadata.filename, file.filename().string());
            EXPECT_EQ(waitPeer(pid), 0) << size;
            connection->cancel();
        }

        const auto outFolder = mac.folder / ("in-" + std::to_string(size));
        auto args = mac.peerArgs({"receive"}, mac.reconnectPort);
        args.insert(args.end(), {"--out", outFolder.string()});
        pid = spawnPeer(args);
        {
            auto connection = mac.accept(mac.reconnectListener);
            auto transfer = mac.openSession(connection, mac.reconnect(*connection));
            const std::int64_t n = static_cast<std::int64_t>(size);
            session::TransferMetadata metadata{pairing::Uuid::random(), "image", "capture.png", "image/png", n, 65536,
                                               (n + 65535) / 65536, pairing::sha256Hex(bytes), 0, "mac-device"};
            transfer->send(metadata, bytes);
            EXPECT_EQ(waitPeer(pid), 0) << size;
            EXPECT_EQ(pairing::toBytes(platform::readFile(outFolder / (metadata.transferId.toString() + ".png"))), bytes) << size;
            connection->cancel();
        }
    }

    // Revoke on the computer; the peer is refused from then on.
    mac.store->markRevoked(mac.store->list()[0].pairId, pairing::Clock::now());
    pid = spawnPeer(mac.peerArgs({"reconnect"}, mac.reconnectPort));
    {
        auto connection = mac.accept(mac.reconnectListener);
        try {
            mac.reconnect(*connection);
            ADD_FAILURE() << "a revoked peer reconnected";
        } catch (const session::ReconnectFlowError& e) {
            EXPECT_EQ(e.code, session::ReconnectFlowError::Code::revoked);
        }
        connection->cancel();
    }
    EXPECT_EQ(waitPeer(pid), 1);
}

TEST(QuilloraPeer, RevokeNoticeMidSessionEndsThePairingOnlyWhenItVerifies) {
    Computer mac;
    ASSERT_NO_FATAL_FAILURE(pairPeer(mac));
    const auto pairId = mac.store->list()[0].pairId;
    const auto stranger = std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    const auto outFolder = mac.folder / "in";
    auto args = mac.peerArgs({"receive"}, mac.reconnectPort);
    args.insert(args.end(), {"--out", outFolder.string()});

    // A notice signed by another key, or for another pairing, is ignored: the session goes on.
    pid_t pid = spawnPeer(args);
    {
        auto connection = mac.accept(mac.reconnectListener);
        auto transfer = mac.openSession(connection, mac.reconnect(*connection));
        transfer->sendRevokeNotice(session::RevokeNoticeSigner::build(pairId, pairing::Clock::now(), *stranger));
        transfer->sendRevokeNotice(session::RevokeNoticeSigner::build(pairing::Uuid::random(), pairing::Clock::now(), *mac.identity));
        const auto bytes = pattern(100);
        session::TransferMetadata metadata{pairing::Uuid::random(), "image", "capture.png", "image/png", 100, 65536, 1,
                                           pairing::sha256Hex(bytes), 0, "mac-device"};
        transfer->send(metadata, bytes);
        EXPECT_EQ(waitPeer(pid), 0);
        connection->cancel();
    }
    EXPECT_EQ(peerRecord(mac).state, pairing::PairState::pairedActive);

    // The computer's own notice while the peer waits for a file: the peer records the revocation
    // and ends the session.
    pid = spawnPeer(args);
    {
        auto connection = mac.accept(mac.reconnectListener);
        auto transfer = mac.openSession(connection, mac.reconnect(*connection));
        auto [id, ended] = transfer->incomingRevokeNotices();
        transfer->sendRevokeNotice(session::RevokeNoticeSigner::build(pairId, pairing::Clock::now(), *mac.identity));
        EXPECT_EQ(waitPeer(pid), 1);
        // The peer closed the session: the computer's stream of notices ends with it.
        EXPECT_FALSE(ended->next(std::chrono::steady_clock::now() + 10s));
        EXPECT_TRUE(ended->finished());
    }
    const auto revoked = peerRecord(mac);
    EXPECT_EQ(revoked.state, pairing::PairState::revoked);
    EXPECT_TRUE(revoked.revokedAtMs);
}

// A transfer the peer refuses (its file digest does not match) ends the peer with an error, never
// with a crash: the session's readers are stopped and waited for on the error path too. Repeated,
// under AddressSanitizer, because a reader left running past the session failed only now and then.
TEST(QuilloraPeer, RefusedTransfersEndThePeerCleanlyEveryTime) {
    // A sanitizer report must not pass for the refusal's own exit status.
    setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=0", 1);
    Computer mac;
    ASSERT_NO_FATAL_FAILURE(pairPeer(mac));
    const auto outFolder = mac.folder / "in";
    auto args = mac.peerArgs({"receive"}, mac.reconnectPort);
    args.insert(args.end(), {"--out", outFolder.string()});
    const auto bytes = pattern(3 * 65536 + 7);
    const auto wrong = pattern(10);
    const auto stranger = std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = spawnPeer(args, round % 2 ? QUILLORA_PEER_ASAN_PATH : QUILLORA_PEER_PATH);
        {
            auto connection = mac.accept(mac.reconnectListener);
            auto transfer = mac.openSession(connection, mac.reconnect(*connection));
            const std::int64_t n = static_cast<std::int64_t>(bytes.size());
            session::TransferMetadata metadata{pairing::Uuid::random(), "image", "capture.png", "image/png", n, 65536,
                                               (n + 65535) / 65536, pairing::sha256Hex(wrong), 0, "mac-device"};
            try {
                transfer->send(metadata, bytes);
            } catch (const std::exception&) {
                // The peer's refusal may reach the computer as an error: that is the point.
            }
            // Frames keep arriving while the peer leaves, so its readers have work in hand then.
            const auto until = std::chrono::steady_clock::now() + 2s;
            try {
                while (std::chrono::steady_clock::now() < until && stillRunning(pid))
                    transfer->sendRevokeNotice(session::RevokeNoticeSigner::build(pairing::Uuid::random(), pairing::Clock::now(), *stranger));
            } catch (const std::exception&) {
                // The peer closed the session.
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describeEnd(status);
            connection->cancel();
            transfer->waitForReceivingThreads(std::chrono::seconds(10));
        }
    }
}

// A file name that is not UTF-8 reaches the computer as text with the bad byte replaced, and the
// session goes through.
TEST(QuilloraPeer, FileNameThatIsNotUtf8IsSentAsValidText) {
    Computer mac;
    ASSERT_NO_FATAL_FAILURE(pairPeer(mac));
    const auto bytes = pattern(1000);
    const auto file = mac.folder / "caf\xE9.png";
    platform::writeFileAtomically(file, std::string(bytes.begin(), bytes.end()));
    const pid_t pid = spawnPeer(mac.peerArgs({"send", file.string()}, mac.reconnectPort));
    auto connection = mac.accept(mac.reconnectListener);
    auto transfer = mac.openSession(connection, mac.reconnect(*connection));
    const auto received = transfer->receiveTransfer([] { return pairing::Clock::now(); });
    EXPECT_EQ(received.metadata.filename, "caf\xEF\xBF\xBD.png");
    EXPECT_EQ(pairing::toBytes(platform::readFile(received.fileURL)), bytes);
    EXPECT_EQ(waitPeer(pid), 0);
    connection->cancel();
}

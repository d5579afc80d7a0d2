// Paired sessions over a real loopback TLS connection: a file of many chunks (sealed and opened by
// several threads) arrives whole and in order while other frames share the connection, and a peer
// that goes away in the middle of a file is a failure on both ends, never a success.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include "quillora/platform/Paths.h"
#include "quillora/session/RevokeNotices.h"
#include "quillora/session/TransferSession.h"
#include "quillora/transport/NetworkConnection.h"

using namespace quillora;
using namespace quillora::session;
using namespace quillora::pairing;
using Code = TransferSessionError::Code;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kChunk = 65536;

struct TlsPair {
    transport::InMemoryTLSIdentitySource identity;
    transport::NetworkListenerAdapter listener{transport::TLSOptionsBuilder().makeOptions(identity, nullptr),
                                               transport::MessageFramer()};
    std::shared_ptr<transport::NetworkConnectionAdapter> client, server;
    std::filesystem::path folder = platform::makeUniquePrivateFolder("session-tls-test");
    TransferSession::Configuration config{.pairId = Uuid::random(), .sessionId = Uuid::random(), .chunkSize = kChunk,
                                          .maxFileSize = 64 << 20, .receiveDirectory = folder / "incoming",
                                          .ackTimeout = 60s};
    SymmetricKey key = [] {
        SymmetricKey k;
        k.bytes.fill(5);
        return k;
    }();

    TlsPair() {
        const auto port = listener.start();
        client = transport::connectTo("127.0.0.1", port,
                                      transport::TLSOptionsBuilder().makeOptions(
                                          transport::NullIdentitySource(), std::make_shared<transport::AcceptAllCertVerifier>()));
        auto started = std::async(std::launch::async, [&] { client->start(20s); });
        server = listener.nextConnection(std::chrono::steady_clock::now() + 20s);
        server->start(20s);
        started.get();
    }
    ~TlsPair() {
        client->cancel();
        server->cancel();
        std::filesystem::remove_all(folder);
    }
    std::shared_ptr<TransferSession> session(const std::shared_ptr<transport::NetworkConnectionAdapter>& channel) {
        return TransferSession::create(config, channel, key, std::make_shared<ReceiverState>(300));
    }
};

Bytes randomBytes(std::size_t size, unsigned seed) {
    Bytes b(size);
    std::mt19937 random(seed);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
    return b;
}

TransferMetadata describe(const Bytes& bytes) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    return TransferMetadata{Uuid::random(), "image", "capture.png", "image/png", size, kChunk, (size + kChunk - 1) / kChunk,
                            sha256Hex(bytes), 0, "mac"};
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (with a generous deadline) until the receiving threads have let go of the connection.
void settle(const std::shared_ptr<TransferSession>& session) { EXPECT_TRUE(session->waitForReceivingThreads(60s)); }

} // namespace

// Two files of many chunks streamed back to back, with revoke notices sent from another thread
// into the same connection meanwhile: both files arrive byte for byte, their acknowledgements in
// order, and every notice reaches the subscriber in the order it was sent.
TEST(TransferOverTls, LargeFilesArriveWholeAndInOrderBesideOtherFrames) {
    TlsPair pair;
    auto sender = pair.session(pair.client);
    auto receiver = pair.session(pair.server);
    auto [subscriberId, notices] = receiver->incomingRevokeNotices();

    const Bytes first = randomBytes(static_cast<std::size_t>(6 * kChunk * 8 + 12345), 1);  // 49 chunks, the last short
    const Bytes second = randomBytes(static_cast<std::size_t>(3 * kChunk * 8), 2);
    const auto firstMeta = describe(first), secondMeta = describe(second);
    auto received = std::async(std::launch::async, [&] {
        std::vector<ReceivedTransfer> out;
        out.push_back(receiver->receiveTransfer([] { return Clock::now(); }));
        out.push_back(receiver->receiveTransfer([] { return Clock::now(); }));
        return out;
    });

    SoftwareIdentity identity(std::make_shared<InMemoryKeyBlobStore>());
    std::vector<RevokeNotice> sent;
    for (int i = 0; i < 12; ++i)
        sent.push_back(RevokeNoticeSigner::build(pair.config.pairId, Clock::now() + std::chrono::seconds(i), identity));
    auto noticesSent = std::async(std::launch::async, [&] {
        for (const auto& notice : sent) sender->sendRevokeNotice(notice);
    });
    sender->stream(firstMeta, first);
    sender->stream(secondMeta, second);
    EXPECT_EQ(sender->awaitAck(firstMeta.transferId).transferId, firstMeta.transferId);
    EXPECT_EQ(sender->awaitAck(secondMeta.transferId).transferId, secondMeta.transferId);
    noticesSent.get();

    const auto files = received.get();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].metadata, firstMeta);
    EXPECT_EQ(files[1].metadata, secondMeta);
    EXPECT_TRUE(readFile(files[0].fileURL) == first);
    EXPECT_TRUE(readFile(files[1].fileURL) == second);
    for (const auto& notice : sent) EXPECT_EQ(notices->next(std::chrono::steady_clock::now() + 30s), notice);
    receiver->removeRevokeSubscriber(subscriberId);
    pair.client->cancel();
    pair.server->cancel();
    settle(sender);
    settle(receiver);
}

// The sender goes away after the announcement and a few of the chunks: the receiver reports the
// closed channel and keeps no file under the final name.
TEST(TransferOverTls, SenderGoneMidFileFailsTheReceiver) {
    TlsPair pair;
    auto sender = pair.session(pair.client);
    auto receiver = pair.session(pair.server);
    const Bytes bytes = randomBytes(static_cast<std::size_t>(10 * kChunk), 3);
    const auto metadata = describe(bytes);
    sender->sendEnvelope(metadata);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const ByteView slice(bytes.data() + i * kChunk, static_cast<std::size_t>(kChunk));
        sender->sendEnvelope(TransferChunkEnvelope{metadata.transferId, i, sha256Hex(slice), Bytes(slice.begin(), slice.end())});
    }
    pair.client->cancel();
    std::optional<Code> code;
    try {
        receiver->receiveTransfer([] { return Clock::now(); });
    } catch (const TransferSessionError& e) {
        code = e.code;
    }
    ASSERT_TRUE(code.has_value()) << "a file cut short was reported as received";
    EXPECT_TRUE(*code == Code::channelClosed || *code == Code::ioFailure) << static_cast<int>(*code);
    EXPECT_FALSE(std::filesystem::exists(receiver->storedFileURL(metadata)));
    settle(receiver);
}

// The receiving end reads the announcement and two frames of a large file, then goes away: the
// sender's send fails (its writes, or the wait for the acknowledgement) instead of returning an
// acknowledgement.
TEST(TransferOverTls, ReceiverGoneMidFileFailsTheSender) {
    TlsPair pair;
    auto sender = pair.session(pair.client);
    const Bytes bytes = randomBytes(static_cast<std::size_t>(32 << 20), 4);
    const auto metadata = describe(bytes);
    auto peer = std::async(std::launch::async, [&] {
        for (int frame = 0; frame < 3; ++frame) pair.server->receive();
        pair.server->cancel();
    });
    std::optional<Code> code;
    try {
        sender->send(metadata, bytes);
    } catch (const TransferSessionError& e) {
        code = e.code;
    }
    peer.get();
    ASSERT_TRUE(code.has_value()) << "a file whose receiver went away was reported as sent";
    EXPECT_TRUE(*code == Code::channelClosed || *code == Code::ioFailure) << static_cast<int>(*code);
    pair.client->cancel();
    settle(sender);
}

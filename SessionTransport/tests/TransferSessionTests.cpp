#include <gtest/gtest.h>

#include <future>

#include "quillora/handshake/InMemoryHandshakeChannel.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Paths.h"
#include "quillora/session/RevokeNotices.h"
#include "quillora/session/TransferSession.h"

using namespace quillora::session;
using namespace quillora::pairing;
using quillora::handshake::InMemoryHandshakeChannel;
using Code = TransferSessionError::Code;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kChunk = 1024;
constexpr std::int64_t kLimit = 4096;

struct Pair {
    std::filesystem::path folder = quillora::platform::makeUniquePrivateFolder("session-test");
    InMemoryHandshakeChannel::Pair channels = InMemoryHandshakeChannel::pair();
    SymmetricKey key = [] {
        SymmetricKey k;
        k.bytes.fill(7);
        return k;
    }();
    std::shared_ptr<TransferSession> sender, receiver;

    explicit Pair(std::chrono::milliseconds ackTimeout = 5s) {
        TransferSession::Configuration config{.pairId = Uuid::random(), .sessionId = Uuid::random(), .chunkSize = kChunk,
                                              .maxFileSize = kLimit, .receiveDirectory = folder / "incoming",
                                              .ackTimeout = ackTimeout};
        sender = TransferSession::create(config, channels.a, key, std::make_shared<ReceiverState>(300));
        receiver = TransferSession::create(config, channels.b, key, std::make_shared<ReceiverState>(300));
    }
    ~Pair() {
        channels.a->close();
        channels.b->close();
        // The owner of a session waits for its readers: none may outlive the test's process.
        sender->waitForReceivingThreads(std::chrono::seconds(10));
        receiver->waitForReceivingThreads(std::chrono::seconds(10));
        std::filesystem::remove_all(folder);
    }
};

TransferMetadata describe(const Bytes& bytes, std::string filename = "capture.png", std::string type = "image/png") {
    return TransferMetadata{Uuid::random(), "image", std::move(filename), std::move(type),
                            static_cast<std::int64_t>(bytes.size()), kChunk,
                            (static_cast<std::int64_t>(bytes.size()) + kChunk - 1) / kChunk, sha256Hex(bytes), 0, "mac"};
}

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

Date now() { return Clock::now(); }

std::optional<Code> codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TransferSessionError& e) {
        return e.code;
    }
    return std::nullopt;
}

} // namespace

TEST(TransferSession, SizesAroundTheChunkAndTheLimit) {
    Pair p;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                             std::size_t{3 * 1024 + 5}, std::size_t{kLimit}}) {
        const Bytes bytes = pattern(size);
        const auto metadata = describe(bytes);
        auto received = std::async(std::launch::async, [&] { return p.receiver->receiveTransfer(now); });
        const TransferAck ack = p.sender->send(metadata, bytes);
        const ReceivedTransfer got = received.get();
        EXPECT_EQ(ack.transferId, metadata.transferId);
        EXPECT_EQ(got.metadata, metadata);
        EXPECT_EQ(toBytes(quillora::platform::readFile(got.fileURL)), bytes) << size;
        EXPECT_FALSE(std::filesystem::exists(p.folder / "incoming" / (metadata.transferId.toString() + ".part")));
    }
    // Sequence numbers run across every kind of frame: metadata, chunks, completion.
    EXPECT_EQ(p.sender->nextSequence(), 7u * 2 + 0 + 1 + 1 + 1 + 2 + 4 + 4);
}

TEST(TransferSession, RejectionsTable) {
    struct Row { const char* name; std::size_t size; std::string type; std::function<void(TransferMetadata&)> lie;
                 Code receiverError; TransferRejectReason reason; };
    const std::vector<Row> rows = {
        {"over the limit", kLimit + 1, "image/png", {}, Code::payloadTooLarge, TransferRejectReason::tooLarge},
        {"content type case", 10, "image/PNG", {}, Code::unsupportedContentType, TransferRejectReason::unsupportedType},
        {"wrong file digest", 10, "image/png", [](TransferMetadata& m) { m.fileSHA256 = std::string(64, '0'); }, Code::fileSHA256Mismatch, TransferRejectReason::fileSHAMismatch},
        {"negative size", 0, "image/png", [](TransferMetadata& m) { m.totalBytes = -1; }, Code::transferMalformed, TransferRejectReason::malformed},
        {"chunk count too high", 10, "image/png", [](TransferMetadata& m) { m.chunkCount = 1000000; }, Code::transferMalformed, TransferRejectReason::malformed},
    };
    for (const auto& row : rows) {
        Pair p;
        const Bytes bytes = pattern(row.size);
        auto metadata = describe(bytes, "a.png", row.type);
        if (row.lie) row.lie(metadata);
        auto received = std::async(std::launch::async, [&] { return codeOf([&] { p.receiver->receiveTransfer(now); }); });
        p.sender->sendEnvelope(metadata);
        for (std::int64_t i = 0; i < std::min<std::int64_t>(metadata.chunkCount, 4); ++i) {
            const std::int64_t start = i * kChunk, end = std::min<std::int64_t>(start + kChunk, bytes.size());
            if (start > static_cast<std::int64_t>(bytes.size())) break;
            Bytes slice(bytes.begin() + start, bytes.begin() + end);
            p.sender->sendEnvelope(TransferChunkEnvelope{metadata.transferId, static_cast<std::uint32_t>(i), sha256Hex(slice), slice});
        }
        p.sender->sendEnvelope(TransferComplete{metadata.transferId});
        EXPECT_EQ(received.get(), row.receiverError) << row.name;
        const auto answer = p.sender->nextAckEnvelope(ContinuousClock::now() + 5s);
        ASSERT_TRUE(std::holds_alternative<TransferReject>(answer)) << row.name;
        EXPECT_EQ(std::get<TransferReject>(answer).reason, row.reason) << row.name;
    }
}

TEST(TransferSession, LyingChunksNeverWriteOutsideTheirPlace) {
    struct Row { const char* name; std::uint32_t index; std::size_t length; bool badDigest; Code error; std::optional<TransferRejectReason> reason; };
    const std::vector<Row> rows = {
        {"index equal to count", 2, 1024, false, Code::chunkOutOfRange, TransferRejectReason::chunkOutOfOrder},
        {"chunk longer than its place", 0, 4000, false, Code::transferMalformed, TransferRejectReason::malformed},
        {"short middle chunk", 0, 10, false, Code::transferMalformed, TransferRejectReason::malformed},
        {"digest mismatch", 0, 1024, true, Code::chunkSHA256Mismatch, std::nullopt},
    };
    for (const auto& row : rows) {
        Pair p(200ms);
        const Bytes bytes = pattern(2000);
        const auto metadata = describe(bytes);
        auto received = std::async(std::launch::async, [&] { return codeOf([&] { p.receiver->receiveTransfer(now); }); });
        p.sender->sendEnvelope(metadata);
        const Bytes data = pattern(row.length);
        p.sender->sendEnvelope(TransferChunkEnvelope{metadata.transferId, row.index,
                                                     row.badDigest ? std::string(64, 'a') : sha256Hex(data), data});
        EXPECT_EQ(received.get(), row.error) << row.name;
        const auto part = p.folder / "incoming" / (metadata.transferId.toString() + ".part");
        if (std::filesystem::exists(part)) {
            EXPECT_EQ(std::filesystem::file_size(part), 0u) << row.name;
        }
        if (row.reason) {
            const auto answer = p.sender->nextAckEnvelope(ContinuousClock::now() + 5s);
            EXPECT_EQ(std::get<TransferReject>(answer).reason, *row.reason) << row.name;
        } else {
            EXPECT_EQ(codeOf([&] { p.sender->nextAckEnvelope(ContinuousClock::now() + 50ms); }), Code::ackTimedOut);
        }
    }
}

TEST(TransferSession, AnnouncedNameIsNeverAPath) {
    Pair p;
    const Bytes bytes = pattern(100);
    const auto metadata = describe(bytes, "../../escaped.png");
    auto received = std::async(std::launch::async, [&] { return p.receiver->receiveTransfer(now); });
    p.sender->send(metadata, bytes);
    const auto got = received.get();
    EXPECT_EQ(got.fileURL.parent_path(), p.folder / "incoming");
    EXPECT_EQ(got.fileURL.filename(), metadata.transferId.toString() + ".png");
    EXPECT_EQ(got.metadata.filename, "../../escaped.png");
    EXPECT_FALSE(std::filesystem::exists(p.folder / "escaped.png"));
    EXPECT_FALSE(std::filesystem::exists(p.folder.parent_path() / "escaped.png"));
}

TEST(TransferSession, RepeatedTransferIdGetsCachedAckAndItsFramesAreConsumed) {
    Pair p;
    const Bytes bytes = pattern(3000);
    const auto metadata = describe(bytes);
    auto first = std::async(std::launch::async, [&] { return p.receiver->receiveTransfer(now); });
    const TransferAck ack = p.sender->send(metadata, bytes);
    first.get();
    const Bytes next = pattern(50);
    const auto nextMetadata = describe(next);
    auto second = std::async(std::launch::async, [&] { return p.receiver->receiveTransfer(now); });
    EXPECT_EQ(p.sender->send(metadata, bytes), ack);  // the remembered acknowledgement, at once
    EXPECT_EQ(p.sender->send(nextMetadata, next).transferId, nextMetadata.transferId);
    // The receive reports the new file, not a bogus copy of the repeated one.
    EXPECT_EQ(second.get().metadata, nextMetadata);
}

TEST(TransferSession, AckTimeoutStatusAndUnexpectedMessages) {
    // Long enough that the answered sends below never miss it on a loaded machine; the first send,
    // which nobody answers, waits it out.
    Pair p(1500ms);
    const Bytes bytes = pattern(10);
    EXPECT_EQ(codeOf([&] { p.sender->send(describe(bytes), bytes); }), Code::ackTimedOut);
    // An ack of another transfer waiting in the queue is skipped.
    p.receiver->sendEnvelope(TransferAck{Uuid::random(), 1});
    const auto metadata = describe(bytes);
    auto received = std::async(std::launch::async, [&] {
        // The receiver first meets the abandoned transfer's frames.
        EXPECT_EQ(codeOf([&] { p.receiver->receiveTransfer(now); }), std::nullopt);
        return p.receiver->receiveTransfer(now);
    });
    EXPECT_EQ(p.sender->send(metadata, bytes).transferId, metadata.transferId);
    received.get();
    // A status request is queued on the other side; answering it is the caller's business.
    auto status = std::async(std::launch::async, [&] { return p.sender->requestTransferStatus(metadata.transferId); });
    const auto request = p.receiver->nextAckEnvelope(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<TransferStatusRequest>(request));
    p.receiver->sendEnvelope(TransferStatus(metadata.transferId, {0}, true));
    EXPECT_TRUE(status.get().allComplete);
    // A status arriving while a file send waits fails that send.
    p.receiver->sendEnvelope(TransferStatus(metadata.transferId, {}, false));
    EXPECT_EQ(codeOf([&] { p.sender->send(describe(bytes), bytes); }), Code::unexpectedMessage);
}

TEST(TransferSession, RevokeNoticesReachSubscribersAndStreamsEndWithTheSession) {
    Pair p;
    auto [id1, first] = p.receiver->incomingRevokeNotices();
    auto [id2, second] = p.receiver->incomingRevokeNotices();
    SoftwareIdentity identity(std::make_shared<InMemoryKeyBlobStore>());
    const RevokeNotice notice = RevokeNoticeSigner::build(p.receiver->config().pairId, Clock::now(), identity);
    p.sender->sendRevokeNotice(notice);
    EXPECT_EQ(first->next(std::chrono::steady_clock::now() + 5s), notice);
    EXPECT_EQ(second->next(std::chrono::steady_clock::now() + 5s), notice);
    EXPECT_TRUE(RevokeNoticeSigner::verify(notice, identity.publicKeyBase64()));
    // A removed subscription gets no further notices; its stream is left for its consumer to end.
    p.receiver->removeRevokeSubscriber(id2);
    EXPECT_FALSE(second->finished());
    EXPECT_EQ(p.receiver->revokeSubscriberCount(), 1u);
    const RevokeNotice later = RevokeNoticeSigner::build(p.receiver->config().pairId, Clock::now(), identity);
    p.sender->sendRevokeNotice(later);
    EXPECT_EQ(first->next(std::chrono::steady_clock::now() + 5s), later);
    EXPECT_EQ(second->next(std::chrono::steady_clock::now()), std::nullopt);
    p.channels.b->close();
    EXPECT_EQ(first->next(std::chrono::steady_clock::now() + 5s), std::nullopt);
    EXPECT_TRUE(first->finished());
    EXPECT_EQ(codeOf([&] { p.receiver->receiveTransfer(now); }), Code::channelClosed);
}

// A consumer that lets its stream go is unsubscribed: the session neither keeps the stream alive nor
// buffers notices for it.
TEST(TransferSession, ASubscriberThatDropsItsStreamIsRemoved) {
    Pair p;
    auto [keptId, kept] = p.receiver->incomingRevokeNotices();
    std::weak_ptr<RevokeNoticeStream> dropped;
    {
        auto [id, stream] = p.receiver->incomingRevokeNotices();
        dropped = stream;
    }
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(p.receiver->revokeSubscriberCount(), 1u);
    SoftwareIdentity identity(std::make_shared<InMemoryKeyBlobStore>());
    for (int i = 0; i < 3; ++i) {
        const RevokeNotice notice = RevokeNoticeSigner::build(p.receiver->config().pairId, Clock::now(), identity);
        p.sender->sendRevokeNotice(notice);
        EXPECT_EQ(kept->next(std::chrono::steady_clock::now() + 5s), notice);
    }
    EXPECT_TRUE(dropped.expired());
    // A consumer that ends its own stream is unsubscribed too.
    kept->finish();
    EXPECT_EQ(p.receiver->revokeSubscriberCount(), 0u);
}

// A consumer that falls behind keeps the newest notices, never an unbounded backlog.
TEST(TransferSession, ARevokeStreamKeepsAtMostItsLimit) {
    RevokeNoticeStream stream;
    SoftwareIdentity identity(std::make_shared<InMemoryKeyBlobStore>());
    const Uuid id = Uuid::random();
    std::vector<RevokeNotice> sent;
    for (std::size_t i = 0; i < RevokeNoticeStream::bufferLimit + 5; ++i) {
        sent.push_back(RevokeNoticeSigner::build(id, dateFromSeconds(1000.0 + static_cast<double>(i)), identity));
        stream.yield(sent.back());
    }
    stream.finish();
    std::vector<RevokeNotice> kept;
    while (auto notice = stream.next()) kept.push_back(*notice);
    ASSERT_EQ(kept.size(), RevokeNoticeStream::bufferLimit);
    EXPECT_EQ(kept.front(), sent[5]);
    EXPECT_EQ(kept.back(), sent.back());
}

// The other side may send its notice the moment the session opens, before this side subscribes:
// the notice waits in the channel and reaches the first subscriber. Many fresh sessions, since
// losing it depended on which of two threads ran first.
TEST(TransferSession, ANoticeSentBeforeTheFirstSubscriptionReachesIt) {
    SoftwareIdentity identity(std::make_shared<InMemoryKeyBlobStore>());
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Pair p;
        const RevokeNotice notice = RevokeNoticeSigner::build(p.receiver->config().pairId, Clock::now(), identity);
        p.sender->sendRevokeNotice(notice);
        auto [id, notices] = p.receiver->incomingRevokeNotices();
        ASSERT_EQ(notices->next(std::chrono::steady_clock::now() + 5s), notice);
    }
}

TEST(TransferSession, ForgedFrameEndsTheDispatcher) {
    Pair p;
    p.channels.a->send(toBytes("not json"));
    EXPECT_EQ(codeOf([&] { p.receiver->receiveTransfer(now); }), Code::wireFrameInvalid);
    EXPECT_EQ(codeOf([&] { p.receiver->nextAckEnvelope(std::nullopt); }), Code::wireFrameInvalid);
}

TEST(ReceiverState, BookkeepingAndSweeps) {
    ReceiverState state(300);
    TransferMetadata m{.transferId = Uuid::random(), .chunkCount = 3};
    const Date t0 = dateFromSeconds(1'000'000);
    state.registerInflight(m, "/tmp/x.part", t0);
    for (std::uint32_t i : {2u, 0u, 1u}) state.markChunkReceived(m.transferId, i, t0);
    EXPECT_TRUE(state.isComplete(m.transferId));
    EXPECT_EQ(state.transferStatus(m.transferId).receivedChunks, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_FALSE(state.transferStatus(m.transferId).allComplete);
    state.markChunkReceived(m.transferId, 7, t0);
    EXPECT_FALSE(state.isComplete(m.transferId));
    EXPECT_EQ(state.cleanupExpiredInflight(t0 + 300s).size(), 0u);
    EXPECT_EQ(state.cleanupExpiredInflight(t0 + 300s + 1ms).size(), 1u);
    state.promoteToCompleted(m.transferId, TransferAck{m.transferId, 999'700'000});
    EXPECT_TRUE(state.transferStatus(m.transferId).allComplete);
    EXPECT_FALSE(state.getInflight(m.transferId));
    state.promoteToCompleted(Uuid{}, TransferAck{Uuid{}, 999'699'999});
    EXPECT_EQ(state.cleanupExpiredCompleted(t0), 1);
    EXPECT_TRUE(state.cachedAck(m.transferId));
    TransferMetadata empty{.transferId = Uuid::random(), .chunkCount = 0};
    state.registerInflight(empty, "/tmp/y.part", t0);
    EXPECT_TRUE(state.isComplete(empty.transferId));
}

TEST(TransferSession, ChunksInAnyPlaceOrderAreCheckedAgainstTheFileDigest) {
    struct Row { const char* name; std::vector<std::uint32_t> order; std::optional<Code> error; };
    const std::vector<Row> rows = {
        {"in place order", {0, 1, 2, 3}, std::nullopt},
        {"reversed", {3, 2, 1, 0}, std::nullopt},
        {"shuffled", {2, 0, 3, 1}, std::nullopt},
        {"one place twice, one missing", {0, 1, 1, 3}, Code::fileSHA256Mismatch},
        {"in order but last twice", {0, 1, 2, 2}, Code::fileSHA256Mismatch},
    };
    for (const auto& row : rows) {
        Pair p;
        const Bytes bytes = pattern(static_cast<std::size_t>(3 * kChunk + 100));
        const auto metadata = describe(bytes);
        auto received = std::async(std::launch::async, [&] {
            std::optional<ReceivedTransfer> result;
            const auto code = codeOf([&] { result = p.receiver->receiveTransfer(now); });
            return std::make_pair(code, result);
        });
        p.sender->sendEnvelope(metadata);
        for (const auto index : row.order) {
            const auto start = static_cast<std::size_t>(index * kChunk);
            const Bytes slice(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                              bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), start + kChunk)));
            p.sender->sendEnvelope(TransferChunkEnvelope{metadata.transferId, index, sha256Hex(slice), slice});
        }
        p.sender->sendEnvelope(TransferComplete{metadata.transferId});
        const auto [code, result] = received.get();
        EXPECT_EQ(code, row.error) << row.name;
        const auto answer = p.sender->nextAckEnvelope(ContinuousClock::now() + 5s);
        if (row.error) {
            EXPECT_EQ(std::get<TransferReject>(answer).reason, TransferRejectReason::fileSHAMismatch) << row.name;
        } else {
            ASSERT_TRUE(result.has_value()) << row.name;
            EXPECT_EQ(std::get<TransferAck>(answer).transferId, metadata.transferId) << row.name;
            EXPECT_EQ(toBytes(quillora::platform::readFile(result->fileURL)), bytes) << row.name;
        }
    }
}

TEST(TransferSession, FramesBeforeAForgedOneAreRoutedInOrderAndNoneAfterIt) {
    Pair p;
    const Bytes bytes = pattern(static_cast<std::size_t>(kLimit));
    const auto id = Uuid::random();
    constexpr std::uint32_t kBefore = 64;  // more than the frames opened at once
    for (std::uint32_t i = 0; i < kBefore; ++i) {
        const Bytes slice(bytes.begin(), bytes.begin() + kChunk);
        p.sender->sendEnvelope(TransferChunkEnvelope{id, i, sha256Hex(slice), slice});
    }
    p.channels.a->send(toBytes("not json"));
    p.sender->sendEnvelope(TransferAck{id, 1});
    p.sender->sendEnvelope(TransferComplete{id});
    for (std::uint32_t i = 0; i < kBefore; ++i) {
        const auto envelope = p.receiver->nextTransferEnvelope();
        ASSERT_EQ(std::get<TransferChunkEnvelope>(envelope).chunkIndex, i);
    }
    EXPECT_EQ(codeOf([&] { p.receiver->nextTransferEnvelope(); }), Code::wireFrameInvalid);
    EXPECT_EQ(codeOf([&] { p.receiver->nextAckEnvelope(std::nullopt); }), Code::wireFrameInvalid);
}

// An owner that closes the channel can wait until the receiving threads have ended and let go of
// it; a session that never received has none to wait for.
TEST(TransferSession, ReceivingThreadsEndAfterTheChannelCloses) {
    Pair pair;
    EXPECT_TRUE(pair.sender->waitForReceivingThreads(0ms));
    const Bytes bytes = pattern(3 * kChunk + 5);
    auto received = std::async(std::launch::async, [&] { return pair.receiver->receiveTransfer(now); });
    pair.sender->send(describe(bytes), bytes);
    received.get();
    std::weak_ptr<quillora::pairing::HandshakeChannel> channel = pair.channels.b;
    pair.channels.a->close();
    pair.channels.b->close();
    EXPECT_TRUE(pair.receiver->waitForReceivingThreads(60s));
    EXPECT_TRUE(pair.sender->waitForReceivingThreads(60s));
    // Only the test and the session still hold the receiving channel.
    EXPECT_EQ(channel.use_count(), 2);
}

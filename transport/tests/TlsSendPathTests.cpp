// The connection's send path: sends from several threads, queued sends and a write that fails
// while others wait behind it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quillora/transport/NetworkConnection.h"

using namespace quillora::transport;
using quillora::platform::net::NetError;
using quillora::platform::net::TlsConnection;
using quillora::platform::net::TlsListener;
using namespace std::chrono_literals;

namespace {
Bytes patterned(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
    return bytes;
}

// Two raw connections over loopback TLS; neither reads until the test says so.
struct RawPair {
    InMemoryTLSIdentitySource identity;
    TlsListener listener{TLSOptionsBuilder().makeOptions(identity, nullptr)};
    std::shared_ptr<TlsConnection> client, server;
    RawPair() {
        client = TlsConnection::client("127.0.0.1", listener.port(),
                                       TLSOptionsBuilder().makeOptions(NullIdentitySource(), std::make_shared<AcceptAllCertVerifier>()));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto started = std::async(std::launch::async, [&] { client->start(deadline); });
        server = listener.accept(deadline);
        server->start(deadline);
        started.get();
    }
    // Every byte the server gets until `total` have arrived (or the deadline passes). The handlers
    // may run after this returns (the end notice of the cancelled read), so they hold their state.
    Bytes readOnServer(std::size_t total) {
        struct Received {
            std::mutex lock;
            std::condition_variable changed;
            Bytes got;
        };
        auto received = std::make_shared<Received>();
        server->startReading(
            [received](const std::uint8_t* data, std::size_t size) {
                std::lock_guard guard(received->lock);
                received->got.insert(received->got.end(), data, data + size);
                received->changed.notify_all();
            },
            [received](NetError::Code, std::string) { received->changed.notify_all(); });
        std::unique_lock guard(received->lock);
        received->changed.wait_until(guard, std::chrono::steady_clock::now() + 60s, [&] { return received->got.size() >= total; });
        return received->got;
    }
};
} // namespace

// Pieces of every size around a TLS record's plaintext (16 KiB), empty ones among them, arrive
// byte for byte in their order: short pieces are joined into full records, long ones written from
// where they lie.
TEST(TlsSendPath, GatheredPiecesArriveExactly) {
    const std::vector<std::vector<std::size_t>> cases = {
        {0},
        {4, 16380},
        {4, 16384, 4, 1},
        {1, 0, 16383, 16385, 0, 2},
        {4, 100000, 4, 65536, 4, 3},
        {16384, 16384, 16384},
    };
    for (const auto& sizes : cases) {
        RawPair pair;
        std::vector<Bytes> pieces;
        Bytes expected;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            pieces.push_back(patterned(sizes[i], static_cast<std::uint8_t>(i * 31)));
            expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
        }
        const Bytes tail = patterned(777, 5);
        expected.insert(expected.end(), tail.begin(), tail.end());
        pair.client->send(std::move(pieces));
        pair.client->send(tail);
        EXPECT_EQ(pair.readOnServer(expected.size()), expected) << "pieces: " << ::testing::PrintToString(sizes);
    }
}

// Sends from several threads at once each arrive whole, and each thread's sends arrive in the
// order it made them; batches and queued batches keep their place among single sends.
TEST(TlsSendPath, SendsFromSeveralThreadsKeepTheirOrder) {
    InMemoryTLSIdentitySource identity;
    NetworkListenerAdapter listener{TLSOptionsBuilder().makeOptions(identity, nullptr), MessageFramer(1 << 20)};
    const auto port = listener.start();
    auto client = connectTo("127.0.0.1", port, TLSOptionsBuilder().makeOptions(NullIdentitySource(), std::make_shared<AcceptAllCertVerifier>()),
                            MessageFramer(1 << 20));
    auto started = std::async(std::launch::async, [&] { client->start(20s); });
    auto server = listener.nextConnection(std::chrono::steady_clock::now() + 20s);
    server->start(20s);
    started.get();

    constexpr int kThreads = 4, kMessages = 120;
    // Message: thread, index (two bytes), then a pattern of a size that varies across a record.
    const auto message = [](int thread, int index) {
        Bytes bytes = patterned(static_cast<std::size_t>((index * 7919 + thread * 104729) % 70000), static_cast<std::uint8_t>(thread * 50 + index));
        bytes.insert(bytes.begin(), {static_cast<std::uint8_t>(thread), static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)});
        return bytes;
    };
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            try {
                for (int i = 0; i < kMessages;) {
                    // Thread 0 queues, thread 1 sends batches, the others send one at a time.
                    if (t <= 1 && i + 3 <= kMessages) {
                        std::vector<Bytes> batch = {message(t, i), message(t, i + 1), message(t, i + 2)};
                        if (t == 0) client->queueAll(std::move(batch));
                        else client->sendAll(std::move(batch));
                        i += 3;
                    } else {
                        client->send(message(t, i++));
                    }
                }
                if (t == 0) client->flush();
            } catch (const std::exception&) {
                ++failures;
            }
        });
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kMessages; ++n) {
        const Bytes got = server->receive();
        ASSERT_GE(got.size(), 3u);
        const int thread = got[0], index = (got[1] << 8) | got[2];
        ASSERT_LT(thread, kThreads);
        ASSERT_EQ(index, next[thread]) << "thread " << thread << "'s messages out of order";
        ASSERT_EQ(got, message(thread, index)) << "thread " << thread << " message " << index << " not whole";
        ++next[thread];
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(failures.load(), 0);
}

// The peer goes away while sends wait behind a write it no longer takes: the write in progress and
// every send queued behind it fail (none is reported as written), the sends before it that did
// reach the socket succeed, and every later send fails at once.
TEST(TlsSendPath, WriteFailingMidwayFailsEveryQueuedSend) {
    RawPair pair;
    // Far more than loopback's socket buffers hold while the peer reads nothing.
    constexpr int kSends = 12;
    constexpr std::size_t kSize = 4 << 20;
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < kSends; ++i) tickets.push_back(pair.client->queueSend({patterned(kSize, static_cast<std::uint8_t>(i))}));
    // Closed with its bytes unread, the peer's socket answers with a reset.
    pair.server->cancel();
    pair.server.reset();

    std::vector<bool> written;
    for (const auto ticket : tickets) {
        try {
            pair.client->waitWritten(ticket);
            written.push_back(true);
        } catch (const NetError& e) {
            EXPECT_EQ(e.code, NetError::Code::sendFailed);
            written.push_back(false);
        }
    }
    const auto firstFailed = std::find(written.begin(), written.end(), false);
    ASSERT_NE(firstFailed, written.end()) << "every send reported written though the peer took at most its buffers";
    EXPECT_TRUE(std::all_of(firstFailed, written.end(), [](bool ok) { return !ok; }))
        << "a send after a failed one was reported written";
    EXPECT_LT(static_cast<std::size_t>(firstFailed - written.begin()) * kSize, std::size_t(kSends / 2) * kSize)
        << "more reported written than the socket buffers can hold";
    try {
        pair.client->send(Bytes{1, 2, 3});
        FAIL() << "a send after the failed write was taken";
    } catch (const NetError& e) {
        EXPECT_EQ(e.code, NetError::Code::sendFailed);
    }
    EXPECT_THROW(pair.client->queueSend({Bytes{1}}), NetError);
}

// A queued batch on a cancelled connection fails at once; a batch queued before the cancel is
// written before the connection closes.
TEST(TlsSendPath, QueuedBatchesAreWrittenBeforeTheCancelCloses) {
    RawPair pair;
    const std::vector<Bytes> batch = {patterned(40000, 1), patterned(3, 2), patterned(16384, 3)};
    Bytes expected;
    for (const auto& piece : batch) expected.insert(expected.end(), piece.begin(), piece.end());
    const auto ticket = pair.client->queueSend(batch);
    auto reading = std::async(std::launch::async, [&] { return pair.readOnServer(expected.size()); });
    pair.client->cancel();
    EXPECT_THROW(pair.client->queueSend({Bytes{9}}), NetError);
    EXPECT_EQ(reading.get(), expected);
    EXPECT_NO_THROW(pair.client->waitWritten(ticket));
}

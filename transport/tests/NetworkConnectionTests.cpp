#include <gtest/gtest.h>

#include <asio.hpp>

#include <functional>
#include <future>
#include <thread>

#include "quillora/transport/NetworkConnection.h"

using namespace quillora::transport;
using namespace std::chrono_literals;

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

NetworkConnectionError::Code receiveError(NetworkConnectionAdapter& adapter) {
    try {
        adapter.receive();
    } catch (const NetworkConnectionError& e) {
        return e.code;
    }
    return NetworkConnectionError::Code::startFailed;
}

struct Loopback {
    InMemoryTLSIdentitySource identity;
    NetworkListenerAdapter listener{TLSOptionsBuilder().makeOptions(identity, nullptr), MessageFramer(1 << 20)};
    std::uint16_t port = listener.start();
    std::shared_ptr<QRPinnedCertVerifier> verifier = std::make_shared<QRPinnedCertVerifier>();

    std::pair<std::shared_ptr<NetworkConnectionAdapter>, std::shared_ptr<NetworkConnectionAdapter>> connect() {
        auto client = connectTo("127.0.0.1", port, TLSOptionsBuilder().makeOptions(NullIdentitySource(), verifier),
                                MessageFramer(1 << 20));
        auto clientStarted = std::async(std::launch::async, [&] { client->start(5s); });
        auto server = listener.nextConnection(std::chrono::steady_clock::now() + 5s);
        server->start(5s);
        clientStarted.get();
        return {client, server};
    }
};
} // namespace

TEST(NetworkConnection, FramesBothWaysAndPinsLeafKey) {
    Loopback loop;
    auto [client, server] = loop.connect();
    EXPECT_EQ(loop.verifier->observedLeafPublicKeyBase64(), loop.identity.leafCertPublicKeyBase64());
    client->send(Bytes{1, 2, 3});
    client->send(Bytes{});
    client->send(Bytes(200000, 9));
    EXPECT_EQ(server->receive(), (Bytes{1, 2, 3}));
    EXPECT_EQ(server->receive(), Bytes{});
    EXPECT_EQ(server->receive(), Bytes(200000, 9));
    server->send(Bytes{4});
    EXPECT_EQ(client->receive(), Bytes{4});
}

// The peer closes after two frames while nobody waits: both frames are still handed out, then the
// closed adapter answers every further receive with cancelled.
TEST(NetworkConnection, BufferedFramesOutliveThePeer) {
    Loopback loop;
    auto [client, server] = loop.connect();
    server->send(Bytes{1});
    server->send(Bytes{2});
    server->cancel();
    server.reset();
    ASSERT_TRUE(waitFor([&] { return client->hasEnded(); }));
    EXPECT_EQ(client->receive(), Bytes{1});
    EXPECT_EQ(client->receive(), Bytes{2});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(receiveError(*client), NetworkConnectionError::Code::cancelled);
}

// Receivers that wait at once get the frames in the order they asked; when the peer ends the
// stream, the ones still waiting learn it was disconnected, and a receive after that is cancelled.
TEST(NetworkConnection, WaitingReceiversAreServedInCallOrder) {
    Loopback loop;
    auto [client, server] = loop.connect();
    std::vector<std::future<Bytes>> receivers;
    for (std::size_t i = 0; i < 3; ++i) {
        receivers.push_back(std::async(std::launch::async, [server = server] { return server->receive(); }));
        ASSERT_TRUE(waitFor([&] { return server->waitingReceivers() == i + 1; }));
    }
    client->sendAll({Bytes{1}, Bytes{2}, Bytes{3}});
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(receivers[i].get(), Bytes{static_cast<std::uint8_t>(i + 1)});

    std::vector<std::future<NetworkConnectionError::Code>> waiting;
    for (std::size_t i = 0; i < 2; ++i) {
        waiting.push_back(std::async(std::launch::async, [server = server] { return receiveError(*server); }));
        ASSERT_TRUE(waitFor([&] { return server->waitingReceivers() == i + 1; }));
    }
    client->cancel();
    for (auto& w : waiting) EXPECT_EQ(w.get(), NetworkConnectionError::Code::disconnected);
    EXPECT_EQ(receiveError(*server), NetworkConnectionError::Code::cancelled);
}

// Dropping the adapter leaves the connection to whoever else holds it: nothing is cancelled.
TEST(NetworkConnection, ReleasingTheAdapterDoesNotCloseTheConnection) {
    Loopback loop;
    auto [client, server] = loop.connect();
    const auto raw = client->connection();
    client.reset();
    raw->send(MessageFramer().encode(Bytes{5, 6}));
    server->setReceiveTimeout(10s);
    EXPECT_EQ(server->receive(), (Bytes{5, 6}));
    EXPECT_FALSE(server->hasEnded());
    server->setReceiveTimeout(std::nullopt);
    auto waiting = std::async(std::launch::async, [server = server] { return receiveError(*server); });
    ASSERT_TRUE(waitFor([&] { return server->waitingReceivers() == 1; }));
    raw->cancel();
    EXPECT_EQ(waiting.get(), NetworkConnectionError::Code::disconnected);
}

TEST(NetworkConnection, OversizeFrameFailsTheReceive) {
    Loopback loop;
    auto [client, server] = loop.connect();
    client->send(Bytes((1 << 20) + 1, 0));
    try {
        server->receive();
        FAIL();
    } catch (const NetworkConnectionError& e) {
        EXPECT_EQ(e.code, NetworkConnectionError::Code::framingFailed);
        EXPECT_EQ(e.framing->declared, (1 << 20) + 1);
    }
}

TEST(NetworkConnection, SilentPeerHitsDeadlines) {
    Loopback loop;
    // A plain TCP client that never speaks TLS cannot hold the server's start.
    asio::io_context io;
    asio::ip::tcp::socket silent(io);
    silent.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), loop.port));
    auto server = loop.listener.nextConnection(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(server);
    try {
        server->start(200ms);
        FAIL();
    } catch (const NetworkConnectionError& e) {
        EXPECT_EQ(e.code, NetworkConnectionError::Code::timedOut);
    }
    // A connected peer that sends nothing fails a receive that has a timeout.
    auto [client, other] = loop.connect();
    other->setReceiveTimeout(100ms);
    try {
        other->receive();
        FAIL();
    } catch (const NetworkConnectionError& e) {
        EXPECT_EQ(e.code, NetworkConnectionError::Code::timedOut);
    }
}

TEST(NetworkConnection, CancelWakesWaitingReceiver) {
    Loopback loop;
    auto [client, server] = loop.connect();
    auto waiting = std::async(std::launch::async, [server = server] {
        try {
            server->receive();
        } catch (const NetworkConnectionError& e) {
            return e.code;
        }
        return NetworkConnectionError::Code::startFailed;
    });
    server->cancel();
    server->cancel();
    EXPECT_EQ(waiting.get(), NetworkConnectionError::Code::cancelled);
}

TEST(NetworkConnection, RefusingVerifierFailsStart) {
    InMemoryTLSIdentitySource identity;
    NetworkListenerAdapter listener(TLSOptionsBuilder().makeOptions(identity, nullptr), MessageFramer());
    const auto port = listener.start();
    struct Refuse : CertVerifier {
        bool verify(const Bytes&) override { return false; }
    };
    auto client = connectTo("127.0.0.1", port, TLSOptionsBuilder().makeOptions(NullIdentitySource(), std::make_shared<Refuse>()));
    auto server = std::async(std::launch::async, [&] {
        auto s = listener.nextConnection(std::chrono::steady_clock::now() + 5s);
        try {
            s->start(5s);
        } catch (const NetworkConnectionError&) {
        }
    });
    EXPECT_THROW(client->start(5s), NetworkConnectionError);
    server.get();
}

// Sends return before the bytes are written; cancelling right after, or dropping the sender, must
// still deliver everything sent, in order, and only then end the peer's stream.
TEST(NetworkConnection, MessagesSentBeforeCancelOrReleaseArrive) {
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "cancelled");
        Loopback loop;
        auto [client, server] = loop.connect();
        for (std::uint8_t i = 0; i < 8; ++i) client->send(Bytes(300000, i));
        if (release) client.reset();
        else client->cancel();
        server->setReceiveTimeout(5s);
        for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(server->receive(), Bytes(300000, i)) << int(i);
        // Waiting when the peer's end came, the receive learns it; asking after it, it finds the
        // adapter closed.
        const auto end = receiveError(*server);
        EXPECT_TRUE(end == NetworkConnectionError::Code::disconnected || end == NetworkConnectionError::Code::cancelled)
            << static_cast<int>(end);
        if (!release) {
            EXPECT_THROW(client->send(Bytes{1}), NetworkConnectionError);
        }
    }
}

// While frames are held to a handshake's size the receive buffer is bounded: a peer that floods
// an unauthenticated connection ends it instead of filling memory. With the session's limits the
// same flood is ordinary traffic (see the test above).
TEST(NetworkConnection, HandshakeLimitsBoundTheReceiveBuffer) {
    Loopback loop;
    auto [client, server] = loop.connect();
    server->setMaxFrameSize(16 * 1024);
    // Nothing takes the frames on the server: the burst can only pile up in its buffer, which ends
    // the connection once it holds more than its bound.
    for (int i = 0; i < 60; ++i) {
        try {
            client->send(Bytes(10 * 1024, std::uint8_t(i)));
        } catch (const NetworkConnectionError&) {
            break;  // the server ended the connection
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!server->hasEnded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(server->hasEnded()) << "60 frames of 10 KiB went through handshake limits unbounded";
    // What it kept before the end is still delivered, but never the whole burst.
    int delivered = 0;
    try {
        for (; delivered < 60; ++delivered) server->receive();
    } catch (const NetworkConnectionError&) {
    }
    EXPECT_LT(delivered, 60);
}

// A batch arrives as the same messages, in order, as one send each would give; it returns only
// after its bytes are written, so a peer that cancels next still gets them all.
TEST(NetworkConnection, SendAllArrivesAsSeparateMessagesInOrder) {
    Loopback loop;
    auto [client, server] = loop.connect();
    std::vector<Bytes> batch = {Bytes{1, 2, 3}, Bytes{}, Bytes(200000, 9), Bytes{0, 0, 0, 4}};
    client->send(Bytes{7});
    client->sendAll(batch);
    client->sendAll({});
    client->send(Bytes{8});
    client->cancel();
    EXPECT_EQ(server->receive(), Bytes{7});
    for (const auto& message : batch) EXPECT_EQ(server->receive(), message);
    EXPECT_EQ(server->receive(), Bytes{8});
}

TEST(NetworkConnection, SendAllOnACancelledConnectionFails) {
    Loopback loop;
    auto [client, server] = loop.connect();
    client->cancel();
    EXPECT_THROW(client->sendAll({Bytes{1}, Bytes{2}}), NetworkConnectionError);
}

// However the stream is cut into reads (a prefix split in two, many frames in one read, a large
// frame over many), every frame comes out whole and in order: small and large ones, empty ones,
// sizes around the point where a frame gets a buffer of its own, and a refused one last.
TEST(NetworkConnection, FramesSurviveAnyCutOfTheStream) {
    const std::vector<std::size_t> sizes = {0, 1, 32767, 32768, 3, 100000, 4, 32769, 0, 70000, 2};
    Bytes stream;
    std::vector<Bytes> messages;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Bytes message(sizes[i]);
        for (std::size_t j = 0; j < message.size(); ++j) message[j] = static_cast<std::uint8_t>(i * 41 + j * 7 + (j >> 10));
        MessageFramer().encodeAppend(message, stream);
        messages.push_back(std::move(message));
    }
    Bytes refused;
    MessageFramer().encodeAppend(Bytes((1 << 20) + 1, 0), refused);
    // Piece sizes taken in turn: tiny pieces split prefixes, large ones hold several frames.
    const std::vector<std::vector<std::size_t>> cuts = {{1, 2, 3, 5, 4097, 30000}, {4097}, {65536}, {stream.size()}};
    for (const auto& cut : cuts) {
        Loopback loop;
        auto [client, server] = loop.connect();
        // Sent one piece at a time, so that each piece arrives as a read of its own.
        auto sending = std::async(std::launch::async, [&, client = client] {
            std::size_t turn = 0;
            for (std::size_t at = 0; at < stream.size(); ++turn) {
                const std::size_t end = std::min(stream.size(), at + cut[turn % cut.size()]);
                client->connection()->send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(end)));
                at = end;
            }
            client->connection()->send(refused);
        });
        for (std::size_t i = 0; i < messages.size(); ++i)
            ASSERT_EQ(server->receive(), messages[i]) << "message " << i << " with pieces " << ::testing::PrintToString(cut);
        try {
            server->receive();
            ADD_FAILURE() << "the frame over the limit was taken with pieces " << ::testing::PrintToString(cut);
        } catch (const NetworkConnectionError& e) {
            EXPECT_EQ(e.code, NetworkConnectionError::Code::framingFailed);
        }
        sending.get();
    }
}

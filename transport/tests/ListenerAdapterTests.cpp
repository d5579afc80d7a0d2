// The listener adapter: its stream of accepted connections (in arrival order; a consumer that
// drops it stops the listener), cancel, the plain-TCP listener on the process's own port, an I/O
// thread of its own for every accepted connection, and the cap on connections waiting to be taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "quillora/testing/Process.h"
#include "quillora/transport/NetworkConnection.h"

using namespace quillora::transport;
using quillora::platform::net::NetError;
using quillora::platform::net::TlsConnection;
using quillora::platform::net::TlsListener;
using namespace std::chrono_literals;
namespace qt = quillora::testing;

namespace {

int plainConnection(std::uint16_t port) {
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

// Whether the other side closed the socket (a read gives its end) within the deadline.
bool closedByPeer(int fd, std::chrono::milliseconds deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::shared_ptr<NetworkConnectionAdapter> client(std::uint16_t port) {
    return connectTo("127.0.0.1", port, TLSOptionsBuilder().makeOptions(NullIdentitySource(), std::make_shared<AcceptAllCertVerifier>()));
}

} // namespace

TEST(ListenerAdapter, TheStreamYieldsConnectionsInArrivalOrderAndItsEndStopsTheListener) {
    // Plain TCP, so the peers need no handshake of their own: each connects in turn (the system
    // queues accepted connections in arrival order) and says which it is in its first frame.
    quillora::platform::net::TlsOptions plain;
    plain.plain = true;
    auto listener = std::make_shared<NetworkListenerAdapter>(plain, MessageFramer(1 << 20), quillora::platform::net::ListenAddress::loopbackV4);
    auto connections = listener->incomingConnections();
    const std::uint16_t port = listener->start();
    EXPECT_EQ(listener->port(), port);
    std::vector<int> peers;
    for (std::uint8_t i = 0; i < 3; ++i) {
        const int fd = plainConnection(port);
        ASSERT_GE(fd, 0);
        const std::uint8_t frame[] = {0, 0, 0, 1, i};
        ASSERT_EQ(::send(fd, frame, sizeof frame, MSG_NOSIGNAL), ssize_t(sizeof frame));
        peers.push_back(fd);
    }
    std::vector<std::uint8_t> order;
    for (int i = 0; i < 3; ++i) {
        auto server = connections->next(std::chrono::steady_clock::now() + 20s);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->maxFrameSize(), 1 << 20) << "wrapped with the listener's frame limit";
        server->start(20s);
        order.push_back(server->receive().at(0));
    }
    EXPECT_EQ(order, (std::vector<std::uint8_t>{0, 1, 2}));
    // The consumer stops: the listener stops with it and takes no more connections.
    connections.reset();
    EXPECT_TRUE(qt::waitUntil([&] {
        const int fd = plainConnection(port);
        if (fd >= 0) ::close(fd);
        return fd < 0;
    }, 20s)) << "still listening";
    EXPECT_EQ(listener->nextConnection(std::chrono::steady_clock::now() + 100ms), nullptr);
    listener->cancel();
    listener->cancel();
    for (int fd : peers) ::close(fd);
}

TEST(ListenerAdapter, CancelBeforeStartFailsTheStart) {
    InMemoryTLSIdentitySource identity;
    auto listener = std::make_shared<NetworkListenerAdapter>(TLSOptionsBuilder().makeOptions(identity, nullptr), MessageFramer());
    auto connections = listener->incomingConnections();
    listener->cancel();
    try {
        listener->start();
        ADD_FAILURE() << "started after cancel";
    } catch (const NetworkListenerError& e) {
        EXPECT_EQ(e.code, NetworkListenerError::Code::cancelled);
    }
    EXPECT_EQ(connections->next(std::chrono::steady_clock::now() + 100ms), nullptr);
}

// Plain TCP on 40,000 + (process id mod 20,000), frames both ways with a plain client.
TEST(ListenerAdapter, TcpAnyListensInPlainTcpOnTheProcessesOwnPort) {
    EXPECT_EQ(NetworkListenerAdapter::tcpAnyPort(), 40'000 + ::getpid() % 20'000);
    auto listener = NetworkListenerAdapter::tcpAny();
    auto connections = listener->incomingConnections();
    std::uint16_t port = 0;
    try {
        port = listener->start();
    } catch (const NetworkListenerError& e) {
        GTEST_SKIP() << "the process's port is taken here: " << e.what();
    }
    EXPECT_EQ(port, NetworkListenerAdapter::tcpAnyPort());
    quillora::platform::net::TlsOptions plain;
    plain.plain = true;
    auto peer = connectTo("127.0.0.1", port, plain);
    auto started = std::async(std::launch::async, [&] { peer->start(20s); });
    auto server = connections->next(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(server);
    server->start(20s);
    started.get();
    peer->send(Bytes{1, 2, 3});
    EXPECT_EQ(server->receive(), (Bytes{1, 2, 3}));
    server->send(Bytes(100000, 7));
    EXPECT_EQ(peer->receive(), Bytes(100000, 7));
    EXPECT_EQ(server->maxFrameSize(), MessageFramer::defaultMaxFrameSize);
    // Not TLS: the bytes on the wire are the frame itself.
    const int raw = plainConnection(port);
    ASSERT_GE(raw, 0);
    auto rawServer = connections->next(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(rawServer);
    rawServer->start(20s);
    const std::uint8_t frame[] = {0, 0, 0, 2, 'h', 'i'};
    ASSERT_EQ(::send(raw, frame, sizeof frame, MSG_NOSIGNAL), ssize_t(sizeof frame));
    EXPECT_EQ(rawServer->receive(), (Bytes{'h', 'i'}));
    ::close(raw);
}

// Each accepted connection runs on an I/O thread of its own: one whose thread is busy (a long
// transfer) does not hold up the next connection's handshake.
TEST(ListenerAdapter, ABusyConnectionDoesNotHoldTheNextHandshake) {
    InMemoryTLSIdentitySource identity;
    TlsListener listener(TLSOptionsBuilder().makeOptions(identity, nullptr));
    const auto verifier = std::make_shared<AcceptAllCertVerifier>();
    auto dial = [&] { return TlsConnection::client("127.0.0.1", listener.port(), TLSOptionsBuilder().makeOptions(NullIdentitySource(), verifier)); };
    auto firstClient = dial();
    auto firstStarted = std::async(std::launch::async, [&] { firstClient->start(std::chrono::steady_clock::now() + 20s); });
    auto first = listener.accept(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(first);
    first->start(std::chrono::steady_clock::now() + 20s);
    firstStarted.get();
    // The first connection's I/O thread is held inside its read handler until released.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> held;
    first->startReading(
        [released, &held, once = std::make_shared<std::once_flag>()](const std::uint8_t*, std::size_t) {
            std::call_once(*once, [&] { held.set_value(); });
            released.wait();
        },
        [](NetError::Code, std::string) {});
    firstClient->send(Bytes(1000, 1));
    ASSERT_EQ(held.get_future().wait_for(20s), std::future_status::ready);
    // A second connection's handshake completes while the first one's thread is held.
    auto secondClient = dial();
    auto secondStarted = std::async(std::launch::async, [&] { secondClient->start(std::chrono::steady_clock::now() + 20s); });
    auto second = listener.accept(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(second);
    bool handshook = false;
    try {
        second->start(std::chrono::steady_clock::now() + 20s);
        handshook = true;
    } catch (const NetError& e) {
        ADD_FAILURE() << "the second handshake waited for the first connection: " << e.what();
    }
    release.set_value();
    if (handshook) secondStarted.get();
    else secondStarted.wait();
    secondClient->cancel();
    second->cancel();
    firstClient->cancel();
    first->cancel();
}

// Connections nobody takes wait up to the cap; beyond it each is closed as it arrives.
TEST(ListenerAdapter, ConnectionsBeyondTheWaitingCapAreClosed) {
    InMemoryTLSIdentitySource identity;
    TlsListener listener(TLSOptionsBuilder().makeOptions(identity, nullptr));
    std::vector<int> flood;
    for (std::size_t i = 0; i < TlsListener::pendingLimit + 20; ++i) {
        const int fd = plainConnection(listener.port());
        ASSERT_GE(fd, 0) << i;
        flood.push_back(fd);
    }
    int closed = 0;
    for (std::size_t i = TlsListener::pendingLimit; i < flood.size(); ++i) closed += closedByPeer(flood[i], 20s) ? 1 : 0;
    EXPECT_EQ(closed, 20);
    // The waiting ones are still there to be taken.
    for (std::size_t i = 0; i < TlsListener::pendingLimit; ++i)
        ASSERT_TRUE(listener.accept(std::chrono::steady_clock::now() + 20s)) << i;
    for (int fd : flood) ::close(fd);
}

#pragma once
// One TLS connection as a channel of whole frames, and a listener that hands out such channels.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "quillora/pairing/HandshakeChannel.h"
#include "quillora/platform/net/TlsStream.h"
#include "quillora/transport/MessageFramer.h"
#include "quillora/transport/TLSOptions.h"

namespace quillora::transport {

class NetworkConnectionError : public std::runtime_error {
public:
    enum class Code { startFailed, sendFailed, receiveFailed, framingFailed, cancelled, disconnected, timedOut };
    NetworkConnectionError(Code code, std::string message) : std::runtime_error(std::move(message)), code(code) {}
    Code code;
    std::optional<MessageFramerError> framing;
};

// Receivers are served in the order of their calls. When the connection ends, the receivers then
// waiting get the reason (disconnected, the read's error, cancelled); complete frames still
// buffered are handed out first, and every later receive fails with cancelled. Releasing the
// adapter does not cancel the connection; its owner calls cancel().
class NetworkConnectionAdapter : public pairing::HandshakeChannel,
                                 public std::enable_shared_from_this<NetworkConnectionAdapter> {
public:
    NetworkConnectionAdapter(std::shared_ptr<platform::net::TlsConnection> connection, MessageFramer framer);
    ~NetworkConnectionAdapter() override;

    // Connects and runs TLS within `timeout`; a silent peer cannot hold the caller longer.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void send(ByteView payload) override;
    // The framed messages go out as one send, written from where they lie (only the length
    // prefixes are new bytes), so a batch costs one hand-over to the connection and no copy.
    void sendAll(std::vector<Bytes> payloads) override;
    // The batch is handed to the connection and written while the caller goes on; at most two
    // batches wait, so a caller that outruns the socket waits for the older one.
    void queueAll(std::vector<Bytes> payloads) override;
    void flush() override;
    Bytes receive() override;
    void cancel();
    // While set, a receive that waits longer than this fails with timedOut (handshakes use it).
    void setReceiveTimeout(std::optional<std::chrono::milliseconds> timeout);
    // The largest frame accepted from now on. Until a peer has proved who it is, its frames are held
    // to the size of a handshake message: a larger length prefix is refused before any of its bytes
    // are kept, and the bytes buffered for one connection never exceed two frames of the limit.
    void setMaxFrameSize(std::int64_t maxFrameSize);
    std::int64_t maxFrameSize() const;
    // Whether the connection has ended (closed, failed or refused by its limits), without taking
    // any of the frames still buffered.
    bool hasEnded() const;
    // How many receive calls are waiting.
    std::size_t waitingReceivers() const;
    std::shared_ptr<platform::net::TlsConnection> connection() const { return connection_; }

private:
    void onData(const std::uint8_t* data, std::size_t size);
    // Under lock_: the bytes into frames or the shared buffer; whether a frame is ready.
    bool takeBytes(const std::uint8_t* data, std::size_t size, bool handshakeLimits);
    void onEnd(platform::net::NetError::Code code, std::string message);
    // Under lock_: no more bytes are read; the receivers waiting now are told the end's reason.
    void closeForReadingLocked();

    std::shared_ptr<platform::net::TlsConnection> connection_;
    MessageFramer framer_;
    std::mutex lock_;
    std::condition_variable changed_;
    ReceiveBuffer receiveBuffer_;
    // Large frames of an authenticated peer are put together in their own buffers as their bytes
    // arrive (one copy instead of two). Every frame here came before the bytes in receiveBuffer_,
    // and a frame is only begun here while receiveBuffer_ is empty.
    std::deque<Bytes> readyFrames_;
    Bytes assembling_;
    std::size_t assemblingSize_ = 0;
    bool isAssembling_ = false;
    bool isCancelled_ = false;
    bool isReady_ = false;
    // Receivers in the order of their calls; receivers whose place is below endTicket_ were waiting
    // when the connection ended.
    std::uint64_t nextTicket_ = 0;
    std::deque<std::uint64_t> line_;
    std::optional<std::uint64_t> endTicket_;
    std::optional<NetworkConnectionError> endError_;
    std::optional<std::chrono::milliseconds> receiveTimeout_;
    // Set once the peer sent more than the limit allows; nothing more is buffered after it.
    bool overflowed_ = false;
    // Tickets of the queued batches not yet known to be written, oldest first.
    std::mutex queueLock_;
    std::deque<std::uint64_t> queuedTickets_;
};

class NetworkListenerError : public std::runtime_error {
public:
    enum class Code { startFailed, cancelled };
    NetworkListenerError(Code code, std::string message) : std::runtime_error(std::move(message)), code(code) {}
    Code code;
};

// The size of the largest message either handshake sends, with room to spare: the frame limit of a
// connection whose peer has not yet proved who it is.
inline constexpr std::int64_t handshakeFrameLimit = 16 * 1024;

class NetworkListenerAdapter;

// The accepted connections of one listener, in arrival order, each wrapped with the listener's
// frame limit and not yet started. A consumer that stops (drops the stream) stops the listener.
class IncomingConnections {
public:
    explicit IncomingConnections(std::weak_ptr<NetworkListenerAdapter> listener) : listener_(std::move(listener)) {}
    ~IncomingConnections();
    IncomingConnections(const IncomingConnections&) = delete;
    IncomingConnections& operator=(const IncomingConnections&) = delete;
    // The next connection; none once the listener was cancelled or failed (or at the deadline).
    std::shared_ptr<NetworkConnectionAdapter> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    std::weak_ptr<NetworkListenerAdapter> listener_;
};

class NetworkListenerAdapter : public std::enable_shared_from_this<NetworkListenerAdapter> {
public:
    NetworkListenerAdapter(platform::net::TlsOptions options, MessageFramer framer, bool ipv6 = false);
    NetworkListenerAdapter(platform::net::TlsOptions options, MessageFramer framer, platform::net::ListenAddress address,
                           std::uint16_t port = 0);
    // Plain TCP (no TLS) on port 40,000 + (the process id mod 20,000), every address, with the
    // 64 MiB frame limit; no service is advertised. Throws NetworkListenerError (startFailed) when
    // that port cannot be had.
    static std::shared_ptr<NetworkListenerAdapter> tcpAny();
    static std::uint16_t tcpAnyPort();
    // Listens (on port 0 unless one was given) and returns the bound port.
    std::uint16_t start();
    std::optional<std::uint16_t> port() const { return port_; }
    // The stream of accepted connections; asked for once, before start().
    std::shared_ptr<IncomingConnections> incomingConnections();
    // The next accepted connection, not yet started; none once cancelled or at the deadline.
    std::shared_ptr<NetworkConnectionAdapter> nextConnection(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Stops listening; the stream ends. Later calls do nothing.
    void cancel();

private:
    platform::net::TlsOptions options_;
    MessageFramer framer_;
    platform::net::ListenAddress address_;
    std::uint16_t requestedPort_ = 0;
    std::mutex lock_;
    bool cancelled_ = false;
    std::unique_ptr<platform::net::TlsListener> listener_;
    std::optional<std::uint16_t> port_;
};

// An outgoing connection to a listener.
std::shared_ptr<NetworkConnectionAdapter> connectTo(const std::string& host, std::uint16_t port,
                                                    platform::net::TlsOptions options,
                                                    MessageFramer framer = MessageFramer());

} // namespace quillora::transport

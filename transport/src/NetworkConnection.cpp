#include "quillora/transport/NetworkConnection.h"

#include <unistd.h>

namespace quillora::transport {

using platform::net::NetError;
using Code = NetworkConnectionError::Code;

NetworkConnectionAdapter::NetworkConnectionAdapter(std::shared_ptr<platform::net::TlsConnection> connection,
                                                   MessageFramer framer)
    : connection_(std::move(connection)), framer_(framer) {}

// Releasing the adapter does not cancel the connection: its owner does that. A connection that
// nobody else holds closes as it goes.
NetworkConnectionAdapter::~NetworkConnectionAdapter() = default;

void NetworkConnectionAdapter::start(std::chrono::milliseconds timeout) {
    try {
        connection_->start(std::chrono::steady_clock::now() + timeout);
    } catch (const NetError& e) {
        {
            std::lock_guard guard(lock_);
            isCancelled_ = true;
        }
        if (e.code == NetError::Code::cancelled) throw NetworkConnectionError(Code::cancelled, e.what());
        if (e.code == NetError::Code::timedOut) throw NetworkConnectionError(Code::timedOut, e.what());
        throw NetworkConnectionError(Code::startFailed, e.what());
    }
    {
        std::lock_guard guard(lock_);
        isReady_ = true;
    }
    std::weak_ptr<NetworkConnectionAdapter> weak = weak_from_this();
    connection_->startReading(
        [weak](const std::uint8_t* data, std::size_t size) {
            if (auto self = weak.lock()) self->onData(data, size);
        },
        [weak](NetError::Code code, std::string message) {
            if (auto self = weak.lock()) self->onEnd(code, std::move(message));
        });
}

namespace {
// Whether a waiting receiver has anything to do: a whole frame is buffered, or its declared length
// is already too large (the receiver reports that). A TLS record is far smaller than a frame, so
// waking the receiver for every record would mostly wake it to find half a frame.
bool frameReady(const ReceiveBuffer& buffer, std::int64_t maxFrameSize) {
    if (buffer.size() < 4) return false;
    const std::uint8_t* p = buffer.data();
    const std::int64_t length = (std::int64_t(p[0]) << 24) | (std::int64_t(p[1]) << 16) | (std::int64_t(p[2]) << 8) | p[3];
    return length > maxFrameSize || buffer.size() >= static_cast<std::size_t>(length) + 4;
}
} // namespace

namespace {
// The declared length of the frame at the head of the buffer, once its prefix is there.
std::optional<std::int64_t> headLength(const ReceiveBuffer& buffer) {
    if (buffer.size() < 4) return std::nullopt;
    const std::uint8_t* p = buffer.data();
    return (std::int64_t(p[0]) << 24) | (std::int64_t(p[1]) << 16) | (std::int64_t(p[2]) << 8) | p[3];
}
} // namespace

bool NetworkConnectionAdapter::takeBytes(const std::uint8_t* data, std::size_t size, bool handshakeLimits) {
    // Frames this large are worth a buffer of their own from their first byte.
    constexpr std::int64_t kOwnBuffer = 32 * 1024;
    bool ready = false;
    while (size > 0) {
        if (isAssembling_) {
            const std::size_t take = std::min(size, assemblingSize_ - assembling_.size());
            assembling_.insert(assembling_.end(), data, data + take);
            data += take;
            size -= take;
            if (assembling_.size() == assemblingSize_) {
                readyFrames_.push_back(std::move(assembling_));
                assembling_ = Bytes();
                isAssembling_ = false;
                ready = true;
            }
            continue;
        }
        if (!handshakeLimits && receiveBuffer_.size() == 0 && size >= 4) {
            const std::int64_t length = (std::int64_t(data[0]) << 24) | (std::int64_t(data[1]) << 16) |
                                        (std::int64_t(data[2]) << 8) | data[3];
            if (length >= kOwnBuffer && length <= framer_.maxFrameSize) {
                assembling_.reserve(static_cast<std::size_t>(length));
                assemblingSize_ = static_cast<std::size_t>(length);
                isAssembling_ = true;
                data += 4;
                size -= 4;
                continue;
            }
            if (length < kOwnBuffer && size - 4 >= static_cast<std::size_t>(length)) {
                // A whole small frame: taken out as receive would take it.
                readyFrames_.emplace_back(data + 4, data + 4 + length);
                data += 4 + length;
                size -= 4 + static_cast<std::size_t>(length);
                ready = true;
                continue;
            }
        }
        // Frames the limit refuses (receive reports them), a frame or prefix split between two
        // reads, and everything while the shared buffer holds bytes go through the shared buffer.
        receiveBuffer_.append(data, size);
        size = 0;
        ready = ready || frameReady(receiveBuffer_, framer_.maxFrameSize);
    }
    return ready;
}

void NetworkConnectionAdapter::onData(const std::uint8_t* data, std::size_t size) {
    bool ready = false;
    bool overflow = false;
    {
        std::lock_guard guard(lock_);
        if (overflowed_) return;
        // A head frame that is already refused by its prefix needs none of the bytes behind it.
        const auto head = headLength(receiveBuffer_);
        if (head && *head > framer_.maxFrameSize) return;
        // The buffer is bounded while frames are held to a handshake's size (before the peer is
        // authenticated): an unknown peer cannot make us hold more than two of its frames. Once
        // the limit is raised for an authenticated session, a burst of large frames that the
        // reader has not taken yet is normal traffic and must not end the connection.
        const bool handshakeLimits = framer_.maxFrameSize < (std::int64_t(1) << 20);
        const std::size_t bound = static_cast<std::size_t>(2 * (framer_.maxFrameSize + 4));
        if (handshakeLimits && receiveBuffer_.size() + size > bound + 256 * 1024) {
            overflowed_ = true;
            overflow = true;
            if (!endError_) endError_ = NetworkConnectionError(Code::framingFailed, "receive buffer limit exceeded");
            closeForReadingLocked();
        } else {
            ready = takeBytes(data, size, handshakeLimits);
        }
    }
    // The owner that sees the failure cancels the connection; this runs on its I/O thread.
    if (ready || overflow) changed_.notify_all();
}

void NetworkConnectionAdapter::setMaxFrameSize(std::int64_t maxFrameSize) {
    std::lock_guard guard(lock_);
    framer_.maxFrameSize = maxFrameSize;
}

bool NetworkConnectionAdapter::hasEnded() const {
    std::lock_guard guard(const_cast<std::mutex&>(lock_));
    return isCancelled_ || endError_.has_value();
}

std::size_t NetworkConnectionAdapter::waitingReceivers() const {
    std::lock_guard guard(const_cast<std::mutex&>(lock_));
    return line_.size();
}

std::int64_t NetworkConnectionAdapter::maxFrameSize() const {
    std::lock_guard guard(const_cast<std::mutex&>(lock_));
    return framer_.maxFrameSize;
}

void NetworkConnectionAdapter::closeForReadingLocked() {
    if (isCancelled_) return;
    isCancelled_ = true;
    // The receivers waiting now learn why; those that come later find the adapter closed.
    endTicket_ = nextTicket_;
}

void NetworkConnectionAdapter::onEnd(NetError::Code code, std::string message) {
    {
        std::lock_guard guard(lock_);
        closeForReadingLocked();
        if (!endError_) {
            if (code == NetError::Code::cancelled) endError_ = NetworkConnectionError(Code::cancelled, "cancelled");
            else if (code == NetError::Code::disconnected) endError_ = NetworkConnectionError(Code::disconnected, "disconnected");
            else endError_ = NetworkConnectionError(Code::receiveFailed, message);
        }
    }
    changed_.notify_all();
}

void NetworkConnectionAdapter::send(ByteView payload) {
    try {
        connection_->send(framer_.encode(payload));
    } catch (const NetError& e) {
        throw NetworkConnectionError(Code::sendFailed, e.what());
    }
}

namespace {
std::vector<Bytes> framedPieces(const MessageFramer& framer, std::vector<Bytes> payloads) {
    std::vector<Bytes> pieces;
    pieces.reserve(payloads.size() * 2);
    for (auto& payload : payloads) {
        pieces.push_back(framer.lengthPrefix(payload.size()));
        pieces.push_back(std::move(payload));
    }
    return pieces;
}
} // namespace

void NetworkConnectionAdapter::sendAll(std::vector<Bytes> payloads) {
    try {
        connection_->send(framedPieces(framer_, std::move(payloads)));
    } catch (const NetError& e) {
        throw NetworkConnectionError(Code::sendFailed, e.what());
    }
}

void NetworkConnectionAdapter::queueAll(std::vector<Bytes> payloads) {
    std::lock_guard guard(queueLock_);
    try {
        while (queuedTickets_.size() >= 2) {
            const auto oldest = queuedTickets_.front();
            queuedTickets_.pop_front();
            connection_->waitWritten(oldest);
        }
        queuedTickets_.push_back(connection_->queueSend(framedPieces(framer_, std::move(payloads))));
    } catch (const NetError& e) {
        queuedTickets_.clear();
        throw NetworkConnectionError(Code::sendFailed, e.what());
    }
}

void NetworkConnectionAdapter::flush() {
    std::lock_guard guard(queueLock_);
    if (queuedTickets_.empty()) return;
    const auto last = queuedTickets_.back();
    queuedTickets_.clear();
    try {
        connection_->waitWritten(last);
    } catch (const NetError& e) {
        throw NetworkConnectionError(Code::sendFailed, e.what());
    }
}

Bytes NetworkConnectionAdapter::receive() {
    std::unique_lock guard(lock_);
    const bool hasDeadline = receiveTimeout_.has_value();
    const auto deadline = std::chrono::steady_clock::now() + receiveTimeout_.value_or(std::chrono::milliseconds(0));
    // Receivers are served in the order of their calls: each takes a place in line, and only the
    // first in line takes a frame.
    const std::uint64_t ticket = nextTicket_++;
    line_.push_back(ticket);
    struct LeaveLine {
        NetworkConnectionAdapter& adapter;
        std::uint64_t ticket;
        ~LeaveLine() {
            std::erase(adapter.line_, ticket);
            adapter.changed_.notify_all();
        }
    } leave{*this, ticket};
    while (true) {
        if (line_.front() == ticket) {
            if (!readyFrames_.empty()) {
                Bytes frame = std::move(readyFrames_.front());
                readyFrames_.pop_front();
                return frame;
            }
            try {
                if (auto payload = framer_.decode(receiveBuffer_)) return std::move(*payload);
            } catch (const MessageFramerError& e) {
                NetworkConnectionError error(Code::framingFailed, "frame too large");
                error.framing = e;
                throw error;
            }
        }
        if (isCancelled_) {
            // Complete frames left behind are still handed out in order; then a receiver that was
            // waiting when the connection ended learns why, and a later one that it is closed.
            if (line_.front() != ticket && (!readyFrames_.empty() || receiveBuffer_.size() > 0)) {
                changed_.wait(guard);
                continue;
            }
            if (endTicket_ && ticket < *endTicket_ && endError_) throw *endError_;
            throw NetworkConnectionError(Code::cancelled, "cancelled");
        }
        if (hasDeadline) {
            if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline) {
                if (line_.front() == ticket) {
                    try {
                        if (auto payload = framer_.decode(receiveBuffer_)) return std::move(*payload);
                    } catch (const MessageFramerError&) {
                    }
                }
                throw NetworkConnectionError(Code::timedOut, "no message before the deadline");
            }
        } else {
            changed_.wait(guard);
        }
    }
}

void NetworkConnectionAdapter::cancel() {
    {
        std::lock_guard guard(lock_);
        if (isCancelled_) return;
        closeForReadingLocked();
        endError_ = NetworkConnectionError(Code::cancelled, "cancelled");
    }
    connection_->cancel();
    changed_.notify_all();
}

void NetworkConnectionAdapter::setReceiveTimeout(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard guard(lock_);
    receiveTimeout_ = timeout;
}

NetworkListenerAdapter::NetworkListenerAdapter(platform::net::TlsOptions options, MessageFramer framer, bool ipv6)
    : NetworkListenerAdapter(std::move(options), framer,
                             ipv6 ? platform::net::ListenAddress::loopbackV6 : platform::net::ListenAddress::loopbackV4) {}

NetworkListenerAdapter::NetworkListenerAdapter(platform::net::TlsOptions options, MessageFramer framer,
                                               platform::net::ListenAddress address, std::uint16_t port)
    : options_(std::move(options)), framer_(framer), address_(address), requestedPort_(port) {}

std::uint16_t NetworkListenerAdapter::tcpAnyPort() {
    return static_cast<std::uint16_t>(40'000 + ::getpid() % 20'000);
}

std::shared_ptr<NetworkListenerAdapter> NetworkListenerAdapter::tcpAny() {
    platform::net::TlsOptions plain;
    plain.plain = true;
    return std::make_shared<NetworkListenerAdapter>(std::move(plain), MessageFramer(MessageFramer::defaultMaxFrameSize),
                                                    platform::net::ListenAddress::any, tcpAnyPort());
}

std::uint16_t NetworkListenerAdapter::start() {
    std::unique_ptr<platform::net::TlsListener> listener;
    try {
        listener = std::make_unique<platform::net::TlsListener>(options_, address_, requestedPort_);
    } catch (const std::exception& e) {
        throw NetworkListenerError(NetworkListenerError::Code::startFailed, e.what());
    }
    const std::uint16_t port = listener->port();
    if (port == 0) throw NetworkListenerError(NetworkListenerError::Code::startFailed, "no port after ready");
    {
        std::lock_guard guard(lock_);
        if (cancelled_) {
            listener->cancel();
            throw NetworkListenerError(NetworkListenerError::Code::cancelled, "cancelled");
        }
        listener_ = std::move(listener);
        port_ = port;
    }
    return port;
}

std::shared_ptr<IncomingConnections> NetworkListenerAdapter::incomingConnections() {
    return std::make_shared<IncomingConnections>(weak_from_this());
}

std::shared_ptr<NetworkConnectionAdapter> NetworkListenerAdapter::nextConnection(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    platform::net::TlsListener* listener = nullptr;
    {
        std::lock_guard guard(lock_);
        if (cancelled_ || !listener_) return nullptr;
        listener = listener_.get();
    }
    // The listener object lives as long as this adapter; cancel() only closes it.
    auto connection = listener->accept(deadline);
    if (!connection) return nullptr;
    return std::make_shared<NetworkConnectionAdapter>(std::move(connection), framer_);
}

void NetworkListenerAdapter::cancel() {
    platform::net::TlsListener* listener = nullptr;
    {
        std::lock_guard guard(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        listener = listener_.get();
    }
    if (listener) listener->cancel();
}

IncomingConnections::~IncomingConnections() {
    if (auto listener = listener_.lock()) listener->cancel();
}

std::shared_ptr<NetworkConnectionAdapter> IncomingConnections::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto listener = listener_.lock();
    return listener ? listener->nextConnection(deadline) : nullptr;
}

std::shared_ptr<NetworkConnectionAdapter> connectTo(const std::string& host, std::uint16_t port,
                                                    platform::net::TlsOptions options, MessageFramer framer) {
    return std::make_shared<NetworkConnectionAdapter>(platform::net::TlsConnection::client(host, port, std::move(options)),
                                                      framer);
}

} // namespace quillora::transport

#include "quillora/platform/net/TlsStream.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace quillora::platform::net {

class IoThread {
public:
    IoThread() : work_(asio::make_work_guard(context)), thread_([this] { context.run(); }) {}
    ~IoThread() {
        work_.reset();
        context.stop();
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else if (thread_.joinable()) thread_.join();
    }
    asio::io_context context;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

namespace {

std::shared_ptr<asio::ssl::context> makeContext(const TlsOptions& options, bool server) {
    auto ctx = std::make_shared<asio::ssl::context>(server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(native, options.cipherSuite.c_str());
    if (!options.certificateDer.empty() && options.privateKey) {
        SSL_CTX_use_certificate_ASN1(native, static_cast<int>(options.certificateDer.size()), options.certificateDer.data());
        SSL_CTX_use_PrivateKey(native, options.privateKey.get());
    }
    return ctx;
}

void applyKeepAlive(asio::ip::tcp::socket& socket, const KeepAlive& keepAlive) {
    asio::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!keepAlive.enabled) return;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.intervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.count, sizeof(int));
}

} // namespace

struct TlsConnection::State {
    State(std::shared_ptr<IoThread> io, std::shared_ptr<asio::ssl::context> ctx, asio::ip::tcp::socket socket,
          bool isClient, TlsOptions options)
        : io(std::move(io)), ctx(std::move(ctx)), stream(std::move(socket), *this->ctx), isClient(isClient),
          options(std::move(options)) {
        // Asio asks OpenSSL to free its record buffers whenever they are empty, which costs an
        // allocation per record on a busy stream; a connection keeps them instead.
        SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }
    std::shared_ptr<IoThread> io;
    std::shared_ptr<asio::ssl::context> ctx;
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    bool isClient;
    TlsOptions options;
    std::string host;
    std::uint16_t port = 0;
    std::mutex lock;
    std::optional<Bytes> peerCertificate;
    // Writer. Sends queue here in the order their tickets were given (both under writeLock), so
    // frames from several threads keep that order; the I/O thread takes them from the queue and
    // writes them without joining them first.
    struct Pending {
        std::vector<Bytes> pieces;
        std::uint64_t ticket = 0;
    };
    std::mutex writeLock;
    std::condition_variable writeChanged;
    std::deque<Pending> queued;                 // handed over, not yet taken by the I/O thread
    bool writerActive = false;                  // the I/O thread is writing or has been asked to
    std::uint64_t queuedWrites = 0, finishedWrites = 0;  // tickets given, and the last one written
    std::optional<std::string> writeError;      // a failed write: it and every later send fail
    bool cancelRequested = false;               // set by cancel(): later sends fail at once
    std::deque<Pending> writing;                // I/O thread only: taken from `queued`, in order
    std::size_t piece = 0, offset = 0;          // I/O thread only: where writing.front() stands
    std::vector<std::uint8_t> staging;          // I/O thread only: small pieces joined into one record
    bool closeWhenDrained = false;              // I/O thread only
    bool closed = false;                        // I/O thread only
    std::vector<std::function<void()>> onClosed;  // I/O thread only
    asio::steady_timer drainTimer{io->context};
    std::array<std::uint8_t, 65536> readBuffer{};
    std::function<void(const std::uint8_t*, std::size_t)> onData;
    std::function<void(NetError::Code, std::string)> onEnd;
    bool cancelled = false;  // touched on the I/O thread only
};

TlsConnection::TlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {
constexpr auto kDrainGrace = std::chrono::seconds(2);

// I/O thread: closes the socket at once and tells whoever waits for the close.
void closeNow(TlsConnection::State* s);
// I/O thread: closes once the frames already handed over are written, or after the grace period.
void closeAfterWrites(TlsConnection::State* s);
} // namespace

TlsConnection::~TlsConnection() {
    State* s = state_.get();
    auto io = s->io;
    if (io->context.get_executor().running_in_this_thread()) {
        // Released from one of its own handlers: waiting here would stall the thread that has to
        // write and close. The state lives on until the close, then goes after the queued handlers.
        auto owner = std::shared_ptr<State>(std::move(state_));
        auto release = [owner]() mutable {
            asio::post(owner->io->context, [owner]() mutable {
                auto keep = owner->io;
                owner.reset();
                // The I/O thread cannot end itself; the last reference goes on a thread of its own.
                std::thread([keep = std::move(keep)] {}).detach();
            });
        };
        if (s->closed) {
            release();
        } else {
            s->onClosed.push_back(std::move(release));
            closeAfterWrites(s);
        }
        return;
    }
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(io->context, [s, &closed] {
        if (s->closed) return closed.set_value();
        s->onClosed.push_back([&closed] { closed.set_value(); });
        closeAfterWrites(s);
    });
    if (done.wait_for(kDrainGrace + std::chrono::seconds(3)) == std::future_status::ready) {
        // Let handlers that were already queued see the closed socket before the state goes.
        std::promise<void> drained;
        auto drainedDone = drained.get_future();
        asio::post(io->context, [&drained] { drained.set_value(); });
        drainedDone.wait_for(std::chrono::seconds(5));
    }
    state_.reset();
}

std::shared_ptr<TlsConnection> TlsConnection::client(std::string host, std::uint16_t port, TlsOptions options) {
    auto io = std::make_shared<IoThread>();
    auto ctx = makeContext(options, false);
    auto state = std::make_unique<State>(io, ctx, asio::ip::tcp::socket(io->context), true, std::move(options));
    state->host = std::move(host);
    state->port = port;
    return std::shared_ptr<TlsConnection>(new TlsConnection(std::move(state)));
}

void TlsConnection::start(Deadline deadline) {
    State* s = state_.get();
    auto result = std::make_shared<std::promise<std::error_code>>();
    auto future = result->get_future();
    if (s->options.verifyPeer) {
        s->stream.set_verify_mode(asio::ssl::verify_peer);
        s->stream.set_verify_callback([s](bool, asio::ssl::verify_context& ctx) {
            X509_STORE_CTX* store = ctx.native_handle();
            if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
            X509* cert = X509_STORE_CTX_get_current_cert(store);
            if (!cert) return false;
            unsigned char* der = nullptr;
            const int length = i2d_X509(cert, &der);
            if (length <= 0) return false;
            Bytes bytes(der, der + length);
            OPENSSL_free(der);
            {
                std::lock_guard guard(s->lock);
                s->peerCertificate = bytes;
            }
            return s->options.verifyPeer(bytes);
        });
    } else {
        s->stream.set_verify_mode(asio::ssl::verify_none);
    }
    asio::post(s->io->context, [s, result] {
        auto handshake = [s, result] {
            applyKeepAlive(s->stream.next_layer(), s->options.keepAlive);
            s->stream.async_handshake(s->isClient ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
                                      [result](const asio::error_code& ec) { result->set_value(ec); });
        };
        if (!s->isClient) return handshake();
        asio::error_code ec;
        const auto address = asio::ip::make_address(s->host, ec);
        if (ec) return result->set_value(ec);
        s->stream.next_layer().async_connect(asio::ip::tcp::endpoint(address, s->port),
                                             [result, handshake](const asio::error_code& ec) {
                                                 if (ec) return result->set_value(ec);
                                                 handshake();
                                             });
    });
    if (future.wait_until(deadline) != std::future_status::ready) {
        asio::post(s->io->context, [s] {
            asio::error_code ignored;
            s->stream.lowest_layer().close(ignored);
        });
        future.wait();
        throw NetError(NetError::Code::timedOut, "TLS set-up did not finish before its deadline");
    }
    const auto ec = future.get();
    if (ec == asio::error::operation_aborted) throw NetError(NetError::Code::cancelled, "cancelled");
    if (ec) throw NetError(NetError::Code::startFailed, ec.message());
}

namespace {
void readNext(TlsConnection::State* s);
}

void TlsConnection::startReading(std::function<void(const std::uint8_t*, std::size_t)> onData,
                                 std::function<void(NetError::Code, std::string)> onEnd) {
    State* s = state_.get();
    asio::post(s->io->context, [s, onData = std::move(onData), onEnd = std::move(onEnd)]() mutable {
        s->onData = std::move(onData);
        s->onEnd = std::move(onEnd);
        readNext(s);
    });
}

namespace {
void readNext(TlsConnection::State* s) {
    s->stream.async_read_some(asio::buffer(s->readBuffer), [s](const asio::error_code& ec, std::size_t n) {
        if (n > 0 && s->onData) s->onData(s->readBuffer.data(), n);
        // No new read on a closed socket: the state may go once the queued handlers have run.
        if (!ec && !s->closed) return readNext(s);
        if (!s->onEnd) return;
        auto onEnd = std::move(s->onEnd);
        s->onEnd = nullptr;
        if (ec == asio::error::operation_aborted || s->cancelled || s->closed) onEnd(NetError::Code::cancelled, "cancelled");
        else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) onEnd(NetError::Code::disconnected, "");
        else onEnd(NetError::Code::receiveFailed, ec.message());
    });
}
} // namespace

namespace {
void closeNow(TlsConnection::State* s) {
    if (s->closed) return;
    s->closed = true;
    s->drainTimer.cancel();
    asio::error_code ec;
    s->stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s->stream.lowest_layer().close(ec);
    auto waiting = std::move(s->onClosed);
    s->onClosed.clear();
    for (auto& notify : waiting) notify();
}

bool nothingToWrite(TlsConnection::State* s) {
    if (!s->writing.empty()) return false;
    std::lock_guard guard(s->writeLock);
    return s->queued.empty();
}

void closeAfterWrites(TlsConnection::State* s) {
    if (nothingToWrite(s)) return closeNow(s);
    if (s->closeWhenDrained) return;
    s->closeWhenDrained = true;
    s->drainTimer.expires_after(kDrainGrace);
    s->drainTimer.async_wait([s](const asio::error_code& ec) {
        if (!ec) closeNow(s);
    });
}

// The plaintext of one TLS record at most: a write step never hands OpenSSL less than this while
// more bytes wait, so records stay full however the bytes were split into pieces.
constexpr std::size_t kRecordBytes = 16384;

// I/O thread: every send not yet written fails, and nothing after it goes out.
void failWrites(TlsConnection::State* s, const std::string& reason) {
    {
        std::lock_guard guard(s->writeLock);
        if (!s->writeError) s->writeError = reason;
        s->queued.clear();
        s->writerActive = false;
    }
    s->writing.clear();
    s->piece = s->offset = 0;
    s->writeChanged.notify_all();
    if (s->closeWhenDrained) closeNow(s);
}

// I/O thread: moves the cursor past `n` written bytes; sends whose bytes are all written are done.
void advance(TlsConnection::State* s, std::size_t n) {
    std::uint64_t finished = 0;
    while (!s->writing.empty()) {
        auto& head = s->writing.front();
        while (s->piece < head.pieces.size()) {
            const std::size_t left = head.pieces[s->piece].size() - s->offset;
            if (left > n) {
                s->offset += n;
                n = 0;
                break;
            }
            n -= left;
            ++s->piece;
            s->offset = 0;
        }
        if (s->piece < head.pieces.size()) break;
        finished = head.ticket;
        s->writing.pop_front();
        s->piece = 0;
    }
    if (finished == 0) return;
    {
        std::lock_guard guard(s->writeLock);
        s->finishedWrites = finished;
    }
    s->writeChanged.notify_all();
}

void writeNext(TlsConnection::State* s) {
    // Nothing new starts on a closed socket: a connection's state may be released once its socket
    // is closed and its queued handlers ran.
    if (s->closed) return failWrites(s, "closed");
    while (true) {
        {
            std::lock_guard guard(s->writeLock);
            for (auto& pending : s->queued) s->writing.push_back(std::move(pending));
            s->queued.clear();
            if (s->writing.empty()) s->writerActive = false;
        }
        if (s->writing.empty()) {
            if (s->closeWhenDrained) closeNow(s);
            return;
        }
        // Empty sends (and empty leading pieces) are done without a write.
        advance(s, 0);
        if (!s->writing.empty()) break;
    }
    const auto done = [s](const asio::error_code& ec, std::size_t n) {
        if (ec || s->closed) return failWrites(s, ec ? ec.message() : "closed");
        advance(s, n);
        writeNext(s);
    };
    const Bytes& head = s->writing.front().pieces[s->piece];
    const std::size_t left = head.size() - s->offset;
    if (left >= kRecordBytes) {
        // Straight from the caller's bytes: OpenSSL seals one record from them per step.
        return s->stream.async_write_some(asio::buffer(head.data() + s->offset, std::min<std::size_t>(left, 1 << 20)), done);
    }
    // A short tail and what follows it are joined so that the record is full; only these bytes are
    // copied.
    s->staging.clear();
    std::size_t piece = s->piece, offset = s->offset;
    for (auto it = s->writing.begin(); it != s->writing.end() && s->staging.size() < kRecordBytes; ++it) {
        for (; piece < it->pieces.size() && s->staging.size() < kRecordBytes; ++piece, offset = 0) {
            const Bytes& bytes = it->pieces[piece];
            const std::size_t take = std::min(bytes.size() - offset, kRecordBytes - s->staging.size());
            s->staging.insert(s->staging.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                              bytes.begin() + static_cast<std::ptrdiff_t>(offset + take));
        }
        piece = 0;
    }
    asio::async_write(s->stream, asio::buffer(s->staging), done);
}
} // namespace

std::uint64_t TlsConnection::queueSend(std::vector<Bytes> pieces) {
    State* s = state_.get();
    bool start = false;
    std::uint64_t ticket = 0;
    {
        std::lock_guard guard(s->writeLock);
        if (s->cancelRequested) throw NetError(NetError::Code::sendFailed, "cancelled");
        if (s->writeError) throw NetError(NetError::Code::sendFailed, *s->writeError);
        ticket = ++s->queuedWrites;
        s->queued.push_back(State::Pending{std::move(pieces), ticket});
        start = !s->writerActive;
        s->writerActive = true;
    }
    if (start) asio::post(s->io->context, [s] { writeNext(s); });
    return ticket;
}

void TlsConnection::waitWritten(std::uint64_t ticket) {
    State* s = state_.get();
    std::unique_lock guard(s->writeLock);
    s->writeChanged.wait(guard, [&] { return s->finishedWrites >= ticket || s->writeError; });
    if (s->finishedWrites < ticket) throw NetError(NetError::Code::sendFailed, *s->writeError);
}

void TlsConnection::send(std::vector<Bytes> pieces) {
    // The caller learns the outcome of its own write: what it has sent is on the socket when send
    // returns, so that a caller that closes or exits next loses nothing.
    waitWritten(queueSend(std::move(pieces)));
}

void TlsConnection::send(Bytes bytes) {
    std::vector<Bytes> pieces;
    pieces.push_back(std::move(bytes));
    send(std::move(pieces));
}

void TlsConnection::cancel() {
    State* s = state_.get();
    {
        std::lock_guard guard(s->writeLock);
        s->cancelRequested = true;
    }
    if (s->io->context.get_executor().running_in_this_thread()) {
        s->cancelled = true;
        return closeAfterWrites(s);
    }
    // Waits for the close, so that a caller that ends (a process that exits) after cancelling
    // does not lose the messages it has already sent.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(s->io->context, [s, closed] {
        s->cancelled = true;
        if (s->closed) return closed->set_value();
        s->onClosed.push_back([closed] { closed->set_value(); });
        closeAfterWrites(s);
    });
    done.wait_for(kDrainGrace + std::chrono::seconds(1));
}

std::optional<Bytes> TlsConnection::peerCertificate() const {
    std::lock_guard guard(state_->lock);
    return state_->peerCertificate;
}

struct TlsListener::State {
    std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
    std::shared_ptr<asio::ssl::context> ctx;
    TlsOptions options;
    asio::ip::tcp::acceptor acceptor{io->context};
    std::mutex lock;
    std::condition_variable changed;
    std::deque<asio::ip::tcp::socket> accepted;
    bool cancelled = false;

    void acceptNext() {
        acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec) {
                std::lock_guard guard(lock);
                cancelled = true;
                changed.notify_all();
                return;
            }
            {
                std::lock_guard guard(lock);
                accepted.push_back(std::move(socket));
            }
            changed.notify_all();
            acceptNext();
        });
    }
};

TlsListener::TlsListener(TlsOptions options, std::uint16_t port, bool ipv6)
    : TlsListener(std::move(options), ipv6 ? ListenAddress::loopbackV6 : ListenAddress::loopbackV4, port) {}

TlsListener::TlsListener(TlsOptions options, ListenAddress address, std::uint16_t port) : state_(std::make_unique<State>()) {
    state_->ctx = makeContext(options, true);
    state_->options = std::move(options);
    auto bindTo = [&](const asio::ip::tcp::endpoint& endpoint, bool dualStack) {
        asio::error_code ec;
        if (state_->acceptor.is_open()) state_->acceptor.close(ec);
        state_->acceptor.open(endpoint.protocol());
        state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        if (dualStack) state_->acceptor.set_option(asio::ip::v6_only(false));
        state_->acceptor.bind(endpoint);
        state_->acceptor.listen();
    };
    switch (address) {
    case ListenAddress::loopbackV4: bindTo({asio::ip::address_v4::loopback(), port}, false); break;
    case ListenAddress::loopbackV6: bindTo({asio::ip::address_v6::loopback(), port}, false); break;
    case ListenAddress::any:
        try {
            bindTo({asio::ip::address_v6::any(), port}, true);
        } catch (const std::exception&) {
            // No IPv6 on this system: every IPv4 address still serves.
            bindTo({asio::ip::address_v4::any(), port}, false);
        }
        break;
    }
    asio::post(state_->io->context, [s = state_.get()] { s->acceptNext(); });
}

TlsListener::~TlsListener() {
    cancel();
    std::promise<void> done;
    auto future = done.get_future();
    // Closing the acceptor queues its aborted accept behind the close; the second hop lets that
    // handler run before the state goes.
    asio::post(state_->io->context, [&done, io = state_->io] { asio::post(io->context, [&done] { done.set_value(); }); });
    future.wait_for(std::chrono::seconds(5));
}

std::uint16_t TlsListener::port() const { return state_->acceptor.local_endpoint().port(); }

std::shared_ptr<TlsConnection> TlsListener::accept(std::optional<Deadline> deadline) {
    std::unique_lock guard(state_->lock);
    auto ready = [&] { return !state_->accepted.empty() || state_->cancelled; };
    if (deadline) state_->changed.wait_until(guard, *deadline, ready);
    else state_->changed.wait(guard, ready);
    if (state_->accepted.empty()) return nullptr;
    asio::ip::tcp::socket socket = std::move(state_->accepted.front());
    state_->accepted.pop_front();
    auto connection = std::make_unique<TlsConnection::State>(state_->io, state_->ctx, std::move(socket), false,
                                                             state_->options);
    connection->options.verifyPeer = nullptr;  // the server does not ask the tablet for a certificate
    return std::shared_ptr<TlsConnection>(new TlsConnection(std::move(connection)));
}

void TlsListener::cancel() {
    asio::post(state_->io->context, [s = state_.get()] {
        asio::error_code ec;
        s->acceptor.close(ec);
    });
    std::lock_guard guard(state_->lock);
    state_->cancelled = true;
    state_->changed.notify_all();
}

} // namespace quillora::platform::net

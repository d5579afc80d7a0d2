#include "quillora/platform/net/TlsStream.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>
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
        : io(std::move(io)), ctx(std::move(ctx)), socket(std::move(socket)), isClient(isClient),
          options(std::move(options)), ssl(SSL_new(this->ctx->native_handle())) {
        if (!ssl) throw NetError(NetError::Code::startFailed, "TLS could not be set up");
        // Records are read and written straight on the socket (no memory buffers in between, so no
        // copies beside the encryption's own and the kernel's): a write returns after each record
        // so that the caller's cursor moves with the socket, and reads take what has arrived in
        // large gulps.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        SSL_set_read_ahead(ssl, 1);
        SSL_set_default_read_buffer_len(ssl, 256 * 1024);
        SSL_set_app_data(ssl, this);
    }
    ~State() { SSL_free(ssl); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    std::shared_ptr<IoThread> io;
    std::shared_ptr<asio::ssl::context> ctx;
    asio::ip::tcp::socket socket;
    bool isClient;
    TlsOptions options;
    SSL* ssl;  // used on the I/O thread only, once start() has handed it over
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

namespace {
// The peer's leaf certificate goes to verifyPeer; the chain above it is the peer's own business
// (a pinned key is what is checked).
int verifyCertificate(int, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* s = ssl ? static_cast<TlsConnection::State*>(SSL_get_app_data(ssl)) : nullptr;
    if (!s) return 0;
    if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) return 0;
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0) return 0;
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    {
        std::lock_guard guard(s->lock);
        s->peerCertificate = bytes;
    }
    return s->options.verifyPeer(bytes) ? 1 : 0;
}

// The socket under a connection's TLS: send with MSG_NOSIGNAL (a peer that went away must fail
// the write, not end the process with SIGPIPE) and recv, both non-blocking.
int socketWrite(BIO* bio, const char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long socketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quillora socket");
        BIO_meth_set_write(m, socketWrite);
        BIO_meth_set_read(m, socketRead);
        BIO_meth_set_ctrl(m, socketControl);
        return m;
    }();
    return method;
}

// A BIO over `fd` that SSL owns from then on (the socket itself stays the connection's).
bool attachSocket(SSL* ssl, int fd) {
    BIO* bio = BIO_new(socketMethod());
    if (!bio) return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

// The text of the last OpenSSL failure on this thread (or of errno for a failed system call).
std::string tlsFailure(int code) {
    const unsigned long error = ERR_peek_last_error();
    if (error != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        return text;
    }
    if (code == SSL_ERROR_SYSCALL && errno != 0) return std::error_code(errno, std::system_category()).message();
    return "TLS failure " + std::to_string(code);
}

// I/O thread: one step of the handshake; waits on the socket and comes back until it ends.
void handshakeStep(TlsConnection::State* s, std::shared_ptr<std::promise<std::error_code>> result) {
    if (s->closed || !s->socket.is_open()) return result->set_value(asio::error::operation_aborted);
    ERR_clear_error();
    const int ret = SSL_do_handshake(s->ssl);
    if (ret == 1) return result->set_value({});
    const int code = SSL_get_error(s->ssl, ret);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        const auto wait = code == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
        return s->socket.async_wait(wait, [s, result](const asio::error_code& ec) {
            if (ec) return result->set_value(ec);
            handshakeStep(s, result);
        });
    }
    ERR_clear_error();
    result->set_value(asio::error::make_error_code(asio::error::connection_aborted));
}
} // namespace

void TlsConnection::start(Deadline deadline) {
    State* s = state_.get();
    auto result = std::make_shared<std::promise<std::error_code>>();
    auto failure = std::make_shared<std::string>();
    auto future = result->get_future();
    if (s->options.verifyPeer && !s->options.plain) SSL_set_verify(s->ssl, SSL_VERIFY_PEER, verifyCertificate);
    else SSL_set_verify(s->ssl, SSL_VERIFY_NONE, nullptr);
    asio::post(s->io->context, [s, result] {
        auto handshake = [s, result] {
            applyKeepAlive(s->socket, s->options.keepAlive);
            asio::error_code ec;
            s->socket.native_non_blocking(true, ec);
            if (!ec && s->options.plain) return result->set_value({});
            if (ec || !attachSocket(s->ssl, s->socket.native_handle())) return result->set_value(ec ? ec : asio::error::bad_descriptor);
            if (s->isClient) SSL_set_connect_state(s->ssl);
            else SSL_set_accept_state(s->ssl);
            handshakeStep(s, result);
        };
        if (!s->isClient) return handshake();
        asio::error_code ec;
        const auto address = asio::ip::make_address(s->host, ec);
        if (ec) return result->set_value(ec);
        s->socket.async_connect(asio::ip::tcp::endpoint(address, s->port), [result, handshake](const asio::error_code& ec) {
            if (ec) return result->set_value(ec);
            handshake();
        });
    });
    if (future.wait_until(deadline) != std::future_status::ready) {
        asio::post(s->io->context, [s] {
            asio::error_code ignored;
            s->socket.close(ignored);
        });
        future.wait();
        throw NetError(NetError::Code::timedOut, "TLS set-up did not finish before its deadline");
    }
    const auto ec = future.get();
    if (ec == asio::error::operation_aborted) throw NetError(NetError::Code::cancelled, "cancelled");
    if (ec == asio::error::connection_aborted) throw NetError(NetError::Code::startFailed, "TLS handshake failed");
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
void endReading(TlsConnection::State* s, NetError::Code code, std::string message) {
    if (!s->onEnd) return;
    auto onEnd = std::move(s->onEnd);
    s->onEnd = nullptr;
    if (s->cancelled || s->closed) onEnd(NetError::Code::cancelled, "cancelled");
    else onEnd(code, std::move(message));
}

// I/O thread, plain TCP: takes what has arrived, then waits on the socket for more.
void readPlain(TlsConnection::State* s) {
    for (int rounds = 0; rounds < 64; ++rounds) {
        const ssize_t n = ::recv(s->socket.native_handle(), s->readBuffer.data(), s->readBuffer.size(), 0);
        if (n > 0) {
            if (s->onData) s->onData(s->readBuffer.data(), static_cast<std::size_t>(n));
            if (s->closed) return endReading(s, NetError::Code::cancelled, "cancelled");
            continue;
        }
        if (n == 0) return endReading(s, NetError::Code::disconnected, "");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return s->socket.async_wait(asio::socket_base::wait_read, [s](const asio::error_code& ec) {
                if (ec || s->closed) return endReading(s, NetError::Code::cancelled, "cancelled");
                readNext(s);
            });
        return endReading(s, NetError::Code::receiveFailed, std::error_code(errno, std::system_category()).message());
    }
    asio::post(s->io->context, [s] { readNext(s); });
}

// I/O thread: takes every record that has arrived (up to the buffer's size per notice), then waits
// on the socket for more.
void readNext(TlsConnection::State* s) {
    if (s->closed) return endReading(s, NetError::Code::cancelled, "cancelled");
    if (s->options.plain) return readPlain(s);
    std::size_t filled = 0;
    const auto deliver = [&] {
        if (filled > 0 && s->onData) s->onData(s->readBuffer.data(), filled);
        filled = 0;
    };
    for (int rounds = 0; rounds < 64; ++rounds) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(s->ssl, s->readBuffer.data() + filled, static_cast<int>(s->readBuffer.size() - filled));
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            if (filled == s->readBuffer.size()) deliver();
            if (s->closed) return endReading(s, NetError::Code::cancelled, "cancelled");
            continue;
        }
        const int code = SSL_get_error(s->ssl, n);
        deliver();
        if (s->closed) return endReading(s, NetError::Code::cancelled, "cancelled");
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            const auto wait = code == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
            return s->socket.async_wait(wait, [s](const asio::error_code& ec) {
                if (ec || s->closed) return endReading(s, NetError::Code::cancelled, "cancelled");
                readNext(s);
            });
        }
        if (code == SSL_ERROR_ZERO_RETURN) return endReading(s, NetError::Code::disconnected, "");
        const unsigned long error = ERR_peek_last_error();
        const bool truncated = (code == SSL_ERROR_SYSCALL && errno == 0 && error == 0) ||
                               (code == SSL_ERROR_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        if (truncated) return endReading(s, NetError::Code::disconnected, "");
        std::string message = tlsFailure(code);
        ERR_clear_error();
        return endReading(s, NetError::Code::receiveFailed, std::move(message));
    }
    // A peer that keeps the socket full does not hold the I/O thread: other handlers run first.
    deliver();
    asio::post(s->io->context, [s] { readNext(s); });
}
} // namespace

namespace {
void closeNow(TlsConnection::State* s) {
    if (s->closed) return;
    s->closed = true;
    s->drainTimer.cancel();
    asio::error_code ec;
    s->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s->socket.close(ec);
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
    // Records go out until the socket is full or a share of the stream is written; then other
    // handlers (the reads, other connections) get their turn.
    for (std::size_t written = 0; written < (4u << 20);) {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        const Bytes& head = s->writing.front().pieces[s->piece];
        const std::size_t left = head.size() - s->offset;
        if (left >= kRecordBytes) {
            // Straight from the caller's bytes: OpenSSL seals one record from them per call.
            data = head.data() + s->offset;
            size = std::min<std::size_t>(left, 1 << 20);
        } else {
            // A short tail and what follows it are joined so that the record is full; only these
            // bytes are copied. A retry after a full socket builds the same bytes again.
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
            data = s->staging.data();
            size = s->staging.size();
        }
        if (s->options.plain) {
            const ssize_t n = ::send(s->socket.native_handle(), data, size, MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                advance(s, static_cast<std::size_t>(n));
                if (!s->writing.empty()) continue;
                break;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return s->socket.async_wait(asio::socket_base::wait_write, [s](const asio::error_code& ec) {
                    if (ec || s->closed) return failWrites(s, ec ? ec.message() : "closed");
                    writeNext(s);
                });
            return failWrites(s, std::error_code(errno, std::system_category()).message());
        }
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(s->ssl, data, static_cast<int>(size));
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            advance(s, static_cast<std::size_t>(n));
            if (!s->writing.empty()) continue;
            break;  // the sends taken are written: the next round takes what was queued since
        }
        const int code = SSL_get_error(s->ssl, n);
        if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
            const auto wait = code == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write : asio::socket_base::wait_read;
            return s->socket.async_wait(wait, [s](const asio::error_code& ec) {
                if (ec || s->closed) return failWrites(s, ec ? ec.message() : "closed");
                writeNext(s);
            });
        }
        std::string message = tlsFailure(code);
        ERR_clear_error();
        return failWrites(s, message);
    }
    asio::post(s->io->context, [s] { writeNext(s); });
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
                if (accepted.size() >= TlsListener::pendingLimit) {
                    asio::error_code ignored;
                    socket.close(ignored);
                } else {
                    accepted.push_back(std::move(socket));
                }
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
    asio::ip::tcp::socket accepted = std::move(state_->accepted.front());
    state_->accepted.pop_front();
    guard.unlock();
    // The connection moves to an I/O thread of its own: the listener's thread only accepts.
    auto io = std::make_shared<IoThread>();
    asio::error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : accepted.release(ec);
    if (ec || fd < 0) {
        asio::error_code ignored;
        accepted.close(ignored);
        return accept(deadline);
    }
    asio::ip::tcp::socket socket(io->context);
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return accept(deadline);
    }
    auto connection = std::make_unique<TlsConnection::State>(io, state_->ctx, std::move(socket), false, state_->options);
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

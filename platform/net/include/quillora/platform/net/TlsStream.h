#pragma once
// TLS 1.3 over TCP on Asio with OpenSSL. Each connection runs its socket on an I/O thread; callers
// block on results with deadlines. Only TLS 1.3 with one cipher suite is offered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace quillora::platform::net {

using Bytes = std::vector<std::uint8_t>;
using Deadline = std::chrono::steady_clock::time_point;

class NetError : public std::runtime_error {
public:
    enum class Code { startFailed, timedOut, sendFailed, receiveFailed, cancelled, disconnected };
    NetError(Code code, std::string message) : std::runtime_error(std::move(message)), code(code) {}
    Code code;
};

struct KeepAlive {
    bool enabled = true;
    int idleSeconds = 10;
    int intervalSeconds = 5;
    int count = 3;
};

struct TlsOptions {
    // The local identity: DER certificate and its private key; empty for a side without one.
    Bytes certificateDer;
    std::shared_ptr<EVP_PKEY> privateKey;
    // Called with the peer's leaf certificate (DER); its answer decides the handshake. When unset the
    // peer is not asked for a certificate.
    std::function<bool(const Bytes& leafCertificateDer)> verifyPeer;
    std::string cipherSuite = "TLS_AES_256_GCM_SHA384";
    KeepAlive keepAlive;
    // Plain TCP: no TLS at all (the identity, verifier and cipher suite are not used).
    bool plain = false;
};

class IoThread;

class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
public:
    ~TlsConnection();
    // An outgoing connection; nothing happens until start().
    static std::shared_ptr<TlsConnection> client(std::string host, std::uint16_t port, TlsOptions options);

    // Connects (client) and runs the TLS handshake; throws NetError startFailed, timedOut or cancelled.
    void start(Deadline deadline);
    // Bytes as they arrive, then one end notice (empty text for the peer's end of stream).
    void startReading(std::function<void(const std::uint8_t*, std::size_t)> onData,
                      std::function<void(NetError::Code, std::string)> onEnd);
    // Blocks until the bytes are written to the socket; throws NetError sendFailed (also once the
    // connection has been cancelled or an earlier write failed). Several threads may send at once:
    // each send goes out whole, in the order the sends were handed over.
    void send(Bytes bytes);
    void send(const std::uint8_t* data, std::size_t size) { send(Bytes(data, data + size)); }
    // The pieces in order as one send, written from where they lie (never joined into one buffer).
    void send(std::vector<Bytes> pieces);
    // Hands the pieces over and returns at once with the send's ticket; sends queued after it may be
    // handed over while it is written. Throws like send when the connection can take nothing more.
    std::uint64_t queueSend(std::vector<Bytes> pieces);
    // Blocks until the send with this ticket (and so every one before it) is on the socket; throws
    // NetError sendFailed when a write failed first: a failed write fails every send not yet
    // written, and none of them is reported as sent.
    void waitWritten(std::uint64_t ticket);
    // Stops reading and closes once the bytes already handed over are written (or after a short
    // grace period when the peer does not take them); returns when the socket is closed.
    void cancel();
    // The peer's leaf certificate as the handshake presented it.
    std::optional<Bytes> peerCertificate() const;

    struct State;

private:
    friend class TlsListener;
    explicit TlsConnection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Where a listener takes connections: loopback only, or every address of every interface (IPv6 and
// IPv4 on one dual-stack socket where the system has IPv6, else every IPv4 address).
enum class ListenAddress { loopbackV4, loopbackV6, any };

class TlsListener {
public:
    // Connections accepted and not yet taken: any peer can open connections, so one beyond these is
    // closed as it arrives.
    static constexpr std::size_t pendingLimit = 64;
    // Listens on the loopback address (IPv4 unless `ipv6`), port 0 unless given.
    TlsListener(TlsOptions options, std::uint16_t port = 0, bool ipv6 = false);
    TlsListener(TlsOptions options, ListenAddress address, std::uint16_t port = 0);
    ~TlsListener();
    std::uint16_t port() const;
    // The next accepted TCP connection (TLS not yet started), or none once cancelled / at the
    // deadline. Each connection runs on an I/O thread of its own, so a long transfer on one never
    // slows another's handshake.
    std::shared_ptr<TlsConnection> accept(std::optional<Deadline> deadline = std::nullopt);
    void cancel();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace quillora::platform::net

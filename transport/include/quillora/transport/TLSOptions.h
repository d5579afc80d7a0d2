#pragma once
// TLS 1.3 with one cipher suite, keep-alive, the local identity and the peer-certificate check.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillora/pairing/Crypto.h"
#include "quillora/platform/net/TlsStream.h"

namespace quillora::transport {

using pairing::ByteView;
using pairing::Bytes;

struct TLSIdentity {
    Bytes certificateDer;
    pairing::P256PrivateKey privateKey;
};

class TLSIdentitySource {
public:
    virtual ~TLSIdentitySource() = default;
    virtual std::optional<TLSIdentity> currentIdentity() const = 0;
    virtual std::optional<std::string> leafCertPublicKeyBase64() const = 0;
};

struct NullIdentitySource : TLSIdentitySource {
    std::optional<TLSIdentity> currentIdentity() const override { return std::nullopt; }
    std::optional<std::string> leafCertPublicKeyBase64() const override { return std::nullopt; }
};

// A fresh software key and self-signed "QuilloraMac/v6" certificate held in memory for the life of
// the process; nothing of it is written anywhere.
class InMemoryTLSIdentitySource : public TLSIdentitySource {
public:
    InMemoryTLSIdentitySource();
    std::optional<TLSIdentity> currentIdentity() const override { return identity_; }
    std::optional<std::string> leafCertPublicKeyBase64() const override;

private:
    TLSIdentity identity_;
};

class CertVerifier {
public:
    virtual ~CertVerifier() = default;
    virtual bool verify(const Bytes& peerLeafCertificateDer) = 0;
};

class AcceptAllCertVerifier : public CertVerifier {
public:
    explicit AcceptAllCertVerifier(std::function<void(const std::string&)> log = {}) : log(std::move(log)) {}
    bool verify(const Bytes&) override;
    std::function<void(const std::string&)> log;
};

// Accepts every certificate and records its public key; the pairing handshake does the pinning.
class QRPinnedCertVerifier : public CertVerifier {
public:
    bool verify(const Bytes& peerLeafCertificateDer) override;
    std::optional<Bytes> observedLeafPublicKey() const;
    std::optional<std::string> observedLeafPublicKeyBase64() const;

private:
    mutable std::mutex lock_;
    std::optional<Bytes> capturedPublicKey_;
};

// The public key of a DER certificate in its external form (65-byte point for P-256).
std::optional<Bytes> certificatePublicKey(const Bytes& certificateDer);

struct TLSOptionsBuilder {
    platform::net::TlsOptions makeOptions(const TLSIdentitySource& identitySource,
                                          std::shared_ptr<CertVerifier> verifier) const;
};

struct TCPOptionsBuilder {
    static platform::net::KeepAlive qloraDefault() { return {.enabled = true, .idleSeconds = 10, .intervalSeconds = 5, .count = 3}; }
};

} // namespace quillora::transport

#include "quillora/transport/TLSOptions.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "quillora/transport/SelfSignedCertBuilder.h"

namespace quillora::transport {

std::optional<Bytes> certificatePublicKey(const Bytes& certificateDer) {
    const unsigned char* p = certificateDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<Bytes> result;
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
        std::size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) == 1 && length > 0) {
            Bytes out(length);
            if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length) == 1)
                result = std::move(out);
        }
    }
    X509_free(cert);
    ERR_clear_error();
    return result;
}

InMemoryTLSIdentitySource::InMemoryTLSIdentitySource() : identity_{{}, pairing::P256PrivateKey::generate()} {
    const Bytes point = identity_.privateKey.publicKey().x963Representation();
    const Bytes serialBytes = pairing::randomBytes(8);
    std::uint64_t serial = 0;
    for (auto b : serialBytes) serial = (serial << 8) | b;
    if (serial == 0) serial = 1;
    const auto now = pairing::Clock::now();
    identity_.certificateDer = SelfSignedCertBuilder::build("QuilloraMac/v6", point, identity_.privateKey, serial,
                                                            now - std::chrono::seconds(60), now + std::chrono::seconds(608400));
}

std::optional<std::string> InMemoryTLSIdentitySource::leafCertPublicKeyBase64() const {
    return pairing::base64Encode(identity_.privateKey.publicKey().x963Representation());
}

bool AcceptAllCertVerifier::verify(const Bytes&) {
    if (log) log("[v6/tls] cert verification deferred to ServerProof.tlsLeafPublicKey binding (by design)");
    return true;
}

bool QRPinnedCertVerifier::verify(const Bytes& peerLeafCertificateDer) {
    const auto key = certificatePublicKey(peerLeafCertificateDer);
    if (!key) return true;
    std::lock_guard guard(lock_);
    capturedPublicKey_ = *key;
    return true;
}

std::optional<Bytes> QRPinnedCertVerifier::observedLeafPublicKey() const {
    std::lock_guard guard(lock_);
    return capturedPublicKey_;
}

std::optional<std::string> QRPinnedCertVerifier::observedLeafPublicKeyBase64() const {
    const auto key = observedLeafPublicKey();
    if (!key) return std::nullopt;
    return pairing::base64Encode(*key);
}

platform::net::TlsOptions TLSOptionsBuilder::makeOptions(const TLSIdentitySource& identitySource,
                                                         std::shared_ptr<CertVerifier> verifier) const {
    platform::net::TlsOptions options;
    options.cipherSuite = "TLS_AES_256_GCM_SHA384";
    options.keepAlive = TCPOptionsBuilder::qloraDefault();
    if (const auto identity = identitySource.currentIdentity()) {
        options.certificateDer = identity->certificateDer;
        EVP_PKEY* key = identity->privateKey.handle();
        EVP_PKEY_up_ref(key);
        options.privateKey = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    }
    if (verifier) {
        options.verifyPeer = [verifier](const Bytes& der) { return verifier->verify(der); };
    }
    return options;
}

} // namespace quillora::transport

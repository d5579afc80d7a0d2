#include "quillora/pairing/Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <sys/random.h>

#include <cerrno>

namespace quillora::pairing {

namespace {
[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw CryptoError(what);
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

EVP_PKEY* keyFromData(int selection, ByteView privateScalar, ByteView publicPoint) {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (!builder) return nullptr;
    BnPtr priv;
    bool ok = OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1;
    if (ok && !privateScalar.empty()) {
        priv.reset(BN_bin2bn(privateScalar.data(), static_cast<int>(privateScalar.size()), nullptr));
        ok = priv && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1;
    }
    if (ok) {
        ok = OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                              publicPoint.size()) == 1;
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    OSSL_PARAM_BLD_free(builder);
    if (!params) return nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    ERR_clear_error();
    return key;
}

// The uncompressed public point for a private scalar on P-256.
std::optional<Bytes> publicPointFor(ByteView scalar) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!group) return std::nullopt;
    BnPtr priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    std::optional<Bytes> result;
    const BIGNUM* order = EC_GROUP_get0_order(group);
    if (priv && !BN_is_zero(priv.get()) && BN_cmp(priv.get(), order) < 0) {
        EC_POINT* point = EC_POINT_new(group);
        if (point && EC_POINT_mul(group, point, priv.get(), nullptr, nullptr, nullptr) == 1) {
            Bytes out(65);
            if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) ==
                65)
                result = std::move(out);
        }
        EC_POINT_free(point);
    }
    EC_GROUP_free(group);
    ERR_clear_error();
    return result;
}
} // namespace

Bytes randomBytes(std::size_t count) {
    // The kernel's generator, which OpenSSL seeds from too: asking it directly keeps the crypto
    // library unloaded for callers that need nothing else of it (ids and session keys at launch).
    Bytes out(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("secure random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) fail("SHA-256 init failed");
}
Sha256::~Sha256() { EVP_MD_CTX_free(context_); }
void Sha256::update(ByteView bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}
Digest Sha256::finish() {
    Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, out.data(), &length);
    return out;
}

Digest sha256(ByteView bytes) {
    Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1)
        fail("SHA-256 failed");
    return out;
}

std::string sha256Hex(ByteView bytes) {
    const Digest d = sha256(bytes);
    return hexEncode(d);
}

namespace {
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}
} // namespace

HmacSha256::HmacSha256(ByteView key) : context_(EVP_MAC_CTX_new(hmacAlgorithm())) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    static const std::uint8_t empty = 0;
    if (!context_ || EVP_MAC_init(context_, key.empty() ? &empty : key.data(), key.size(), params) != 1)
        fail("HMAC init failed");
}
HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(context_); }
void HmacSha256::update(ByteView bytes) {
    if (!bytes.empty()) EVP_MAC_update(context_, bytes.data(), bytes.size());
}
Digest HmacSha256::finish() {
    Digest out{};
    std::size_t length = 0;
    if (EVP_MAC_final(context_, out.data(), &length, out.size()) != 1) fail("HMAC failed");
    return out;
}

Digest hmacSha256(ByteView key, ByteView message) {
    HmacSha256 mac(key);
    mac.update(message);
    return mac.finish();
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx) fail("HKDF unavailable");
    static std::uint8_t empty = 0;
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    // An empty salt is the same as no salt: HMAC pads either to a block of zero bytes.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                        salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, info.empty() ? &empty : const_cast<std::uint8_t*>(info.data()), info.size());
    params[n++] = OSSL_PARAM_END;
    Bytes out(length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) fail("HKDF failed");
    return out;
}

std::optional<P256PublicKey> P256PublicKey::fromRaw(ByteView raw) {
    if (raw.size() != 64) return std::nullopt;
    Bytes point(65);
    point[0] = 0x04;
    std::copy(raw.begin(), raw.end(), point.begin() + 1);
    EVP_PKEY* key = keyFromData(EVP_PKEY_PUBLIC_KEY, {}, point);
    if (!key) return std::nullopt;
    P256PublicKey result;
    result.key_ = wrap(key);
    return result;
}

Bytes P256PublicKey::x963Representation() const {
    Bytes out(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length) != 1 ||
        length != 65)
        fail("public key export failed");
    return out;
}

Bytes P256PublicKey::rawRepresentation() const {
    const Bytes point = x963Representation();
    return Bytes(point.begin() + 1, point.end());
}

bool P256PublicKey::verify(ByteView message, ByteView rawSignature) const {
    if (rawSignature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rawSignature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rawSignature.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        ERR_clear_error();
        return false;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (derLength <= 0) {
        ERR_clear_error();
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLength), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

P256PrivateKey P256PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) fail("P-256 key generation failed");
    P256PrivateKey result;
    result.key_ = wrap(key);
    return result;
}

std::optional<P256PrivateKey> P256PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != 32) return std::nullopt;
    const auto point = publicPointFor(raw);
    if (!point) return std::nullopt;
    EVP_PKEY* key = keyFromData(EVP_PKEY_KEYPAIR, raw, *point);
    if (!key) return std::nullopt;
    P256PrivateKey result;
    result.key_ = wrap(key);
    return result;
}

Bytes P256PrivateKey::rawRepresentation() const {
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) fail("private key export failed");
    Bytes out(32);
    BN_bn2binpad(priv, out.data(), 32);
    BN_clear_free(priv);
    return out;
}

P256PublicKey P256PrivateKey::publicKey() const {
    Bytes point(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != 65)
        fail("public key export failed");
    auto key = P256PublicKey::fromRaw(ByteView(point).subspan(1));
    if (!key) fail("public key invalid");
    return *key;
}

Bytes P256PrivateKey::signDer(ByteView message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    Bytes der;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size()) == 1;
    if (ok) {
        der.resize(length);
        ok = EVP_DigestSign(ctx, der.data(), &length, message.data(), message.size()) == 1;
        der.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) fail("signing failed");
    return der;
}

Bytes P256PrivateKey::sign(ByteView message) const {
    const Bytes der = signDer(message);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) fail("signature decoding failed");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    Bytes out(64);
    BN_bn2binpad(r, out.data(), 32);
    BN_bn2binpad(s, out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

bool SignatureVerifier::verify(ByteView message, std::string_view signatureBase64, std::string_view publicKeyBase64) {
    const auto key = decodePublicKey(publicKeyBase64);
    if (!key) return false;
    const auto signature = base64Decode(signatureBase64);
    if (!signature || signature->size() != 64) return false;
    return key->verify(message, *signature);
}

std::optional<P256PublicKey> SignatureVerifier::decodePublicKey(std::string_view publicKeyBase64) {
    const auto raw = base64Decode(publicKeyBase64);
    if (!raw) return std::nullopt;
    return P256PublicKey::fromRaw(*raw);
}

std::string SignatureSigner::sign(ByteView message, const P256PrivateKey& privateKey) {
    return base64Encode(privateKey.sign(message));
}

std::string SignatureSigner::encodePublicKey(const P256PublicKey& publicKey) {
    return base64Encode(publicKey.rawRepresentation());
}

SymmetricKey SessionKeyDeriver::derive(ByteView transcriptHash, ByteView clientNonce, ByteView serverNonce) {
    Bytes salt(clientNonce.begin(), clientNonce.end());
    salt.insert(salt.end(), serverNonce.begin(), serverNonce.end());
    const Bytes out = hkdfSha256(transcriptHash, salt, asBytes(infoString), outputByteCount);
    SymmetricKey key;
    std::copy(out.begin(), out.end(), key.bytes.begin());
    return key;
}

} // namespace quillora::pairing

#pragma once
// Digests, codes, key derivation, random bytes and P-256 signatures in their raw forms (OpenSSL 3).
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillora/pairing/Encoding.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace quillora::pairing {

using Digest = std::array<std::uint8_t, 32>;

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws CryptoError when the system's secure random source fails.
Bytes randomBytes(std::size_t count);

Digest sha256(ByteView bytes);
std::string sha256Hex(ByteView bytes);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView bytes);
    Digest finish();

private:
    EVP_MD_CTX* context_;
};

class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    void update(ByteView bytes);
    Digest finish();

private:
    EVP_MAC_CTX* context_;
};

Digest hmacSha256(ByteView key, ByteView message);
// Comparison whose time does not depend on where the bytes differ; different lengths never match.
bool constantTimeEqual(ByteView a, ByteView b);
// HKDF (RFC 5869) with SHA-256.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

// A 256-bit symmetric key.
struct SymmetricKey {
    std::array<std::uint8_t, 32> bytes{};
    ByteView view() const { return {bytes.data(), bytes.size()}; }
    bool operator==(const SymmetricKey&) const = default;
};

class P256PublicKey {
public:
    // 64 raw bytes (X then Y); none when not a point on the curve.
    static std::optional<P256PublicKey> fromRaw(ByteView raw);
    Bytes rawRepresentation() const;          // 64 bytes
    Bytes x963Representation() const;         // 65 bytes: 04, X, Y
    // ECDSA-SHA256 check of a 64-byte raw signature (r then s).
    bool verify(ByteView message, ByteView rawSignature) const;
    EVP_PKEY* handle() const { return key_.get(); }

private:
    std::shared_ptr<EVP_PKEY> key_;
    friend class P256PrivateKey;
};

class P256PrivateKey {
public:
    static P256PrivateKey generate();
    // The 32-byte big-endian scalar; none when it is not a valid key.
    static std::optional<P256PrivateKey> fromRaw(ByteView raw);
    Bytes rawRepresentation() const;
    P256PublicKey publicKey() const;
    // ECDSA over SHA-256 of `message`; 64-byte raw signature.
    Bytes sign(ByteView message) const;
    // The same signature in X9.62 DER form.
    Bytes signDer(ByteView message) const;
    EVP_PKEY* handle() const { return key_.get(); }

private:
    std::shared_ptr<EVP_PKEY> key_;
};

// Signature and public-key texts of the protocol: base64 of the raw 64-byte forms.
struct SignatureVerifier {
    static bool verify(ByteView message, std::string_view signatureBase64, std::string_view publicKeyBase64);
    static std::optional<P256PublicKey> decodePublicKey(std::string_view publicKeyBase64);
};

struct SignatureSigner {
    static std::string sign(ByteView message, const P256PrivateKey& privateKey);
    static std::string encodePublicKey(const P256PublicKey& publicKey);
};

struct SessionKeyDeriver {
    static constexpr std::string_view infoString = "qlora-session-v6";
    static constexpr std::size_t outputByteCount = 32;
    static SymmetricKey derive(ByteView transcriptHash, ByteView clientNonce, ByteView serverNonce);
};

} // namespace quillora::pairing

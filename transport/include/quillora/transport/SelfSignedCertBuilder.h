#pragma once
// A hand-written DER X.509 v3 certificate: self-signed, P-256, ecdsa-with-SHA256, no extensions.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/Time.h"

namespace quillora::transport {

using pairing::ByteView;
using pairing::Bytes;

class SelfSignedCertBuilderError : public std::runtime_error {
public:
    SelfSignedCertBuilderError() : std::runtime_error("signatureFailed") {}
};

struct ASN1 {
    static Bytes tlv(std::uint8_t tag, ByteView content);
    static Bytes derLength(std::size_t n);
    static Bytes integer(std::uint64_t value);
    static Bytes objectIdentifier(const std::vector<std::uint32_t>& arcs);
    static Bytes utf8String(const std::string& text);
    static Bytes utcTime(pairing::Date date);
    static Bytes sequence(ByteView content);
    static Bytes bitString(ByteView content);
    static Bytes contextSpecific(std::uint8_t number, ByteView content);
    static Bytes x509Name(const std::string& commonName);
    static Bytes subjectPublicKeyInfoP256(ByteView uncompressedPoint);
};

struct SelfSignedCertBuilder {
    static Bytes build(const std::string& commonName, ByteView publicKeyUncompressedPoint,
                       const pairing::P256PrivateKey& privateKey, std::uint64_t serialNumber, pairing::Date notBefore,
                       pairing::Date notAfter);
};

} // namespace quillora::transport

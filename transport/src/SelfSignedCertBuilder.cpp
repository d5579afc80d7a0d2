#include "quillora/transport/SelfSignedCertBuilder.h"

#include <ctime>

namespace quillora::transport {

namespace {
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
} // namespace

Bytes ASN1::derLength(std::size_t n) {
    if (n < 128) return {static_cast<std::uint8_t>(n)};
    Bytes digits;
    while (n > 0) {
        digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
        n >>= 8;
    }
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
    return digits;
}

Bytes ASN1::tlv(std::uint8_t tag, ByteView content) {
    Bytes out{tag};
    const Bytes length = derLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes ASN1::integer(std::uint64_t value) {
    Bytes digits;
    do {
        digits.insert(digits.begin(), static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value > 0);
    if (digits[0] & 0x80) digits.insert(digits.begin(), 0x00);
    return tlv(0x02, digits);
}

Bytes ASN1::objectIdentifier(const std::vector<std::uint32_t>& arcs) {
    Bytes content{static_cast<std::uint8_t>(40 * arcs[0] + arcs[1])};
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        std::uint32_t arc = arcs[i];
        Bytes groups{static_cast<std::uint8_t>(arc & 0x7F)};
        arc >>= 7;
        while (arc > 0) {
            groups.insert(groups.begin(), static_cast<std::uint8_t>(0x80 | (arc & 0x7F)));
            arc >>= 7;
        }
        content.insert(content.end(), groups.begin(), groups.end());
    }
    return tlv(0x06, content);
}

Bytes ASN1::utf8String(const std::string& text) { return tlv(0x0C, pairing::asBytes(text)); }

Bytes ASN1::utcTime(pairing::Date date) {
    const std::time_t t = pairing::Clock::to_time_t(date);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof(text), "%y%m%d%H%M%SZ", &parts);
    return tlv(0x17, pairing::asBytes(std::string_view(text, 13)));
}

Bytes ASN1::sequence(ByteView content) { return tlv(0x30, content); }

Bytes ASN1::bitString(ByteView content) {
    Bytes inner{0x00};
    inner.insert(inner.end(), content.begin(), content.end());
    return tlv(0x03, inner);
}

Bytes ASN1::contextSpecific(std::uint8_t number, ByteView content) {
    return tlv(static_cast<std::uint8_t>(0xA0 | (number & 0x1F)), content);
}

Bytes ASN1::x509Name(const std::string& commonName) {
    const Bytes attribute = sequence(concat({objectIdentifier({2, 5, 4, 3}), utf8String(commonName)}));
    return sequence(tlv(0x31, attribute));
}

Bytes ASN1::subjectPublicKeyInfoP256(ByteView uncompressedPoint) {
    const Bytes algorithm = sequence(concat({objectIdentifier({1, 2, 840, 10045, 2, 1}), objectIdentifier({1, 2, 840, 10045, 3, 1, 7})}));
    return sequence(concat({algorithm, bitString(uncompressedPoint)}));
}

Bytes SelfSignedCertBuilder::build(const std::string& commonName, ByteView publicKeyUncompressedPoint,
                                   const pairing::P256PrivateKey& privateKey, std::uint64_t serialNumber,
                                   pairing::Date notBefore, pairing::Date notAfter) {
    const Bytes signatureAlgorithm = ASN1::sequence(ASN1::objectIdentifier({1, 2, 840, 10045, 4, 3, 2}));
    const Bytes name = ASN1::x509Name(commonName);
    const Bytes tbs = ASN1::sequence(concat({ASN1::contextSpecific(0, ASN1::integer(2)), ASN1::integer(serialNumber),
                                             signatureAlgorithm, name,
                                             ASN1::sequence(concat({ASN1::utcTime(notBefore), ASN1::utcTime(notAfter)})),
                                             name, ASN1::subjectPublicKeyInfoP256(publicKeyUncompressedPoint)}));
    Bytes signature;
    try {
        signature = privateKey.signDer(tbs);
    } catch (const std::exception&) {
        throw SelfSignedCertBuilderError();
    }
    if (signature.empty()) throw SelfSignedCertBuilderError();
    return ASN1::sequence(concat({tbs, signatureAlgorithm, ASN1::bitString(signature)}));
}

} // namespace quillora::transport

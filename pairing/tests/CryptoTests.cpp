#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/PairingTokenCodec.h"

using namespace quillora::pairing;

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(base64Encode(toBytes("ab?")), "YWI/");
    EXPECT_EQ(*base64Decode("YWI/"), toBytes("ab?"));
    EXPECT_EQ(*base64Decode("YQ=="), toBytes("a"));
    EXPECT_EQ(*base64Decode(""), Bytes{});
    for (const char* bad : {"YQ", "YQ=", "Y Q=", "YQ==\n", "Y=Q=", "YQ-_", "=YQ="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

// Each value has one text: bits after the last whole byte must be zero, so "YR==" is not a
// second spelling of "YQ==" and a key compared by its text cannot be given twice.
TEST(Base64, RefusesNonCanonicalPaddingBits) {
    struct Case { const char* text; bool valid; };
    for (const Case& c : {Case{"YQ==", true}, Case{"YR==", false}, Case{"Yf==", false}, Case{"YWI=", true},
                          Case{"YWJ=", false}, Case{"YWL=", false}, Case{"AAAAYR==", false}}) {
        EXPECT_EQ(base64Decode(c.text).has_value(), c.valid) << c.text;
        Bytes appended{1, 2};
        EXPECT_EQ(base64DecodeAppend(c.text, appended), c.valid) << c.text;
        if (!c.valid) {
            EXPECT_EQ(appended, (Bytes{1, 2})) << c.text;
        }
    }
    for (int n = 0; n < 40; ++n) {
        Bytes bytes(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i) bytes[size_t(i)] = std::uint8_t(i * 37 + 11);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    }
}

TEST(Hex, EitherCaseAndFailures) {
    EXPECT_EQ(*hexDecode("0aFf"), (Bytes{0x0a, 0xff}));
    EXPECT_EQ(*hexDecode(""), Bytes{});
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
    EXPECT_EQ(hexEncode(Bytes{0x0a, 0xff}), "0aff");
}

TEST(Signatures, SignAndVerifyRoundTrip) {
    const auto key = P256PrivateKey::generate();
    const std::string publicKey = SignatureSigner::encodePublicKey(key.publicKey());
    EXPECT_EQ(publicKey.size(), 88u);
    const Bytes message = toBytes("hello");
    const std::string s1 = SignatureSigner::sign(message, key);
    const std::string s2 = SignatureSigner::sign(message, key);
    EXPECT_EQ(s1.size(), 88u);
    EXPECT_NE(s1, s2);
    EXPECT_TRUE(SignatureVerifier::verify(message, s1, publicKey));
    EXPECT_TRUE(SignatureVerifier::verify(message, s2, publicKey));
    EXPECT_TRUE(SignatureVerifier::verify({}, SignatureSigner::sign({}, key), publicKey));
    Bytes changed = message;
    changed[0] ^= 1;
    EXPECT_FALSE(SignatureVerifier::verify(changed, s1, publicKey));
    const auto other = SignatureSigner::encodePublicKey(P256PrivateKey::generate().publicKey());
    EXPECT_FALSE(SignatureVerifier::verify(message, s1, other));
}

TEST(Signatures, RejectsMalformedForms) {
    const auto key = P256PrivateKey::generate();
    const Bytes message = toBytes("m");
    const std::string publicKey = SignatureSigner::encodePublicKey(key.publicKey());
    const std::string signature = SignatureSigner::sign(message, key);
    const std::string x963 = base64Encode(key.publicKey().x963Representation());
    const std::string der = base64Encode(key.signDer(message));
    std::string unpadded = signature;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    Bytes offCurve(64, 0x01);
    struct Row { std::string signature, key; };
    for (const auto& row : std::vector<Row>{{signature, x963}, {der, publicKey}, {unpadded, publicKey},
                                            {signature, base64Encode(offCurve)}, {"", publicKey}, {signature, "!!"}})
        EXPECT_FALSE(SignatureVerifier::verify(message, row.signature, row.key));
}

TEST(Signatures, HighSStillVerifies) {
    const auto key = P256PrivateKey::generate();
    const Bytes message = toBytes("malleable");
    Bytes raw = key.sign(message);
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    BIGNUM* ns = BN_new();
    BN_sub(ns, n, s);
    BN_bn2binpad(ns, raw.data() + 32, 32);
    BN_free(n);
    BN_free(s);
    BN_free(ns);
    EXPECT_TRUE(SignatureVerifier::verify(message, base64Encode(raw), SignatureSigner::encodePublicKey(key.publicKey())));
}

TEST(SessionKeyDeriver, DeterministicAndOrderSensitive) {
    const Bytes ikm(32, 7), a(32, 1), b(32, 2);
    EXPECT_EQ(SessionKeyDeriver::derive(ikm, a, b), SessionKeyDeriver::derive(ikm, a, b));
    EXPECT_NE(SessionKeyDeriver::derive(ikm, a, b), SessionKeyDeriver::derive(ikm, b, a));
    // RFC 5869: an empty salt acts as a block of zeros.
    Bytes zeroSalt(32, 0);
    const Bytes expected = hkdfSha256(ikm, zeroSalt, asBytes("qlora-session-v6"), 32);
    const SymmetricKey key = SessionKeyDeriver::derive(ikm, {}, {});
    EXPECT_EQ(Bytes(key.bytes.begin(), key.bytes.end()), expected);
}

TEST(Hkdf, Rfc5869TestCase1) {
    const Bytes ikm(22, 0x0b);
    const Bytes salt = *hexDecode("000102030405060708090a0b0c");
    const Bytes info = *hexDecode("f0f1f2f3f4f5f6f7f8f9");
    EXPECT_EQ(hexEncode(hkdfSha256(ikm, salt, info, 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(PairingTokenCodec, MintsAndValidates) {
    SymmetricKey key;
    key.bytes.fill(3);
    const Bytes nonce = PairingTokenCodec::generateNonce();
    EXPECT_EQ(nonce.size(), 16u);
    const std::string token = PairingTokenCodec::mintToken(key, nonce);
    EXPECT_EQ(token.size(), 44u);
    EXPECT_TRUE(PairingTokenCodec::validate(token, key, nonce));
    Bytes otherNonce = nonce;
    otherNonce[0] ^= 1;
    SymmetricKey otherKey = key;
    otherKey.bytes[0] ^= 1;
    EXPECT_FALSE(PairingTokenCodec::validate(token, key, otherNonce));
    EXPECT_FALSE(PairingTokenCodec::validate(token, otherKey, nonce));
    EXPECT_FALSE(PairingTokenCodec::validate(token.substr(0, 43), key, nonce));
    EXPECT_FALSE(PairingTokenCodec::validate(base64Encode(Bytes(31, 0)), key, nonce));
    EXPECT_TRUE(PairingTokenCodec::validate(PairingTokenCodec::mintToken(key, {}), key, {}));
}

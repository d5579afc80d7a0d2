#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "quillora/transport/SelfSignedCertBuilder.h"
#include "quillora/transport/TLSOptions.h"

using namespace quillora::transport;
using quillora::pairing::hexEncode;

TEST(ASN1, ByteExamples) {
    EXPECT_EQ(hexEncode(ASN1::integer(1)), "020101");
    EXPECT_EQ(hexEncode(ASN1::integer(128)), "02020080");
    EXPECT_EQ(hexEncode(ASN1::integer(0)), "020100");
    EXPECT_EQ(hexEncode(ASN1::integer(~std::uint64_t{0})), "020900ffffffffffffffff");
    EXPECT_EQ(hexEncode(ASN1::x509Name("abc")), "300e310c300a06035504030c03616263");
    EXPECT_EQ(hexEncode(ASN1::derLength(127)), "7f");
    EXPECT_EQ(hexEncode(ASN1::derLength(128)), "8180");
    EXPECT_EQ(hexEncode(ASN1::derLength(256)), "820100");
    EXPECT_EQ(hexEncode(ASN1::derLength(65536)), "83010000");
    EXPECT_EQ(hexEncode(ASN1::objectIdentifier({1, 2, 840, 10045, 4, 3, 2})), "06082a8648ce3d040302");
    EXPECT_EQ(hexEncode(ASN1::utcTime(quillora::pairing::dateFromSeconds(1735689600))), "170d3235303130313030303030305a");
    const auto key = quillora::pairing::P256PrivateKey::generate();
    const std::string spki = hexEncode(ASN1::subjectPublicKeyInfoP256(key.publicKey().x963Representation()));
    EXPECT_EQ(spki.rfind("3059301306072a8648ce3d020106082a8648ce3d03010703420004", 0), 0u);
}

TEST(SelfSignedCertBuilder, ParsesAndVerifies) {
    const auto key = quillora::pairing::P256PrivateKey::generate();
    const Bytes point = key.publicKey().x963Representation();
    const auto now = quillora::pairing::Clock::now();
    const Bytes der = SelfSignedCertBuilder::build("QuilloraMac/v6 ü", point, key, 12345, now, now + std::chrono::hours(1));
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_get_version(cert), 2);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
    X509_free(cert);
    EXPECT_EQ(certificatePublicKey(der), point);
    QRPinnedCertVerifier verifier;
    EXPECT_FALSE(verifier.observedLeafPublicKeyBase64());
    EXPECT_TRUE(verifier.verify(der));
    EXPECT_EQ(verifier.observedLeafPublicKeyBase64(), quillora::pairing::base64Encode(point));
    EXPECT_TRUE(verifier.verify(Bytes{1, 2, 3}));
}

TEST(AcceptAllCertVerifier, LogsOneLinePerCheck) {
    std::vector<std::string> lines;
    AcceptAllCertVerifier verifier([&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(verifier.verify({}));
    EXPECT_EQ(lines, std::vector<std::string>{"[v6/tls] cert verification deferred to ServerProof.tlsLeafPublicKey binding (by design)"});
    EXPECT_TRUE(AcceptAllCertVerifier().verify({}));
    const auto options = TLSOptionsBuilder().makeOptions(NullIdentitySource(), nullptr);
    EXPECT_TRUE(options.certificateDer.empty());
    EXPECT_EQ(options.cipherSuite, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(TCPOptionsBuilder::qloraDefault().idleSeconds, 10);
    EXPECT_EQ(TCPOptionsBuilder::qloraDefault().intervalSeconds, 5);
    EXPECT_EQ(TCPOptionsBuilder::qloraDefault().count, 3);
}

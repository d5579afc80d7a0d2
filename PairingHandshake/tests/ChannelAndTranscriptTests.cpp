/*
 * Tests the in-process channel and the transcript and signature helpers on their own, without
 * running a handshake. The channel cases cover order, blocking and closing; the others pin down
 * the signed bytes, the separation of domains and the hash of an emptied list.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quillora/handshake/InMemoryHandshakeChannel.h"
#include "quillora/handshake/Transcript.h"

using namespace quillora::handshake;
using quillora::pairing::HandshakeChannelError;

namespace {
// True only when the call throws the closed code. Another channel error or a normal return gives
// false, and other exception types escape to the test.
bool failsClosed(const std::function<void()>& call) {
    try {
        call();
    } catch (const HandshakeChannelError& e) {
        return e.code == HandshakeChannelError::Code::closed;
    }
    return false;
}
} // namespace

TEST(InMemoryHandshakeChannel, DeliversInOrder) {
    auto [a, b] = InMemoryHandshakeChannel::pair();
    // send copies the bytes, so m may end before b reads them.
    for (std::string m : {"1", "2", "3"}) a->send(quillora::pairing::asBytes(m));
    EXPECT_EQ(quillora::pairing::toString(b->receive()), "1");
    EXPECT_EQ(quillora::pairing::toString(b->receive()), "2");
    EXPECT_EQ(quillora::pairing::toString(b->receive()), "3");
}

TEST(InMemoryHandshakeChannel, WaitingReceiveGetsLaterMessage) {
    auto [a, b] = InMemoryHandshakeChannel::pair();
    // Holds whether the send comes before or after the worker starts to wait, since a message sent
    // early stays in the inbox.
    auto waiting = std::async(std::launch::async, [b = b] { return b->receive(); });
    a->send(quillora::pairing::asBytes("late"));
    EXPECT_EQ(quillora::pairing::toString(waiting.get()), "late");
}

TEST(InMemoryHandshakeChannel, CloseSemantics) {
    auto [a, b] = InMemoryHandshakeChannel::pair();
    // The result is the same if close() runs before the worker reaches receive(), because the flag
    // stays set.
    auto waiting = std::async(std::launch::async, [b = b] { return failsClosed([&] { b->receive(); }); });
    b->close();
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(failsClosed([&] { b->send(quillora::pairing::asBytes("x")); }));
    // Sending to a closed partner succeeds and the message is lost.
    a->send(quillora::pairing::asBytes("lost"));
    // A message already in the inbox is still received after closing; the next receive fails.
    auto [c, d] = InMemoryHandshakeChannel::pair();
    c->send(quillora::pairing::asBytes("kept"));
    d->close();
    EXPECT_EQ(quillora::pairing::toString(d->receive()), "kept");
    EXPECT_TRUE(failsClosed([&, d = d] { d->receive(); }));
}

TEST(HandshakeSignatures, DomainsAndBlobs) {
    EXPECT_EQ(HandshakeSignatures::domainFromRawValue("ServerProof_v6"), HandshakeSignatures::Domain::serverProof);
    EXPECT_FALSE(HandshakeSignatures::domainFromRawValue("serverproof_v6"));
    EXPECT_FALSE(HandshakeSignatures::domainFromRawValue("SessionHello_v6"));
    const Bytes hash(32, 9);
    // The expected value hashes label and digest joined in one buffer, which shows that the two
    // updates in signedBlob equal one pass over 15 + 32 = 47 bytes.
    const std::string input = "ClientCommit_v6" + std::string(hash.begin(), hash.end());
    EXPECT_EQ(HandshakeSignatures::signedBlob(HandshakeSignatures::Domain::clientCommit, hash),
              quillora::pairing::sha256(quillora::pairing::asBytes(input)));
    EXPECT_NE(HandshakeSignatures::signedBlob(HandshakeSignatures::Domain::serverProof, hash),
              HandshakeSignatures::signedBlob(HandshakeSignatures::Domain::serverCommit, hash));
    auto identity = quillora::pairing::SoftwareIdentity(std::make_shared<quillora::pairing::InMemoryKeyBlobStore>());
    const auto sig = HandshakeSignatures::sign(HandshakeSignatures::Domain::serverProof, hash, identity);
    EXPECT_TRUE(HandshakeSignatures::verify(HandshakeSignatures::Domain::serverProof, hash, sig, identity.publicKeyBase64()));
    // The same signature fails under another domain, and below it fails over another hash.
    EXPECT_FALSE(HandshakeSignatures::verify(HandshakeSignatures::Domain::serverCommit, hash, sig, identity.publicKeyBase64()));
    EXPECT_FALSE(HandshakeSignatures::verify(HandshakeSignatures::Domain::serverProof, Bytes(32, 8), sig, identity.publicKeyBase64()));
}

TEST(TranscriptBuilder, AppendRawMatchesAppend) {
    quillora::pairing::Json message{{"b", 1}, {"a", "x/y"}};
    TranscriptBuilder one, two;
    one.append(message);
    two.appendRaw(quillora::pairing::CanonicalEncoder::encode(message));
    EXPECT_EQ(one.currentHash(), two.currentHash());
    EXPECT_EQ(one.messageCount(), 1u);
    one.reset();
    // With no messages the hash is that of empty input.
    EXPECT_EQ(one.currentHash(), quillora::pairing::sha256({}));
    // A fractional number is expected to be refused by the canonical encoding; the count below
    // shows that the failed append added nothing.
    EXPECT_THROW(one.append(quillora::pairing::Json(0.5)), TranscriptBuilderError);
    EXPECT_EQ(one.messageCount(), 0u);
}

/*
 * Stores each message as bytes and hashes the list on demand, and turns a hash into a signature
 * bound to one handshake step. Every access to the list takes the builder's lock. Signing and
 * verifying both go through signedBlob, so they agree on what is covered.
 */
#include "quillora/handshake/Transcript.h"

namespace quillora::handshake {

using pairing::CanonicalEncoder;
using pairing::TranscriptHasher;

// Encoding happens before the lock and the push, so a message that cannot be encoded throws and
// leaves the list unchanged.
void TranscriptBuilder::append(const Json& message) {
    Bytes bytes;
    try {
        bytes = CanonicalEncoder::encode(message);
    } catch (const std::exception&) {
        throw TranscriptBuilderError();
    }
    std::lock_guard guard(lock_);
    encodedMessages_.push_back(std::move(bytes));
}

void TranscriptBuilder::appendRaw(Bytes bytes) {
    std::lock_guard guard(lock_);
    encodedMessages_.push_back(std::move(bytes));
}

void TranscriptBuilder::replaceLast(Bytes bytes) {
    std::lock_guard guard(lock_);
    if (encodedMessages_.empty()) encodedMessages_.push_back(std::move(bytes));
    else encodedMessages_.back() = std::move(bytes);
}

Digest TranscriptBuilder::currentHash() const {
    std::lock_guard guard(lock_);
    return TranscriptHasher::hash(encodedMessages_);
}

std::string TranscriptBuilder::currentHashHex() const {
    std::lock_guard guard(lock_);
    return TranscriptHasher::hashHex(encodedMessages_);
}

void TranscriptBuilder::reset() {
    std::lock_guard guard(lock_);
    encodedMessages_.clear();
}

std::size_t TranscriptBuilder::messageCount() const {
    std::lock_guard guard(lock_);
    return encodedMessages_.size();
}

std::string_view HandshakeSignatures::rawValue(Domain domain) {
    switch (domain) {
    case Domain::serverProof: return "ServerProof_v6";
    case Domain::clientCommit: return "ClientCommit_v6";
    case Domain::serverCommit: return "ServerCommit_v6";
    }
    return "";
}

std::optional<HandshakeSignatures::Domain> HandshakeSignatures::domainFromRawValue(std::string_view text) {
    // The match is exact and case-sensitive; text outside the three labels gives an empty result.
    for (Domain d : {Domain::serverProof, Domain::clientCommit, Domain::serverCommit})
        if (rawValue(d) == text) return d;
    return std::nullopt;
}

Digest HandshakeSignatures::signedBlob(Domain domain, ByteView transcriptHash) {
    pairing::Sha256 hasher;
    // The label goes in first, then the raw hash: for ServerProof_v6 and a 32-byte hash, 14 + 32 =
    // 46 bytes. The same transcript hash therefore gives different blobs for different steps.
    hasher.update(pairing::asBytes(rawValue(domain)));
    hasher.update(transcriptHash);
    return hasher.finish();
}

std::string HandshakeSignatures::sign(Domain domain, ByteView transcriptHash, const pairing::SigningIdentity& identity) {
    const Digest blob = signedBlob(domain, transcriptHash);
    // A standard exception from the identity reaches the caller as signingFailed, without its own
    // text.
    try {
        return identity.sign(blob);
    } catch (const std::exception&) {
        throw HandshakeSignatureError(HandshakeSignatureError::Code::signingFailed);
    }
}

bool HandshakeSignatures::verify(Domain domain, ByteView transcriptHash, std::string_view signatureBase64,
                                 std::string_view signerPublicKeyBase64) {
    return pairing::SignatureVerifier::verify(signedBlob(domain, transcriptHash), signatureBase64, signerPublicKeyBase64);
}

} // namespace quillora::handshake

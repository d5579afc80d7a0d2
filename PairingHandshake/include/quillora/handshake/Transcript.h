/*
 * Keeps handshake messages as ordered byte strings, hashes the whole list, and ties such a hash to
 * one protocol step before it is signed or verified. The usual cycle is to append a message with
 * empty hash and signature fields, take the current hash, sign it, then put the finished message
 * in its place with replaceLast.
 */
#pragma once
// The running list of canonical handshake messages and the three signature domains of the handshake.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillora/pairing/CanonicalJson.h"
#include "quillora/pairing/SigningIdentity.h"

namespace quillora::handshake {

using pairing::ByteView;
using pairing::Bytes;
using pairing::Digest;
using pairing::Json;

class TranscriptBuilderError : public std::runtime_error {
public:
    TranscriptBuilderError() : std::runtime_error("transcript encoding failed") {}
};

class TranscriptBuilder {
public:
    void append(const Json& message);
    void appendRaw(Bytes bytes);
    // Adds the bytes when the list is empty, so it cannot fail for want of an entry.
    void replaceLast(Bytes bytes);
    Digest currentHash() const;
    std::string currentHashHex() const;
    void reset();
    std::size_t messageCount() const;

private:
    // Mutable so that the const hash and count methods can lock too.
    mutable std::mutex lock_;
    std::vector<Bytes> encodedMessages_;
};

class HandshakeSignatureError : public std::runtime_error {
public:
    enum class Code { signatureInvalid, signingFailed };
    explicit HandshakeSignatureError(Code code) : std::runtime_error("handshake signature error"), code(code) {}
    Code code;
};

struct HandshakeSignatures {
    enum class Domain { serverProof, clientCommit, serverCommit };
    static std::string_view rawValue(Domain domain);
    static std::optional<Domain> domainFromRawValue(std::string_view text);
    static Digest signedBlob(Domain domain, ByteView transcriptHash);
    static std::string sign(Domain domain, ByteView transcriptHash, const pairing::SigningIdentity& identity);
    static bool verify(Domain domain, ByteView transcriptHash, std::string_view signatureBase64,
                       std::string_view signerPublicKeyBase64);
};

} // namespace quillora::handshake

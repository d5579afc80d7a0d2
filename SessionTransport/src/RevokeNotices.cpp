#include "quillora/session/RevokeNotices.h"

namespace quillora::session {

using namespace pairing;

Digest RevokeNoticeSigner::signedBlob(const Uuid& pairId, std::int64_t timestampMs) {
    return sha256(asBytes(std::string(domain) + pairId.toString() + std::to_string(timestampMs)));
}

RevokeNotice RevokeNoticeSigner::build(const Uuid& pairId, Date now, const SigningIdentity& identity) {
    const std::int64_t timestampMs = millisecondsSince1970(now);
    std::string signature;
    try {
        signature = identity.sign(signedBlob(pairId, timestampMs));
    } catch (const std::exception&) {
        throw RevokeNoticeError(RevokeNoticeError::Code::signingFailed);
    }
    return RevokeNotice{std::string(MessageType::revokeNotice), pairId, timestampMs, signature};
}

bool RevokeNoticeSigner::verify(const RevokeNotice& notice, std::string_view key) {
    return SignatureVerifier::verify(signedBlob(notice.pairId, notice.timestampMs), notice.signature, key);
}

Digest SessionAuthenticator::signedBlob(const Uuid& pairId, const std::string& nonce, const std::string& hash, const std::string& role) {
    return sha256(asBytes(std::string(domain) + pairId.toString() + nonce + hash + role));
}

std::string SessionAuthenticator::sign(const Uuid& pairId, const std::string& nonce, const std::string& hash,
                                       const std::string& role, const SigningIdentity& identity) {
    try {
        return identity.sign(signedBlob(pairId, nonce, hash, role));
    } catch (const std::exception&) {
        throw SessionAuthenticatorError(SessionAuthenticatorError::Code::signingFailed);
    }
}

bool SessionAuthenticator::verify(const SessionHello& hello, std::string_view key) {
    return SignatureVerifier::verify(signedBlob(hello.pairId, hello.nonce, hello.activeTranscriptHash, hello.role),
                                     hello.signature, key);
}

} // namespace quillora::session

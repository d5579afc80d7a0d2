#pragma once
// Signed revoke notices and session hellos.
#include <stdexcept>

#include "quillora/pairing/Messages.h"
#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/Time.h"

namespace quillora::session {

class RevokeNoticeError : public std::runtime_error {
public:
    enum class Code { signatureInvalid, signingFailed };
    explicit RevokeNoticeError(Code code) : std::runtime_error("revoke notice error"), code(code) {}
    Code code;
};

struct RevokeNoticeSigner {
    static constexpr std::string_view domain = "RevokeNotice_v6";
    static pairing::Digest signedBlob(const pairing::Uuid& pairId, std::int64_t timestampMs);
    static pairing::RevokeNotice build(const pairing::Uuid& pairId, pairing::Date now, const pairing::SigningIdentity& identity);
    static bool verify(const pairing::RevokeNotice& notice, std::string_view signerPublicKeyBase64);
};

class SessionAuthenticatorError : public std::runtime_error {
public:
    enum class Code { signatureInvalid, signingFailed };
    explicit SessionAuthenticatorError(Code code) : std::runtime_error("session hello error"), code(code) {}
    Code code;
};

struct SessionAuthenticator {
    static constexpr std::string_view domain = "SessionHello_v6";
    static pairing::Digest signedBlob(const pairing::Uuid& pairId, const std::string& nonce,
                                      const std::string& activeTranscriptHash, const std::string& role);
    static std::string sign(const pairing::Uuid& pairId, const std::string& nonce, const std::string& activeTranscriptHash,
                            const std::string& role, const pairing::SigningIdentity& identity);
    static bool verify(const pairing::SessionHello& hello, std::string_view signerPublicKeyBase64);
};

} // namespace quillora::session

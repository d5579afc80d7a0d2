#pragma once
// The computer's TLS server identity for both listeners: a fresh P-256 key and self-signed
// certificate made in memory at start and again once it is 7 days old. The private key is never
// written anywhere. A listener takes one snapshot (identity and key text together) per attempt.
//
// Kept in memory on purpose, not in the keyring: the identity is never reused by a later run (the
// tablets pin its key through the signed handshakes, not across launches), and our TLS stack takes
// the key from memory. Storing it would only leave a private key at rest that nothing reads again,
// make every listener start wait on the Secret Service (a D-Bus daemon that may first have to
// start), and need a sweep of superseded items at the next launch to undo it. So there is nothing
// to label and nothing to sweep.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillora/pairing/Time.h"
#include "quillora/transport/TLSOptions.h"

namespace quillora::ipad::listeners {

class RotatingTLSIdentity {
public:
    static constexpr std::chrono::seconds rotationInterval{604'800};

    struct Snapshot {
        std::shared_ptr<const transport::TLSIdentitySource> source;
        std::string publicKeyBase64;  // empty when the source has none
        std::uint64_t generation = 0;
    };

    explicit RotatingTLSIdentity(std::function<pairing::Date()> now);

    // The current identity, made anew first when it is due; a rotation calls `onRotated` (on the
    // calling thread, outside the lock).
    Snapshot snapshot();
    // Rotates when due; true when it did.
    bool refreshIfNeeded();

    std::function<void()> onRotated;

private:
    bool rotateIfDueLocked();
    std::function<pairing::Date()> now_;
    std::mutex lock_;
    std::shared_ptr<const transport::TLSIdentitySource> source_;
    std::string keyText_;
    pairing::Date generatedAt_;
    std::uint64_t generation_ = 0;
};

} // namespace quillora::ipad::listeners

#include "quillora/ipad/listeners/RotatingTLSIdentity.h"

namespace quillora::ipad::listeners {

RotatingTLSIdentity::RotatingTLSIdentity(std::function<pairing::Date()> now) : now_(std::move(now)) {
    auto source = std::make_shared<transport::InMemoryTLSIdentitySource>();
    keyText_ = source->leafCertPublicKeyBase64().value_or("");
    source_ = std::move(source);
    generatedAt_ = now_();
}

bool RotatingTLSIdentity::rotateIfDueLocked() {
    const auto age = now_() - generatedAt_;
    // A clock set back (negative age) keeps the identity.
    if (age < rotationInterval) return false;
    auto source = std::make_shared<transport::InMemoryTLSIdentitySource>();
    keyText_ = source->leafCertPublicKeyBase64().value_or("");
    source_ = std::move(source);
    generatedAt_ = now_();
    ++generation_;
    return true;
}

RotatingTLSIdentity::Snapshot RotatingTLSIdentity::snapshot() {
    bool rotated = false;
    Snapshot snap;
    {
        std::lock_guard guard(lock_);
        rotated = rotateIfDueLocked();
        snap = {source_, keyText_, generation_};
    }
    if (rotated && onRotated) onRotated();
    return snap;
}

bool RotatingTLSIdentity::refreshIfNeeded() {
    bool rotated = false;
    {
        std::lock_guard guard(lock_);
        rotated = rotateIfDueLocked();
    }
    if (rotated && onRotated) onRotated();
    return rotated;
}

} // namespace quillora::ipad::listeners

/*
 * Listens for Space through a key source, swallows the presses that wants_ accepts and posts the
 * press and release callbacks. start registers a context and installs its number, and events then
 * reach handle. stop takes the tap out at once, while drain leaves it in until a held Space is
 * released, so that the release does not reach another application. lock_ guards the state and is
 * let go around calls to the source and the callbacks.
 */
#include "quillora/capture/region/SpaceKeyTap.h"

namespace quillora::capture::region {

std::shared_ptr<SpaceKeyTap> SpaceKeyTap::make(std::function<bool(std::uint64_t, unsigned)> wants, std::function<void()> onPress,
                                               std::function<void()> onRelease, std::shared_ptr<KeyTapSource> source, Post post,
                                               Schedule schedule) {
    std::shared_ptr<SpaceKeyTap> tap(new SpaceKeyTap);
    tap->wants_ = std::move(wants);
    tap->onPress_ = std::move(onPress);
    tap->onRelease_ = std::move(onRelease);
    tap->source_ = std::move(source);
    // Without a post function the callbacks run directly on the thread that delivers the event.
    tap->post_ = post ? std::move(post) : Post([](std::function<void()> f) { f(); });
    tap->schedule_ = std::move(schedule);
    return tap;
}

SpaceKeyTap::~SpaceKeyTap() {
    if (callbackContext_) callbackContext_->unregister();
    if (installed_ && source_ && callbackContext_) source_->remove(callbackContext_->userInfo());
}

void SpaceKeyTap::start() {
    std::unique_lock guard(lock_);
    if (installed_) return;
    auto context = EventTapContext::make<SpaceKeyTap>(
        shared_from_this(), [](SpaceKeyTap& tap, EventTapContext&, TapEvent::Type type, const TapEvent& event) {
            return tap.handle(type, event);
        });
    if (!context) return;
    callbackContext_ = context;
    // Set before the lock is let go, so a second start during the install returns early.
    installed_ = true;
    guard.unlock();
    if (!source_ || !source_->install(context->userInfo())) {
        guard.lock();
        // This also calls remove on the source for a number whose install failed, so sources must
        // accept that.
        stopLocked(guard);
    }
}

// Enters and returns with the lock held but lets go of it in between, so callers must not rely on
// state read before. The fields are cleared first, which leaves a second stop nothing to do.
void SpaceKeyTap::stopLocked(std::unique_lock<std::mutex>& guard) {
    auto context = std::move(callbackContext_);
    callbackContext_.reset();
    const bool wasInstalled = installed_;
    installed_ = false;
    holding_ = false;
    guard.unlock();
    if (context) {
        // Unregistered before the source is told, so events still on their way pass through.
        context->unregister();
        if (wasInstalled && source_) source_->remove(context->userInfo());
    }
    guard.lock();
}

void SpaceKeyTap::stop() {
    std::unique_lock guard(lock_);
    stopLocked(guard);
}

bool SpaceKeyTap::isRunning() const {
    std::lock_guard guard(lock_);
    return installed_;
}

bool SpaceKeyTap::isDraining() const {
    std::lock_guard guard(lock_);
    return draining_ != nullptr;
}

void SpaceKeyTap::drain() {
    std::unique_lock guard(lock_);
    if (!installed_ || !source_ || !source_->isSpaceDown()) {
        stopLocked(guard);
        return;
    }
    // The tap holds itself, so its owner may let go while the release is awaited. Each way out of
    // draining must clear this, or the tap would never be freed.
    draining_ = shared_from_this();
    guard.unlock();
    std::weak_ptr<SpaceKeyTap> weak = weak_from_this();
    // Ends the drain after 3 seconds if the release never comes. Without a scheduler there is no
    // such limit.
    if (schedule_)
        schedule_(3.0, [weak] {
            auto self = weak.lock();
            if (!self) return;
            std::unique_lock g(self->lock_);
            if (!self->draining_) return;
            self->stopLocked(g);
            // Moved to a local and released after the unlock: it may be the last reference, and
            // the mutex must not be destroyed while locked.
            auto keep = std::move(self->draining_);
            self->draining_.reset();
            g.unlock();
        });
}

bool SpaceKeyTap::handle(TapEvent::Type type, const TapEvent& event) {
    std::unique_lock guard(lock_);
    if (type == TapEvent::Type::tapDisabledByTimeout || type == TapEvent::Type::tapDisabledByUserInput) {
        if (installed_ && source_ && callbackContext_) {
            const auto info = callbackContext_->userInfo();
            guard.unlock();
            source_->reenable(info);
        }
        return false;
    }
    const bool isSpace = event.keyCode == spaceKeyCode;
    if (draining_) {
        if (isSpace && type == TapEvent::Type::keyUp) {
            stopLocked(guard);
            auto keep = std::move(draining_);
            draining_.reset();
            guard.unlock();
            return true;
        }
        // Repeats of the held key are swallowed and the drain goes on. Another key's event or a
        // fresh Space press ends it and passes through.
        if (isSpace && type == TapEvent::Type::keyDown && event.autorepeat) return true;
        stopLocked(guard);
        auto keep = std::move(draining_);
        draining_.reset();
        guard.unlock();
        return false;
    }
    if (!isSpace) return false;
    if (type == TapEvent::Type::keyUp) {
        const bool wasHolding = holding_;
        holding_ = false;
        guard.unlock();
        // A release whose press was swallowed is swallowed too, even if wants_ would now refuse,
        // so the application never sees half a keystroke. onRelease_ is posted whatever the
        // answer.
        const bool answer = wasHolding || wants_(event.flags, event.buttons);
        if (onRelease_) post_(onRelease_);
        return answer;
    }
    if (type == TapEvent::Type::keyDown) {
        // wants_ is the caller's code and may call back into the tap, so it runs unlocked.
        guard.unlock();
        if (!wants_(event.flags, event.buttons)) return false;
        guard.lock();
        holding_ = true;
        guard.unlock();
        // Repeats are swallowed as well, but onPress_ is posted for the first press alone.
        if (!event.autorepeat && onPress_) post_(onPress_);
        return true;
    }
    return false;
}

} // namespace quillora::capture::region

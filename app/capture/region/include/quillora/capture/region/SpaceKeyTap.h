#pragma once
// Watches Space system-wide while a picker runs, tells its owner when Space goes down and up, and
// swallows the Space events its owner wants so that no space is typed into the application under
// the picker. The decision to swallow is taken on the input thread that receives the key, so a
// busy GUI thread never holds the keyboard; the owner's callbacks are posted to the GUI thread.
#include "quillora/capture/region/EventTapContext.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quillora::capture::region {

// Where key events come from: the platform's input thread (or a test double).
class KeyTapSource {
public:
    virtual ~KeyTapSource() = default;
    // Starts delivering key events to EventTapContext::tapCallback with this user info.
    virtual bool install(std::intptr_t userInfo) = 0;
    virtual void remove(std::intptr_t userInfo) = 0;
    virtual void reenable(std::intptr_t userInfo) = 0;
    // Whether the Space key is physically down now.
    virtual bool isSpaceDown() = 0;
};

class SpaceKeyTap : public std::enable_shared_from_this<SpaceKeyTap> {
public:
    static constexpr int spaceKeyCode = 49;

    using Post = std::function<void(std::function<void()>)>;
    using Schedule = std::function<void(double seconds, std::function<void()>)>;

    // `wants` runs on the input thread: it must only read thread-safe state.
    static std::shared_ptr<SpaceKeyTap> make(std::function<bool(std::uint64_t flags, unsigned buttons)> wants,
                                             std::function<void()> onPress, std::function<void()> onRelease,
                                             std::shared_ptr<KeyTapSource> source, Post post, Schedule schedule);
    ~SpaceKeyTap();

    void start();
    void stop();
    void drain();
    bool isRunning() const;
    bool isDraining() const;

    // One event; true to swallow it. Runs on the thread that delivers events.
    bool handle(TapEvent::Type type, const TapEvent& event);

private:
    SpaceKeyTap() = default;
    void stopLocked(std::unique_lock<std::mutex>& guard);

    std::function<bool(std::uint64_t, unsigned)> wants_;
    std::function<void()> onPress_;
    std::function<void()> onRelease_;
    std::shared_ptr<KeyTapSource> source_;
    Post post_;
    Schedule schedule_;

    mutable std::mutex lock_;
    bool installed_ = false;
    std::shared_ptr<EventTapContext> callbackContext_;
    bool holding_ = false;
    std::shared_ptr<SpaceKeyTap> draining_;
};

} // namespace quillora::capture::region

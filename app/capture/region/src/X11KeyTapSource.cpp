#include "quillora/capture/region/X11KeyTapSource.h"

#include "quillora/platform/input/KeyGrabThread.h"

namespace quillora::capture::region {

namespace {

// The one input thread and the one chain of the process. Kept to the end of the process: the
// thread may still be handing over an event at exit.
struct Hub {
    std::mutex lock; // guards starting the thread and the grab's state
    KeyTapChain chain;
    bool started = false;
    platform::input::KeyGrabThread thread{[this](const platform::input::SpaceEvent& e) {
        const auto type = e.press ? TapEvent::Type::keyDown : TapEvent::Type::keyUp;
        const TapEvent event{type, e.space ? SpaceKeyTap::spaceKeyCode : 0, e.repeat, e.modifiers, e.buttons};
        return chain.dispatch(type, event);
    }};

    static Hub& get() {
        static auto* hub = new Hub;
        return *hub;
    }
    // Starts the thread, once; it makes its X connection itself. Under `lock`.
    void startOnce() {
        if (started) return;
        thread.startInBackground();
        started = true;
    }
    void update() {
        thread.setListening(!chain.empty());
        thread.setGrabbing(chain.anyGrabbing());
    }
};

} // namespace

std::shared_ptr<X11KeyTapSource> X11KeyTapSource::grabbing() {
    static auto* source = new std::shared_ptr<X11KeyTapSource>(new X11KeyTapSource(KeyTapChain::Mode::grab));
    return *source;
}

std::shared_ptr<X11KeyTapSource> X11KeyTapSource::watching() {
    static auto* source = new std::shared_ptr<X11KeyTapSource>(new X11KeyTapSource(KeyTapChain::Mode::watch));
    return *source;
}

void X11KeyTapSource::prepare() {
    Hub& hub = Hub::get();
    std::lock_guard guard(hub.lock);
    hub.startOnce();
}

bool X11KeyTapSource::ready() { return Hub::get().thread.state() == platform::input::KeyGrabThread::State::running; }

bool X11KeyTapSource::install(std::intptr_t userInfo) {
    Hub& hub = Hub::get();
    std::lock_guard guard(hub.lock);
    // The first tap is installed on the GUI thread as a picker opens: the thread makes its X
    // connection itself, so the picker never waits on the display. A Space pressed before it is
    // connected goes to the focused window as if no tap were there.
    hub.startOnce();
    if (hub.thread.state() == platform::input::KeyGrabThread::State::failed) return false;
    hub.chain.add(userInfo, mode_);
    hub.update();
    return true;
}

void X11KeyTapSource::remove(std::intptr_t userInfo) {
    Hub& hub = Hub::get();
    std::lock_guard guard(hub.lock);
    hub.chain.remove(userInfo);
    if (hub.started) hub.update();
}

bool X11KeyTapSource::isSpaceDown() { return Hub::get().thread.isSpaceDown(); }

} // namespace quillora::capture::region

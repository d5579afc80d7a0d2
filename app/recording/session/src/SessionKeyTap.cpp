#include "quillora/recording/session/SessionKeyTap.h"

#include "quillora/platform/input/RootKeyGrab.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace quillora::recording::session {

namespace {

using capture::region::EventTapContext;
using capture::region::TapEvent;

unsigned keysymOf(int keyCode) {
    switch (keyCode) {
    case keyCodeF: return 0x66;      // f
    case keyCodeW: return 0x77;      // w
    case keyCodeEscape: return 0xff1b;
    }
    return 0;
}

int keyCodeOf(unsigned keysym) {
    switch (keysym) {
    case 0x66: return keyCodeF;
    case 0x77: return keyCodeW;
    case 0xff1b: return keyCodeEscape;
    }
    return -1;
}

struct Owner {
    std::vector<int> keyCodes;
};

} // namespace

std::shared_ptr<SessionKeyTap> SessionKeyTap::install(std::vector<int> keyCodes, std::function<void(int)> action) {
    auto tap = std::shared_ptr<SessionKeyTap>(new SessionKeyTap());
    auto owner = std::make_shared<Owner>(Owner{keyCodes});
    // Queued on the application object: the tap may be gone when the action runs, and `live` says so.
    QObject* receiver = QCoreApplication::instance();
    std::weak_ptr<bool> live = tap->live_;
    tap->context_ = EventTapContext::make<Owner>(
        owner, [receiver, live, action](Owner& o, EventTapContext&, TapEvent::Type type, const TapEvent& event) {
            if (type != TapEvent::Type::keyDown) return false;
            if (!receiver || std::find(o.keyCodes.begin(), o.keyCodes.end(), event.keyCode) == o.keyCodes.end()) return false;
            const int code = event.keyCode;
            QMetaObject::invokeMethod(
                receiver,
                [live, action, code] {
                    auto alive = live.lock();
                    if (alive && *alive && action) action(code);
                },
                Qt::QueuedConnection);
            return true;
        });
    if (!tap->context_) return tap;
    // The owner lives as long as the tap: the registry holds it weakly.
    auto context = tap->context_;
    std::vector<unsigned> keysyms;
    for (int code : keyCodes)
        if (unsigned sym = keysymOf(code)) keysyms.push_back(sym);
    const std::intptr_t userInfo = context->userInfo();
    tap->grab_ = std::make_unique<platform::input::RootKeyGrab>(
        keysyms, true, [userInfo, owner](const platform::input::RootKeyGrab::KeyPress& press) {
            TapEvent event;
            event.type = TapEvent::Type::keyDown;
            event.keyCode = keyCodeOf(press.keysym);
            event.autorepeat = press.repeat;
            // The grab already keeps the key from the focused window; the answer only ends the chain.
            EventTapContext::tapCallback(event.type, &event, userInfo);
        });
    if (!tap->grab_->start()) tap->grab_.reset();
    return tap;
}

SessionKeyTap::~SessionKeyTap() {
    *live_ = false;
    if (context_) context_->unregister();
    if (grab_) grab_->stop();
}

} // namespace quillora::recording::session

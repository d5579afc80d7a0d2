#include "quillora/recording/session/SessionKeyTap.h"

#include "quillora/platform/input/RootKeyGrab.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace quillora::recording::session {

namespace {

using capture::region::EventTapContext;
using capture::region::TapEvent;

// The X key codes of those positions. X servers on Linux number the keys as the kernel's input
// layer does, plus 8 (KEY_ESC 1, KEY_W 17, KEY_F 33), so the chooser's keys stay where they are
// printed on a US keyboard whatever layout is active: the key right of Q chooses a window on an
// AZERTY or a Cyrillic keyboard too, where a symbol would move with the layout or not exist at all.
unsigned xKeyCodeOf(int keyCode) {
    switch (keyCode) {
    case keyCodeF: return 33 + 8;
    case keyCodeW: return 17 + 8;
    case keyCodeEscape: return 1 + 8;
    }
    return 0;
}

int keyCodeOf(unsigned xKeyCode) {
    for (int code : {keyCodeF, keyCodeW, keyCodeEscape})
        if (xKeyCodeOf(code) == xKeyCode) return code;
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
    platform::input::RootKeyGrab::KeyCodes keys;
    for (int code : keyCodes)
        if (unsigned x = xKeyCodeOf(code)) keys.codes.push_back(x);
    const std::intptr_t userInfo = context->userInfo();
    tap->grab_ = std::make_unique<platform::input::RootKeyGrab>(
        std::move(keys), true, [userInfo, owner](const platform::input::RootKeyGrab::KeyPress& press) {
            TapEvent event;
            event.type = TapEvent::Type::keyDown;
            event.keyCode = keyCodeOf(press.keysym); // the key code in this mode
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

#include "quillora/platform/input/FinishKeyGrab.h"

#include "quillora/platform/input/RootKeyGrab.h"

namespace quillora::platform::input {

namespace {
constexpr unsigned returnSym = 0xff0d, escapeSym = 0xff1b;
}

struct FinishKeyGrab::Impl {
    RootKeyGrab grab;
};

FinishKeyGrab::FinishKeyGrab(std::function<void(Key)> pressed, std::string display)
    : pressed_(std::move(pressed)), display_(std::move(display)) {}

FinishKeyGrab::~FinishKeyGrab() { stop(); }

bool FinishKeyGrab::start() {
    if (impl_) return true;
    auto impl = std::unique_ptr<Impl>(new Impl{RootKeyGrab(
        {returnSym, escapeSym}, false,
        [this](const RootKeyGrab::KeyPress& press) {
            if (pressed_) pressed_(press.keysym == returnSym ? Key::returnKey : Key::escapeKey);
        },
        display_)});
    if (!impl->grab.start()) return false;
    grabs_ = impl->grab.grabCount();
    impl_ = std::move(impl);
    return true;
}

void FinishKeyGrab::stop() {
    if (!impl_) return;
    impl_->grab.stop();
    impl_.reset();
    grabs_ = 0;
}

} // namespace quillora::platform::input

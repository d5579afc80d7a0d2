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
    : pressed_(std::move(pressed)), display_(std::move(display)),
      impl_(new Impl{RootKeyGrab(
          {returnSym, escapeSym}, false,
          [this](const RootKeyGrab::KeyPress& press) {
              if (pressed_) pressed_(press.keysym == returnSym ? Key::returnKey : Key::escapeKey);
          },
          display_)}) {}

FinishKeyGrab::~FinishKeyGrab() { stop(); }

bool FinishKeyGrab::connect() { return impl_->grab.connect(); }

bool FinishKeyGrab::start() {
    if (!impl_->grab.start()) return false;
    grabs_ = impl_->grab.grabCount();
    return true;
}

void FinishKeyGrab::stop() {
    impl_->grab.stop();
    grabs_ = 0;
}

} // namespace quillora::platform::input

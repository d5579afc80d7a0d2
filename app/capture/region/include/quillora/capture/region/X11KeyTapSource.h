#pragma once
// The Space taps' event source on X11: one input thread for the process grabs Space while any tap
// is installed, and hands every Space event to the installed taps, newest first.
#include "quillora/capture/region/SpaceKeyTap.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quillora::platform::input {
class KeyGrabThread;
}

namespace quillora::capture::region {

class X11KeyTapSource : public KeyTapSource {
public:
    static std::shared_ptr<X11KeyTapSource> shared();
    ~X11KeyTapSource() override;

    bool install(std::intptr_t userInfo) override;
    void remove(std::intptr_t userInfo) override;
    void reenable(std::intptr_t) override {}
    bool isSpaceDown() override;

private:
    X11KeyTapSource();
    std::mutex lock_;
    std::vector<std::intptr_t> installed_;
    std::unique_ptr<platform::input::KeyGrabThread> thread_;
    bool started_ = false;
};

} // namespace quillora::capture::region

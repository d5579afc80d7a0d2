#pragma once
// The Space taps' event source on X11. One input thread for the process (the taps never wait on
// the GUI thread) hands every Space press and release, and the other keys' raw events, to one chain
// of installed taps, newest first (KeyTapChain). Two kinds of taps share it:
// - grabbing taps (the pickers' own): Space is grabbed while one is installed, so a press they
//   swallow never reaches the focused window;
// - watching taps (the region flow's, while the picker helper runs): they see Space through
//   XInput2 raw events although the helper holds the keyboard, and grab nothing; the helper's
//   keyboard grab is what keeps that Space from the application underneath.
#include "quillora/capture/region/KeyTapChain.h"
#include "quillora/capture/region/SpaceKeyTap.h"

#include <memory>

namespace quillora::capture::region {

class X11KeyTapSource : public KeyTapSource {
public:
    static std::shared_ptr<X11KeyTapSource> grabbing();
    static std::shared_ptr<X11KeyTapSource> watching();
    // Starts the input thread ahead of the first tap; it connects to the display on its own, so
    // the caller never waits. Installing a tap starts it as well when nothing did.
    static void prepare();
    // Whether the input thread is connected and hands events over.
    static bool ready();

    bool install(std::intptr_t userInfo) override;
    void remove(std::intptr_t userInfo) override;
    void reenable(std::intptr_t) override {}
    bool isSpaceDown() override;

private:
    explicit X11KeyTapSource(KeyTapChain::Mode mode) : mode_(mode) {}
    const KeyTapChain::Mode mode_;
};

} // namespace quillora::capture::region

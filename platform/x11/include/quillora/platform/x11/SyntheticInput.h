#pragma once
// Posting key and pointer events through XTEST. Events posted this way come from the XTEST slave
// device, which is how a watcher tells them from the user's own input.
#include <cstdint>
#include <string>
#include <vector>

namespace quillora::platform::x11 {

class X11Connection;

class SyntheticInput {
public:
    explicit SyntheticInput(const X11Connection& connection);
    // Presses the named keys in order, then releases them in reverse ("Shift_L", "Super_L", "1").
    void pressChord(const std::vector<std::string>& keysymNames);
    void movePointer(int x, int y);
    void click(int button);
    void sync();

private:
    const X11Connection& connection_;
};

} // namespace quillora::platform::x11

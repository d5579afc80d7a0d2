#pragma once
// Watches one window's place and visibility 30 times a second, so the target indicator can follow
// the recorded window. Lives on the GUI thread (its timer needs the thread's event loop).
#include <QObject>
#include <QRect>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace quillora::platform::x11 {
class X11Connection;
}

namespace quillora::recording {

class WindowFrameTracker {
public:
    std::function<void(const QRect&)> onFrameChange;   // new frame, global display coordinates
    std::function<void(bool)> onVisibilityChange;       // found again (true) or gone from view (false)

    explicit WindowFrameTracker(unsigned windowID);
    ~WindowFrameTracker();

    void start(); // polls at once and then every 1/30 s; nothing when already running
    void stop();
    void poll();
    bool running() const { return timer_ != nullptr; }

    // The lookup, replaceable in tests.
    std::function<std::optional<QRect>(unsigned)> lookUp;

private:
    const unsigned windowID_;
    std::unique_ptr<QTimer> timer_;
    std::optional<QRect> lastFrame_;
    bool lastVisible_ = true;
    std::unique_ptr<platform::x11::X11Connection> connection_;
};

} // namespace quillora::recording

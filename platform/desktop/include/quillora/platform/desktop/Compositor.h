#pragma once
// Whether a compositing manager runs, and the render mode that follows from it. With one, panels
// and toast cards are translucent and a timed-out capture card glides into the tray icon; without
// one, windows are opaque or shaped (never with black margins) and the card fades where it is.
#include <memory>
#include <string>

struct xcb_connection_t;

namespace quillora::platform::desktop {

struct RenderMode {
    bool translucentWindows = false; // per-pixel alpha reaches the screen
    bool glide = false;              // capture cards glide home instead of fading
    bool operator==(const RenderMode&) const = default;
};

RenderMode renderModeFor(bool compositing);

// Asks the X server who owns the _NET_WM_CM_S<screen> selection: a compositing manager holds it
// for as long as it runs, so every answer is current. Uses a connection of its own.
class CompositorDetector {
public:
    // `display` empty: $DISPLAY. Without a reachable server every answer is "no compositor".
    explicit CompositorDetector(const std::string& display = {});
    // On a connection already open (Qt's own, on the GUI thread: opening one there would wait on
    // the display), left open when the detector goes; `screen` as the connection's default one.
    CompositorDetector(xcb_connection_t* borrowed, int screen);
    ~CompositorDetector();
    CompositorDetector(const CompositorDetector&) = delete;
    CompositorDetector& operator=(const CompositorDetector&) = delete;

    bool isCompositing() const;
    RenderMode renderMode() const { return renderModeFor(isCompositing()); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::platform::desktop

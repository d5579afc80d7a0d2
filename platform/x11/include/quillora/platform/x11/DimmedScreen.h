#pragma once
// A darkened copy of part of the screen made and kept by the X server, for a window to show as its
// background: the server paints a window's background itself the moment the window maps, before
// its owner has drawn anything, so an overlay over a frozen, dimmed screen is on screen as soon as
// a bare window would be. The copy and the darkening are one RENDER request: no pixels cross the
// socket and nothing waits for a reply.
#include "quillora/platform/x11/Displays.h"

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace quillora::platform::x11 {

class DimmedScreen {
public:
    // The root window's `area` (device pixels, every window on it included) as it is now, each
    // colour channel times (255 - alpha) / 255: black at `alpha` (0 to 255) painted over it. Made
    // on `connection`, the connection of the window that will show it (requests of one connection
    // are carried out in order, so a map sent after becomeBackgroundOf finds the background set).
    // None when the server lacks RENDER or the screen is not 24/32-bit TrueColor.
    static std::optional<DimmedScreen> make(xcb_connection_t* connection, Rect area, int alpha);

    DimmedScreen(DimmedScreen&& other) noexcept;
    DimmedScreen& operator=(DimmedScreen&& other) noexcept;
    DimmedScreen(const DimmedScreen&) = delete;
    DimmedScreen& operator=(const DimmedScreen&) = delete;
    // Frees the copy unless a window took it.
    ~DimmedScreen();

    // Makes the copy `window`'s background (the window must have the root's depth and the copy's
    // size) and hands it over: the server keeps it as long as the window shows it, and
    // clearBackground gives the memory back.
    void becomeBackgroundOf(std::uint32_t window);
    std::uint32_t pixmap() const { return pixmap_; }

private:
    DimmedScreen(xcb_connection_t* connection, std::uint32_t pixmap) : connection_(connection), pixmap_(pixmap) {}
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t pixmap_ = 0;
};

// Takes the background off `window` (the server paints nothing there any more), which lets the
// server free a DimmedScreen the window held.
void clearBackground(xcb_connection_t* connection, std::uint32_t window);

} // namespace quillora::platform::x11

#pragma once
// A darkened copy of part of the screen made and kept by the X server, for a window to show as its
// background: the server paints a window's background itself the moment the window maps, before
// its owner has drawn anything, so an overlay over a frozen, dimmed screen is on screen as soon as
// a bare window would be. The copy and the darkening are one RENDER request: no pixels cross the
// socket and nothing waits for a reply.
#include "quillora/platform/x11/Displays.h"

#include <chrono>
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
    // The server also keeps the area as it was, undarkened, for the owner to read once its window
    // is up (the window would be in a later read of the screen itself).
    // The server's memory for the two copies is kept for the next copy of the same size: its
    // first filling costs a page fault every 4 KiB, many times the copying itself.
    // None when the server lacks RENDER or the screen is not 24/32-bit TrueColor.
    static std::optional<DimmedScreen> make(xcb_connection_t* connection, Rect area, int alpha);
    // Makes and fills the server's memory for copies of `size` ahead of the first one (kept
    // like a used one); nothing when memory of that size is kept already.
    static void prepare(xcb_connection_t* connection, Rect size);
    // Frees the kept memory that no copy has used for `idleFor`; true when some was freed.
    static bool releaseIdle(xcb_connection_t* connection, std::chrono::steady_clock::duration idleFor);

    DimmedScreen(DimmedScreen&& other) noexcept;
    DimmedScreen& operator=(DimmedScreen&& other) noexcept;
    DimmedScreen(const DimmedScreen&) = delete;
    DimmedScreen& operator=(const DimmedScreen&) = delete;
    // Gives the copies' memory back to be kept for the next.
    ~DimmedScreen();

    // Makes the darkened copy `window`'s background (the window must have the root's depth and
    // the copy's size): the server paints it whenever the window maps or is exposed, until
    // clearBackground.
    void becomeBackgroundOf(std::uint32_t window) const;
    std::uint32_t pixmap() const { return pixmap_; }
    // The undarkened copy: a pixmap of the area's size that any connection can read once
    // waitUntilMade has returned.
    std::uint32_t undimmed() const { return undimmed_; }
    // Returns once the server has carried out every request sent on the connection so far.
    void waitUntilMade() const;

private:
    DimmedScreen(xcb_connection_t* connection, std::uint32_t pixmap, std::uint32_t undimmed)
        : connection_(connection), pixmap_(pixmap), undimmed_(undimmed) {}
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t pixmap_ = 0;
    std::uint32_t undimmed_ = 0;
};

// Takes the background off `window` (the server paints nothing there any more), which lets the
// server free a DimmedScreen the window held.
void clearBackground(xcb_connection_t* connection, std::uint32_t window);

} // namespace quillora::platform::x11

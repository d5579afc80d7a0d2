#include "quillora/platform/x11/DimmedScreen.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <chrono>
#include <vector>
#include <xcb/render.h>
#include <xcb/xcb.h>

namespace quillora::platform::x11 {

namespace {

// The RENDER picture format of the root window's visual, asked once per connection (one round
// trip the first time); 0 when there is none.
xcb_render_pictformat_t rootFormat(xcb_connection_t* c, const xcb_screen_t* screen) {
    static std::mutex lock;
    static std::vector<std::pair<xcb_connection_t*, xcb_render_pictformat_t>> known;
    std::lock_guard guard(lock);
    for (const auto& [connection, format] : known)
        if (connection == c) return format;
    xcb_render_pictformat_t found = 0;
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
    if (render && render->present) {
        if (auto* reply = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr)) {
            for (auto s = xcb_render_query_pict_formats_screens_iterator(reply); s.rem && !found; xcb_render_pictscreen_next(&s))
                for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem && !found; xcb_render_pictdepth_next(&d))
                    for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
                        if (v.data->visual == screen->root_visual) {
                            found = v.data->format;
                            break;
                        }
            std::free(reply);
        }
    }
    known.emplace_back(c, found);
    return found;
}

// The server's pixmaps of finished copies, a pair (undarkened, darkened) per size, kept for the
// next copy of that size.
struct KeptPair {
    xcb_connection_t* connection;
    std::uint16_t width, height;
    xcb_pixmap_t undimmed, dimmed;
    bool inUse;
    std::chrono::steady_clock::time_point lastUsed;
};

std::mutex keptLock;
std::vector<KeptPair>& kept() {
    static std::vector<KeptPair> pairs;
    return pairs;
}

// A pair of `width` x `height` not in use, made when none is kept; marked in use.
KeptPair takePair(xcb_connection_t* c, const xcb_screen_t* screen, std::uint16_t width, std::uint16_t height) {
    {
        std::lock_guard guard(keptLock);
        for (auto& pair : kept())
            if (pair.connection == c && pair.width == width && pair.height == height && !pair.inUse) {
                pair.inUse = true;
                return pair;
            }
    }
    KeptPair pair{c, width, height, xcb_generate_id(c), xcb_generate_id(c), true, std::chrono::steady_clock::now()};
    xcb_create_pixmap(c, screen->root_depth, pair.undimmed, screen->root, width, height);
    xcb_create_pixmap(c, screen->root_depth, pair.dimmed, screen->root, width, height);
    std::lock_guard guard(keptLock);
    kept().push_back(pair);
    return pair;
}

void givePair(xcb_connection_t* c, xcb_pixmap_t undimmed) {
    std::lock_guard guard(keptLock);
    for (auto& pair : kept())
        if (pair.connection == c && pair.undimmed == undimmed) {
            pair.inUse = false;
            pair.lastUsed = std::chrono::steady_clock::now();
        }
}

// Fills the pair: the screen's area into the undarkened pixmap, that into the darkened one, and
// black at `alpha` over the latter. Plain copies and a solid fill over a picture are the server's
// fast paths (a masked copy is several times slower).
void fill(xcb_connection_t* c, const xcb_screen_t* screen, xcb_render_pictformat_t format, const KeptPair& pair, Rect area, int alpha) {
    const std::uint32_t inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, XCB_GC_SUBWINDOW_MODE, &inferiors);
    xcb_copy_area(c, screen->root, pair.undimmed, gc, std::int16_t(area.x), std::int16_t(area.y), 0, 0, pair.width, pair.height);
    xcb_copy_area(c, pair.undimmed, pair.dimmed, gc, 0, 0, 0, 0, pair.width, pair.height);
    xcb_free_gc(c, gc);
    if (alpha > 0) {
        const xcb_render_picture_t to = xcb_generate_id(c);
        xcb_render_create_picture(c, to, pair.dimmed, format, 0, nullptr);
        const xcb_render_picture_t black = xcb_generate_id(c);
        xcb_render_create_solid_fill(c, black, xcb_render_color_t{0, 0, 0, std::uint16_t(std::clamp(alpha, 0, 255) * 257)});
        xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, black, XCB_NONE, to, 0, 0, 0, 0, 0, 0, pair.width, pair.height);
        xcb_render_free_picture(c, black);
        xcb_render_free_picture(c, to);
    }
}

const xcb_screen_t* usableScreen(xcb_connection_t* c) {
    if (!c || xcb_connection_has_error(c)) return nullptr;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen || (screen->root_depth != 24 && screen->root_depth != 32)) return nullptr;
    return screen;
}

} // namespace

std::optional<DimmedScreen> DimmedScreen::make(xcb_connection_t* c, Rect area, int alpha) {
    const xcb_screen_t* screen = usableScreen(c);
    if (!screen || area.width <= 0 || area.height <= 0) return std::nullopt;
    const xcb_render_pictformat_t format = rootFormat(c, screen);
    if (!format) return std::nullopt;
    const KeptPair pair = takePair(c, screen, std::uint16_t(area.width), std::uint16_t(area.height));
    fill(c, screen, format, pair, area, alpha);
    xcb_flush(c); // the server copies while the caller goes on
    return DimmedScreen(c, pair.dimmed, pair.undimmed);
}

void DimmedScreen::prepare(xcb_connection_t* c, Rect size) {
    const xcb_screen_t* screen = usableScreen(c);
    if (!screen || size.width <= 0 || size.height <= 0) return;
    const xcb_render_pictformat_t format = rootFormat(c, screen);
    if (!format) return;
    {
        // Memory of that size already kept (or in use by a pick) needs no second pair.
        std::lock_guard guard(keptLock);
        for (const auto& pair : kept())
            if (pair.connection == c && pair.width == size.width && pair.height == size.height) return;
    }
    const KeptPair pair = takePair(c, screen, std::uint16_t(size.width), std::uint16_t(size.height));
    fill(c, screen, format, pair, Rect{0, 0, size.width, size.height}, 0);
    xcb_flush(c);
    givePair(c, pair.undimmed);
}

bool DimmedScreen::releaseIdle(xcb_connection_t* c, std::chrono::steady_clock::duration idleFor) {
    if (!c) return false;
    std::lock_guard guard(keptLock);
    const auto now = std::chrono::steady_clock::now();
    bool released = false;
    std::erase_if(kept(), [&](const KeptPair& pair) {
        if (pair.connection != c || pair.inUse || now - pair.lastUsed < idleFor) return false;
        // A window that still shows the darkened one as its background keeps it until cleared.
        xcb_free_pixmap(c, pair.undimmed);
        xcb_free_pixmap(c, pair.dimmed);
        released = true;
        return true;
    });
    if (released) xcb_flush(c);
    return released;
}

DimmedScreen::DimmedScreen(DimmedScreen&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), pixmap_(std::exchange(other.pixmap_, 0)),
      undimmed_(std::exchange(other.undimmed_, 0)) {}

DimmedScreen& DimmedScreen::operator=(DimmedScreen&& other) noexcept {
    if (this != &other) {
        this->~DimmedScreen();
        connection_ = std::exchange(other.connection_, nullptr);
        pixmap_ = std::exchange(other.pixmap_, 0);
        undimmed_ = std::exchange(other.undimmed_, 0);
    }
    return *this;
}

DimmedScreen::~DimmedScreen() {
    if (connection_ && undimmed_) givePair(connection_, undimmed_);
}

void DimmedScreen::becomeBackgroundOf(std::uint32_t window) const {
    if (!connection_ || !pixmap_) return;
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, &pixmap_);
    xcb_flush(connection_);
}

void DimmedScreen::waitUntilMade() const {
    if (connection_) std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void clearBackground(xcb_connection_t* connection, std::uint32_t window) {
    if (!connection || xcb_connection_has_error(connection)) return;
    const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXMAP, &none);
    xcb_flush(connection);
}

} // namespace quillora::platform::x11

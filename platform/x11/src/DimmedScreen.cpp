#include "quillora/platform/x11/DimmedScreen.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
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

} // namespace

std::optional<DimmedScreen> DimmedScreen::make(xcb_connection_t* c, Rect area, int alpha, bool keepUndimmed) {
    if (!c || xcb_connection_has_error(c) || area.width <= 0 || area.height <= 0) return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen || (screen->root_depth != 24 && screen->root_depth != 32)) return std::nullopt;
    const xcb_render_pictformat_t format = rootFormat(c, screen);
    if (!format) return std::nullopt;
    const auto keep = std::uint16_t((255 - std::clamp(alpha, 0, 255)) * 257);
    const auto width = std::uint16_t(area.width), height = std::uint16_t(area.height);

    // The root with the windows on it, as the screen shows it.
    xcb_render_picture_t from = xcb_generate_id(c);
    const std::uint32_t inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(c, from, screen->root, format, XCB_RENDER_CP_SUBWINDOW_MODE, &inferiors);
    std::int16_t fromX = std::int16_t(area.x), fromY = std::int16_t(area.y);
    xcb_pixmap_t undimmed = 0;
    if (keepUndimmed) {
        // The screen copied once; the darkened copy is made from it, so both show the same instant.
        undimmed = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, undimmed, screen->root, width, height);
        const xcb_render_picture_t copy = xcb_generate_id(c);
        xcb_render_create_picture(c, copy, undimmed, format, 0, nullptr);
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, from, XCB_NONE, copy, fromX, fromY, 0, 0, 0, 0, width, height);
        xcb_render_free_picture(c, from);
        from = copy;
        fromX = fromY = 0;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, width, height);
    const xcb_render_picture_t to = xcb_generate_id(c);
    xcb_render_create_picture(c, to, pixmap, format, 0, nullptr);
    // Source through a mask of one alpha: each channel times keep / 65535, the darkening of black
    // at `alpha` painted over the screen, in the one pass that copies it.
    const xcb_render_picture_t mask = xcb_generate_id(c);
    xcb_render_create_solid_fill(c, mask, xcb_render_color_t{0, 0, 0, keep});
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, from, mask, to, fromX, fromY, 0, 0, 0, 0, width, height);
    xcb_render_free_picture(c, mask);
    xcb_render_free_picture(c, to);
    xcb_render_free_picture(c, from);
    xcb_flush(c); // the server copies while the caller goes on
    return DimmedScreen(c, pixmap, undimmed);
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
    if (!connection_) return;
    if (pixmap_) xcb_free_pixmap(connection_, pixmap_);
    releaseUndimmed();
    xcb_flush(connection_);
}

void DimmedScreen::becomeBackgroundOf(std::uint32_t window) {
    if (!connection_ || !pixmap_) return;
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, &pixmap_);
    // The window holds the pixmap now; the id is not needed any more.
    xcb_free_pixmap(connection_, pixmap_);
    xcb_flush(connection_);
    pixmap_ = 0;
}

void DimmedScreen::waitUntilMade() const {
    if (connection_) std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void DimmedScreen::releaseUndimmed() {
    if (!connection_ || !undimmed_) return;
    xcb_free_pixmap(connection_, undimmed_);
    xcb_flush(connection_);
    undimmed_ = 0;
}

void clearBackground(xcb_connection_t* connection, std::uint32_t window) {
    if (!connection || xcb_connection_has_error(connection)) return;
    const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXMAP, &none);
    xcb_flush(connection);
}

} // namespace quillora::platform::x11

#include "quillora/platform/x11/Displays.h"

#include "quillora/platform/x11/X11Connection.h"

#include <algorithm>
#include <cstdlib>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace quillora::platform::x11 {

std::vector<Display> activeDisplays(const X11Connection& connection) {
    std::vector<Display> displays;
    xcb_connection_t* c = connection.get();
    auto cookie = xcb_randr_get_monitors(c, connection.rootWindow(), 1);
    if (auto* reply = xcb_randr_get_monitors_reply(c, cookie, nullptr)) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* m = it.data;
            if (m->width == 0 || m->height == 0) continue;
            Display d;
            d.id = m->name;
            d.frame = {m->x, m->y, m->width, m->height};
            d.primary = m->primary;
            auto nameCookie = xcb_get_atom_name(c, m->name);
            if (auto* name = xcb_get_atom_name_reply(c, nameCookie, nullptr)) {
                d.name.assign(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
                std::free(name);
            }
            displays.push_back(std::move(d));
        }
        std::free(reply);
    }
    if (displays.empty()) {
        const xcb_screen_t* s = connection.screen();
        displays.push_back({0, "screen", {0, 0, s->width_in_pixels, s->height_in_pixels}, true});
    }
    std::stable_partition(displays.begin(), displays.end(), [](const Display& d) { return d.primary; });
    return displays;
}

std::optional<Point> pointerLocation(const X11Connection& connection) {
    auto cookie = xcb_query_pointer(connection.get(), connection.rootWindow());
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection.get(), cookie, nullptr);
    if (!reply) return std::nullopt;
    Point p{reply->root_x, reply->root_y};
    bool sameScreen = reply->same_screen;
    std::free(reply);
    if (!sameScreen) return std::nullopt;
    return p;
}

std::optional<Display> displayContaining(const std::vector<Display>& displays, Point p) {
    for (const auto& d : displays)
        if (d.frame.contains(p.x, p.y)) return d;
    return std::nullopt;
}

} // namespace quillora::platform::x11

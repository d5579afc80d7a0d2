#include "quillora/platform/x11/WindowList.h"

#include "quillora/platform/x11/X11Connection.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace quillora::platform::x11 {
namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    auto cookie = xcb_get_property(c, 0, w, property, type, 0, 1 << 16);
    if (auto* reply = xcb_get_property_reply(c, cookie, nullptr)) {
        if (reply->format == 32) {
            auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(v, v + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    return out;
}

std::string text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    std::string out;
    auto cookie = xcb_get_property(c, 0, w, property, type, 0, 1024);
    if (auto* reply = xcb_get_property_reply(c, cookie, nullptr)) {
        if (reply->format == 8)
            out.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        std::free(reply);
    }
    return out;
}

using KnownTypes = std::vector<std::pair<xcb_atom_t, WindowType>>;
KnownTypes knownWindowTypes(xcb_connection_t* c);
WindowType windowType(xcb_connection_t* c, xcb_window_t w, const KnownTypes& known);

std::optional<WindowInfo> describe(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, const KnownTypes& known) {
    auto attrCookie = xcb_get_window_attributes(c, w);
    auto geoCookie = xcb_get_geometry(c, w);
    auto trCookie = xcb_translate_coordinates(c, w, root, 0, 0);
    xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(c, attrCookie, nullptr);
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, geoCookie, nullptr);
    xcb_translate_coordinates_reply_t* tr = xcb_translate_coordinates_reply(c, trCookie, nullptr);
    std::optional<WindowInfo> result;
    if (attrs && geo && tr && attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        WindowInfo info;
        info.id = w;
        info.frameId = w;
        info.mapped = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        info.content = {tr->dst_x, tr->dst_y, geo->width, geo->height};
        info.frame = info.content;
        auto extents = cardinals(c, w, atom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
        if (extents.size() == 4) {
            // left, right, top, bottom
            info.frame = {info.content.x - static_cast<int>(extents[0]), info.content.y - static_cast<int>(extents[2]),
                          info.content.width + static_cast<int>(extents[0] + extents[1]),
                          info.content.height + static_cast<int>(extents[2] + extents[3])};
        }
        info.title = text(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"));
        if (info.title.empty()) info.title = text(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        std::string cls = text(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (auto nul = cls.find('\0'); nul != std::string::npos && nul + 1 < cls.size())
            info.className = cls.substr(nul + 1, cls.find('\0', nul + 1) - nul - 1);
        auto pid = cardinals(c, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
        if (!pid.empty()) info.pid = static_cast<int>(pid[0]);
        info.type = windowType(c, w, known);
        result = info;
    }
    std::free(attrs);
    std::free(geo);
    std::free(tr);
    return result;
}

// The kinds' atoms, learnt once per listing.
KnownTypes knownWindowTypes(xcb_connection_t* c) {
    static const std::pair<const char*, WindowType> kinds[] = {
        {"_NET_WM_WINDOW_TYPE_NORMAL", WindowType::normal},
        {"_NET_WM_WINDOW_TYPE_DIALOG", WindowType::dialog},
        {"_NET_WM_WINDOW_TYPE_DESKTOP", WindowType::desktop},
        {"_NET_WM_WINDOW_TYPE_DOCK", WindowType::dock},
        {"_NET_WM_WINDOW_TYPE_TOOLBAR", WindowType::toolbar},
        {"_NET_WM_WINDOW_TYPE_MENU", WindowType::menu},
        {"_NET_WM_WINDOW_TYPE_UTILITY", WindowType::utility},
        {"_NET_WM_WINDOW_TYPE_SPLASH", WindowType::splash},
        {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", WindowType::dropdownMenu},
        {"_NET_WM_WINDOW_TYPE_POPUP_MENU", WindowType::popupMenu},
        {"_NET_WM_WINDOW_TYPE_TOOLTIP", WindowType::tooltip},
        {"_NET_WM_WINDOW_TYPE_NOTIFICATION", WindowType::notification},
        {"_NET_WM_WINDOW_TYPE_COMBO", WindowType::combo},
        {"_NET_WM_WINDOW_TYPE_DND", WindowType::dnd},
    };
    // The property itself first; every request is sent before any answer is read (one round trip).
    std::vector<std::pair<const char*, WindowType>> names{{"_NET_WM_WINDOW_TYPE", WindowType::normal}};
    names.insert(names.end(), std::begin(kinds), std::end(kinds));
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& [name, type] : names)
        cookies.push_back(xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name));
    KnownTypes known;
    for (std::size_t i = 0; i < names.size(); ++i) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
        known.emplace_back(reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE), names[i].second);
        std::free(reply);
    }
    return known;
}

// The first kind in the window's _NET_WM_WINDOW_TYPE list that is known here.
WindowType windowType(xcb_connection_t* c, xcb_window_t w, const KnownTypes& known) {
    if (known.empty() || known.front().first == XCB_ATOM_NONE) return WindowType::normal;
    const std::vector<std::uint32_t> listed = cardinals(c, w, known.front().first, XCB_ATOM_ATOM);
    for (std::uint32_t a : listed)
        for (auto it = known.begin() + 1; it != known.end(); ++it)
            if (it->first != XCB_ATOM_NONE && a == it->first) return it->second;
    return WindowType::normal;
}

} // namespace

std::vector<WindowInfo> listWindows(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    const xcb_window_t root = connection.rootWindow();
    std::vector<std::uint32_t> ids = cardinals(c, root, atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    if (ids.empty()) {
        // No window manager: the root's children, bottom to top.
        auto cookie = xcb_query_tree(c, root);
        if (auto* tree = xcb_query_tree_reply(c, cookie, nullptr)) {
            xcb_window_t* kids = xcb_query_tree_children(tree);
            ids.assign(kids, kids + xcb_query_tree_children_length(tree));
            std::free(tree);
        }
    }
    std::vector<WindowInfo> windows;
    const KnownTypes known = knownWindowTypes(c);
    // Stacking order lists bottom first; callers want front to back.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        if (auto info = describe(c, root, *it, known); info && info->mapped) windows.push_back(std::move(*info));
    return windows;
}

std::optional<WindowInfo> describeWindow(const X11Connection& connection, unsigned id) {
    xcb_connection_t* c = connection.get();
    return describe(c, connection.rootWindow(), id, knownWindowTypes(c));
}

std::optional<WindowInfo> findWindow(const X11Connection& connection, unsigned id) {
    for (auto& w : listWindows(connection))
        if (w.id == id) return w;
    return std::nullopt;
}

unsigned activeWindow(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    const auto ids = cardinals(c, connection.rootWindow(), atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    return ids.empty() ? 0 : ids[0];
}

int windowProcess(const X11Connection& connection, unsigned id) {
    if (id == 0) return 0;
    xcb_connection_t* c = connection.get();
    const auto pid = cardinals(c, id, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    return pid.empty() ? 0 : static_cast<int>(pid[0]);
}

} // namespace quillora::platform::x11

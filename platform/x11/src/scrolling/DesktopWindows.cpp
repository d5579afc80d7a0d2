#include "quillora/platform/x11/scrolling/DesktopWindows.h"

#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/res.h>
#include <xcb/xcb.h>

namespace quillora::platform::x11 {
namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

std::vector<std::uint32_t> cardinalsOf(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    auto cookie = xcb_get_property(c, 0, w, property, type, 0, 4096);
    if (auto* reply = xcb_get_property_reply(c, cookie, nullptr)) {
        if (reply->format == 32) {
            auto* data = static_cast<std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    return out;
}

} // namespace

DesktopWindows::DesktopWindows(const X11Connection& connection) : connection_(connection) {}

std::optional<Rect> DesktopWindows::windowBounds(unsigned window) const {
    if (auto w = findWindow(connection_, window)) return w->frame;
    return std::nullopt;
}

std::optional<unsigned> DesktopWindows::activeWindow() const {
    xcb_connection_t* c = connection_.get();
    auto ids = cardinalsOf(c, connection_.rootWindow(), internAtom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (ids.empty() || ids[0] == 0) return std::nullopt;
    return ids[0];
}

std::optional<int> DesktopWindows::frontmostPid() const {
    const auto active = activeWindow();
    if (!active) return std::nullopt;
    return pidOf(*active);
}

int DesktopWindows::pidOf(unsigned window) const {
    xcb_connection_t* c = connection_.get();
    auto pid = cardinalsOf(c, window, internAtom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (!pid.empty() && pid[0] > 0) return static_cast<int>(pid[0]);
    // Programs that set no _NET_WM_PID (Tk) are still known to the server by their connection.
    if (!connection_.hasExtension("X-Resource")) return 0;
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto cookie = xcb_res_query_client_ids(c, 1, &spec);
    int found = 0;
    if (auto* reply = xcb_res_query_client_ids_reply(c, cookie, nullptr)) {
        auto it = xcb_res_query_client_ids_ids_iterator(reply);
        for (; it.rem; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && xcb_res_client_id_value_value_length(it.data) >= 1) {
                found = static_cast<int>(*xcb_res_client_id_value_value(it.data));
                break;
            }
        }
        std::free(reply);
    }
    return found;
}

std::string DesktopWindows::className(unsigned window) const {
    if (auto w = findWindow(connection_, window)) return w->className;
    return {};
}

void DesktopWindows::activate(unsigned window) const {
    xcb_connection_t* c = connection_.get();
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = internAtom(c, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // from a pager: the window manager obeys without focus-stealing checks
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, connection_.rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

void DesktopWindows::raise(unsigned window) const {
    xcb_connection_t* c = connection_.get();
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
}

bool DesktopWindows::passesOver(unsigned window, unsigned frame) const {
    xcb_connection_t* c = connection_.get();
    // Panels, docks, notifications, tooltips and menus sit above every page and come and go;
    // they never hide the page for long enough to matter.
    static const char* const aboveTypes[] = {"_NET_WM_WINDOW_TYPE_DOCK",          "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                                             "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                             "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_DND"};
    const auto types = cardinalsOf(c, window, internAtom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    for (const char* name : aboveTypes)
        if (std::find(types.begin(), types.end(), internAtom(c, name)) != types.end()) return true;
    // A window drawn fully transparent shows the page through it.
    for (unsigned w : {window, frame}) {
        const auto opacity = cardinalsOf(c, w, internAtom(c, "_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL);
        if (!opacity.empty()) return opacity[0] == 0;
    }
    return false;
}

bool DesktopWindows::onNormalLayer(unsigned window) const {
    xcb_connection_t* c = connection_.get();
    static const char* const otherTypes[] = {"_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
                                             "_NET_WM_WINDOW_TYPE_NOTIFICATION",  "_NET_WM_WINDOW_TYPE_TOOLTIP",
                                             "_NET_WM_WINDOW_TYPE_POPUP_MENU",    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                                             "_NET_WM_WINDOW_TYPE_MENU",          "_NET_WM_WINDOW_TYPE_COMBO",
                                             "_NET_WM_WINDOW_TYPE_DND",           "_NET_WM_WINDOW_TYPE_SPLASH"};
    const auto types = cardinalsOf(c, window, internAtom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    for (const char* name : otherTypes)
        if (std::find(types.begin(), types.end(), internAtom(c, name)) != types.end()) return false;
    const auto states = cardinalsOf(c, window, internAtom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM);
    for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_BELOW"})
        if (std::find(states.begin(), states.end(), internAtom(c, name)) != states.end()) return false;
    return true;
}

bool DesktopWindows::covered(unsigned target, int x, int y, int ownPid) const {
    for (const auto& w : listWindows(connection_)) {
        if (!w.mapped) continue;
        if (ownPid != 0 && w.pid == ownPid) continue;
        if (!w.frame.contains(x, y)) continue;
        if (w.id != target && passesOver(w.id, w.frameId)) continue;
        return w.id != target;
    }
    return true;
}

} // namespace quillora::platform::x11

#pragma once
// A private X server's one screen split into several monitors (RandR monitors), as a desktop of
// several screens shows to its clients: Qt lists one screen per monitor and takes the primary
// one's as its primary screen.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace recordingtest {

// One monitor of a desktop split into several (RandR monitors over the server's one screen).
struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// Splits the server's screen into the given monitors, as a desktop of several screens shows to
// its clients (Qt lists one screen per monitor and takes the primary one's as its primary screen).
// The first monitor takes the server's output, so no monitor of the whole screen stays beside them.
inline bool splitIntoMonitors(const std::string& display, const std::vector<Monitor>& monitors) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_randr_output_t output = 0;
    if (auto* resources = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr)) {
        if (xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
            output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
        std::free(resources);
    }
    bool ok = true;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& m = monitors[i];
        const std::string name = "QUILLORA-" + std::to_string(i + 1);
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
        const std::uint16_t outputs = (i == 0 && output) ? 1 : 0;
        std::vector<std::uint8_t> bytes(sizeof(xcb_randr_monitor_info_t) + outputs * sizeof(xcb_randr_output_t), 0);
        auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(bytes.data());
        info->name = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(atom);
        info->primary = m.primary ? 1 : 0;
        info->automatic = 0;
        info->nOutput = outputs;
        info->x = int16_t(m.x);
        info->y = int16_t(m.y);
        info->width = uint16_t(m.width);
        info->height = uint16_t(m.height);
        info->width_in_millimeters = uint32_t(m.width / 4);
        info->height_in_millimeters = uint32_t(m.height / 4);
        if (outputs) reinterpret_cast<xcb_randr_output_t*>(info + 1)[0] = output;
        if (xcb_generic_error_t* error = xcb_request_check(c, xcb_randr_set_monitor_checked(c, root, info))) {
            std::free(error);
            ok = false;
        }
    }
    if (auto* listed = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr)) {
        ok = ok && listed->nMonitors == monitors.size();
        std::free(listed);
    } else {
        ok = false;
    }
    xcb_disconnect(c);
    return ok;
}

} // namespace recordingtest

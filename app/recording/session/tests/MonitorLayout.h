#pragma once
// A private X server's one screen split into several monitors (RandR monitors), as a desktop of
// several screens shows to its clients: Qt lists one screen per monitor and takes the primary
// one's as its primary screen.
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/uio.h>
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
    // Monitors came with RandR 1.5: the server takes their requests from a client that said so.
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    xcb_randr_output_t output = 0;
    if (auto* resources = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr)) {
        if (xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
            output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
        std::free(resources);
    }
    // Monitors of an earlier split go first: a monitor cannot take an output another one holds.
    if (auto* earlier = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 0), nullptr)) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(earlier); it.rem; xcb_randr_monitor_info_next(&it))
            if (!it.data->automatic) std::free(xcb_request_check(c, xcb_randr_delete_monitor_checked(c, root, it.data->name)));
        std::free(earlier);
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
        // Sent whole (header and monitor as the protocol lays them out): libxcb's own SetMonitor
        // miscounts a monitor that lists an output.
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (!randr || !randr->present) {
            ok = false;
            break;
        }
        std::vector<std::uint8_t> request(8 + bytes.size(), 0);
        request[0] = randr->major_opcode;
        request[1] = XCB_RANDR_SET_MONITOR;
        const std::uint16_t words = std::uint16_t(request.size() / 4);
        std::memcpy(&request[2], &words, 2);
        std::memcpy(&request[4], &root, 4);
        std::memcpy(&request[8], bytes.data(), bytes.size());
        iovec parts[3];
        parts[2].iov_base = request.data();
        parts[2].iov_len = request.size();
        xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED | XCB_REQUEST_RAW, parts + 2, &protocol)};
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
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

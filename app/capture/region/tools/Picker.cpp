// quillora-picker: the helper program of a region capture.
//
//   quillora-picker area <output.png>
//       Freezes the screen, lets the user drag an area over the frozen picture and writes exactly
//       those pixels. Standard output reports "ready" once the picker shows, and "space down" /
//       "space up" for a Space press made while no mouse button is held (the app switches to its
//       own window picker through its own Space tap; it follows these lines only when that tap
//       cannot be installed). A line "cancel" on standard input, or its end, cancels.
//   quillora-picker window <window id> [--no-shadow] <output.png>
//       Writes the pixels of one top-level window (with its frame), through Composite when the
//       window is redirected (a 32-bit window keeps its transparency), else from the screen.
//       --no-shadow leaves out the shadow a client draws around itself (_GTK_FRAME_EXTENTS).
//
// Exit codes: 0 file written, 1 cancelled, 2 bad arguments, 3 failed (no display, no window,
// the file could not be written).
#include "quillora/capture/region/SelectionDrag.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>
// The XKB header names a field after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using quillora::capture::region::GPoint;
using quillora::capture::region::GRect;
using quillora::capture::region::SelectionDrag;

constexpr int exitWritten = 0, exitCancelled = 1, exitUsage = 2, exitFailed = 3;
// Key symbols the picker reacts to.
constexpr xcb_keysym_t keysymSpace = 0x20, keysymEscape = 0xff1b;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

void report(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Converts the server's B, G, R, X pixels to RGBA and writes a PNG owner-only, never over an existing file.
// With `alpha` (a 32-bit window's own pixmap) the fourth byte is the window's premultiplied alpha:
// its rounded corners and shadow stay transparent in the file.
bool writePng(const std::string& path, const std::uint8_t* bgrx, int width, int height, size_t stride, bool alpha = false) {
    quillora::platform::RgbaImage image(width, height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = bgrx + stride * static_cast<size_t>(y);
        std::uint8_t* d = image.row(y);
        for (int x = 0; x < width; ++x) {
            const unsigned a = alpha ? s[4 * x + 3] : 255;
            auto straight = [a](unsigned v) { return std::uint8_t(a == 0 ? 0 : a == 255 ? v : std::min(255u, (v * 255 + a / 2) / a)); };
            d[4 * x] = straight(s[4 * x + 2]);
            d[4 * x + 1] = straight(s[4 * x + 1]);
            d[4 * x + 2] = straight(s[4 * x]);
            d[4 * x + 3] = std::uint8_t(a);
        }
    }
    try {
        // A capture: the encoder's quick effort, as for the full screen.
        const auto png = quillora::platform::encodePng(image, {.effort = quillora::platform::PngEffort::quick});
        quillora::platform::writeFileAtomically(path, std::as_bytes(std::span(png.data(), png.size())), {.mode = 0600, .exclusive = true});
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillora-picker: %s\n", e.what());
        return false;
    }
}

bool writeDrawable(xcb_connection_t* c, xcb_drawable_t drawable, int x, int y, int w, int h, const std::string& path,
                   bool alpha = false) {
    if (w <= 0 || h <= 0) return false;
    auto img = reply(xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(x),
                                                          static_cast<int16_t>(y), static_cast<uint16_t>(w),
                                                          static_cast<uint16_t>(h), ~0u),
                                         nullptr));
    if (!img) return false;
    const auto* data = xcb_get_image_data(img.get());
    const size_t length = static_cast<size_t>(xcb_get_image_data_length(img.get()));
    const size_t stride = length / static_cast<size_t>(h);
    if (stride < static_cast<size_t>(w) * 4) return false;
    return writePng(path, data, w, h, stride, alpha);
}

struct Keys {
    xcb_keycode_t space = 0, escape = 0;
};

Keys findKeys(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    Keys keys;
    auto map = reply(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr));
    if (!map) return keys;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
        const xcb_keysym_t s = syms[i * per];
        if (s == keysymSpace && !keys.space) keys.space = static_cast<xcb_keycode_t>(first + i);
        if (s == keysymEscape && !keys.escape) keys.escape = static_cast<xcb_keycode_t>(first + i);
    }
    return keys;
}

// Held keys repeat as presses only, so one release ends one press.
void detectableAutoRepeat(xcb_connection_t* c) {
    auto use = reply(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
    if (!use || !use->supported) return;
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    free(xcb_xkb_per_client_flags_reply(c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
}

template <class Cookie, class ReplyT>
bool grabWithRetry(xcb_connection_t* c, std::function<Cookie()> ask, ReplyT* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    // A window manager may hold a grab for a moment (for example while it handles the shortcut).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        auto r = reply(get(c, ask(), nullptr));
        if (r && r->status == XCB_GRAB_STATUS_SUCCESS) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int runArea(const std::string& output) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) return exitFailed;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const uint16_t W = screen->width_in_pixels, H = screen->height_in_pixels;
    const Keys keys = findKeys(c);
    detectableAutoRepeat(c);

    // The frozen backdrop: the screen as it is now, copied inside the server.
    xcb_pixmap_t backdrop = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, backdrop, screen->root, W, H);
    xcb_gcontext_t copyGc = xcb_generate_id(c);
    const uint32_t inferiors[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    xcb_create_gc(c, copyGc, backdrop, XCB_GC_SUBWINDOW_MODE, inferiors);
    xcb_copy_area(c, screen->root, backdrop, copyGc, 0, 0, 0, 0, W, H);

    xcb_window_t window = xcb_generate_id(c);
    const uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const uint32_t values[] = {backdrop, 1,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                   XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, W, H, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, mask, values);
    static const char title[] = "quillora-picker";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);

    xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_glyph_cursor(c, cursor, font, font, 34, 35, 0, 0, 0, 0xffff, 0xffff, 0xffff); // crosshair
    const uint32_t cursorValue[] = {cursor};
    xcb_change_window_attributes(c, window, XCB_CW_CURSOR, cursorValue);

    xcb_gcontext_t outline = xcb_generate_id(c);
    const uint32_t outlineValues[] = {0x007AFF, 1};
    xcb_create_gc(c, outline, window, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH, outlineValues);
    xcb_map_window(c, window);
    xcb_flush(c);

    const bool pointerGrabbed = grabWithRetry<xcb_grab_pointer_cookie_t, xcb_grab_pointer_reply_t>(
        c,
        [&] {
            return xcb_grab_pointer(c, 0, window,
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, cursor, XCB_CURRENT_TIME);
        },
        &xcb_grab_pointer_reply);
    const bool keyboardGrabbed = grabWithRetry<xcb_grab_keyboard_cookie_t, xcb_grab_keyboard_reply_t>(
        c, [&] { return xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC); },
        &xcb_grab_keyboard_reply);
    if (!pointerGrabbed || !keyboardGrabbed) {
        std::fprintf(stderr, "quillora-picker: cannot grab the %s\n", pointerGrabbed ? "keyboard" : "pointer");
        xcb_disconnect(c);
        return exitFailed;
    }
    report("ready");

    std::optional<SelectionDrag> drag;
    bool spaceReported = false, spaceDown = false;
    unsigned buttons = 0;
    GRect drawn{};
    auto redraw = [&] {
        if (drawn.width > 0) {
            // Only the old outline's edges need the backdrop back.
            xcb_clear_area(c, 0, window, static_cast<int16_t>(drawn.x - 1), static_cast<int16_t>(drawn.y - 1),
                           static_cast<uint16_t>(drawn.width + 3), static_cast<uint16_t>(drawn.height + 3));
        }
        drawn = {};
        if (drag) {
            const GRect r = drag->rect();
            if (r.width >= 1 && r.height >= 1) {
                const xcb_rectangle_t box{static_cast<int16_t>(r.x - 1), static_cast<int16_t>(r.y - 1),
                                          static_cast<uint16_t>(r.width + 1), static_cast<uint16_t>(r.height + 1)};
                xcb_poly_rectangle(c, window, outline, 1, &box);
                drawn = r;
            }
        }
        xcb_flush(c);
    };

    std::string input;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    bool stdinOpen = true;
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
            switch (raw->response_type & 0x7f) {
            case XCB_KEY_PRESS: {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(raw);
                if (k->detail == keys.escape) return exitCancelled;
                if (k->detail == keys.space) {
                    const bool repeat = spaceDown;
                    spaceDown = true;
                    if (drag) {
                        drag->moving = true;
                    } else if (!repeat && buttons == 0) {
                        spaceReported = true;
                        report("space down");
                    }
                }
                break;
            }
            case XCB_KEY_RELEASE: {
                auto* k = reinterpret_cast<xcb_key_release_event_t*>(raw);
                if (k->detail == keys.space) {
                    spaceDown = false;
                    if (drag) drag->moving = false;
                    if (spaceReported) {
                        spaceReported = false;
                        report("space up");
                    }
                }
                break;
            }
            case XCB_BUTTON_PRESS: {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(raw);
                buttons |= 1u << (b->detail - 1);
                if (b->detail == 1) drag.emplace(GPoint{double(b->event_x), double(b->event_y)}, false);
                break;
            }
            case XCB_MOTION_NOTIFY: {
                auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(raw);
                if (drag) {
                    drag->move({double(m->event_x), double(m->event_y)});
                    redraw();
                }
                break;
            }
            case XCB_BUTTON_RELEASE: {
                auto* b = reinterpret_cast<xcb_button_release_event_t*>(raw);
                buttons &= ~(1u << (b->detail - 1));
                if (b->detail != 1 || !drag) break;
                drag->move({double(b->event_x), double(b->event_y)});
                const GRect r = drag->rect().intersected({0, 0, double(W), double(H)});
                drag.reset();
                if (r.isEmpty() || r.width < 1 || r.height < 1) {
                    redraw();
                    break; // a click without a drag selects nothing
                }
                const bool ok = writeDrawable(c, backdrop, int(r.x), int(r.y), int(r.width), int(r.height), output);
                xcb_disconnect(c);
                return ok ? exitWritten : exitFailed;
            }
            default:
                break;
            }
        }
        if (xcb_connection_has_error(c)) return exitFailed;
        fds[1].fd = stdinOpen ? STDIN_FILENO : -1;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return exitFailed;
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[128];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) return exitCancelled; // the app went away
            input.append(buffer, static_cast<size_t>(n));
            if (input.find("cancel\n") != std::string::npos) return exitCancelled;
        }
    }
}

// The top-level frame (child of the root) holding a client window.
xcb_window_t frameOf(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 64; ++depth) {
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, current), nullptr));
        if (!tree) return XCB_NONE;
        if (tree->parent == root || tree->parent == XCB_NONE) return current;
        current = tree->parent;
    }
    return XCB_NONE;
}

// The shadow a client draws around its own window (_GTK_FRAME_EXTENTS: left, right, top, bottom).
std::optional<std::array<int, 4>> frameExtents(xcb_connection_t* c, xcb_window_t window) {
    static const char name[] = "_GTK_FRAME_EXTENTS";
    auto atom = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr));
    if (!atom || atom->atom == XCB_NONE) return std::nullopt;
    auto property = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) != 16) return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
    return std::array<int, 4>{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
}

int runWindow(xcb_window_t id, bool noShadow, const std::string& output) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) return exitFailed;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    const xcb_window_t frame = frameOf(c, screen->root, id);
    if (frame == XCB_NONE) return exitFailed;
    auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr));
    auto attributes = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, frame), nullptr));
    if (!geometry || !attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return exitFailed;
    const int w = geometry->width + 2 * geometry->border_width, h = geometry->height + 2 * geometry->border_width;

    // The part to write, in frame coordinates: the whole frame, or without the shadow that a
    // client draws around itself when no shadow is asked for.
    int left = 0, top = 0, width = w, height = h;
    if (noShadow) {
        if (const auto extents = frameExtents(c, id)) {
            auto client = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
            auto at = reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, frame, 0, 0), nullptr));
            if (client && at) {
                const int l = at->dst_x + (*extents)[0], t = at->dst_y + (*extents)[2];
                const int cw = client->width - (*extents)[0] - (*extents)[1], ch = client->height - (*extents)[2] - (*extents)[3];
                if (l >= 0 && t >= 0 && cw > 0 && ch > 0 && l + cw <= w && t + ch <= h) left = l, top = t, width = cw, height = ch;
            }
        }
    }

    // With a compositing manager the window's own pixmap holds it whole, even where it is covered.
    auto composite = reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    if (composite) {
        xcb_pixmap_t pixmap = xcb_generate_id(c);
        if (!xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame, pixmap))) {
            const bool ok = writeDrawable(c, pixmap, left, top, width, height, output, geometry->depth == 32);
            xcb_free_pixmap(c, pixmap);
            xcb_disconnect(c);
            return ok ? exitWritten : exitFailed;
        }
    }
    // Without one, the window's pixels are what the screen shows of it.
    auto at = reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, frame, screen->root, 0, 0), nullptr));
    if (!at) return exitFailed;
    const int fx = int(at->dst_x) - geometry->border_width + left, fy = int(at->dst_y) - geometry->border_width + top;
    const int x = std::max(0, fx), y = std::max(0, fy);
    const int cw = std::min(width - (x - fx), screen->width_in_pixels - x), ch = std::min(height - (y - fy), screen->height_in_pixels - y);
    const bool ok = writeDrawable(c, screen->root, x, y, cw, ch, output);
    xcb_disconnect(c);
    return ok ? exitWritten : exitFailed;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "area") return runArea(args[1]);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "window") {
        char* end = nullptr;
        errno = 0;
        const unsigned long id = std::strtoul(args[1].c_str(), &end, 0);
        if (errno || !end || *end || id == 0 || id > 0xffffffffUL) return exitUsage;
        if (args.size() == 4 && args[2] != "--no-shadow") return exitUsage;
        // X11 draws no shadow of its own; without shadow leaves out only what a client draws
        // around itself (its _GTK_FRAME_EXTENTS).
        return runWindow(static_cast<xcb_window_t>(id), args.size() == 4, args.back());
    }
    std::fprintf(stderr, "usage: quillora-picker area <output.png>\n       quillora-picker window <id> [--no-shadow] <output.png>\n");
    return exitUsage;
}

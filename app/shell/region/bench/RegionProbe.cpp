// quillora-region-probe: measurements for app/capture/region/bench/area-capture.sh, taken with
// the X server as the witness (its events, not the programs' own reports).
//
//   quillora-region-probe space-to-picker RUNS PICKER
//       Runs RUNS region captures of the app's own flow (PICKER is quillora-picker). In each, once
//       the helper is ready, Space is pressed through XTEST and the time until the app's window
//       picker is mapped (a MapNotify of a "Quillora picker" window, seen by another connection
//       on its own thread) is taken, and until its drawing is on screen (the hint badge's pixel
//       over a white window that the probe puts under everything turns dark); then Space is
//       released (back to the area drag) and Escape ends the capture. One line per run:
//       "map_us=N paint_us=P switch_us=M" (M: until the flow reported the switch, after it
//       stopped the helper).
//   quillora-region-probe cursor-ready -- COMMAND [ARGS...]
//       Starts COMMAND and prints "cursor_us=N" when the displayed cursor changes (XFixes cursor
//       notify: the program's selection cursor is up, grabbed with the pointer), or
//       "cursor_us=none" when the command ended first; then waits for it and exits with its status.
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Paths.h"
#include "quillora/shell/region/RegionCaptureFlow.h"
#include "quillora/testing/TempHome.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long microseconds(Clock::time_point from, Clock::time_point to) {
    return long(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Runs the event loop until `condition` holds (checked on every pass and every millisecond).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer poll, limit;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition()) loop.quit();
    });
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    limit.start(int(deadline.count()));
    loop.exec();
    return condition();
}

xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t sym) {
    const xcb_setup_t* s = xcb_get_setup(c);
    const int n = s->max_keycode - s->min_keycode + 1;
    auto* m = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, s->min_keycode, uint8_t(n)), nullptr);
    xcb_keycode_t out = 0;
    for (int i = 0; m && i < n && !out; ++i)
        if (xcb_get_keyboard_mapping_keysyms(m)[i * m->keysyms_per_keycode] == sym) out = xcb_keycode_t(s->min_keycode + i);
    std::free(m);
    return out;
}

// Watches the root window for newly mapped picker windows, on a thread and connection of its own,
// and then the screen until the picker's drawing shows: a white window fills the screen under
// everything, and the pixel in the top padding of the picker's hint badge (centred 50 points
// above the bottom) turns dark when the picker has painted.
class MapWatch {
public:
    struct Seen {
        Clock::time_point mapped, painted;
    };
    MapWatch() {
        c_ = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        sampleX_ = int16_t(screen->width_in_pixels / 2);
        sampleY_ = int16_t(screen->height_in_pixels - 62);
        white_ = xcb_generate_id(c_);
        const uint32_t values[] = {screen->white_pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, white_, root_, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, white_);
        const uint32_t below[] = {XCB_STACK_MODE_BELOW};
        xcb_configure_window(c_, white_, XCB_CONFIG_WINDOW_STACK_MODE, below);
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        thread_ = std::thread([this] { run(); });
    }
    ~MapWatch() {
        quit_ = true;
        // Wake the thread with an event of its own.
        xcb_connection_t* poke = xcb_connect(nullptr, nullptr);
        xcb_window_t w = xcb_generate_id(poke);
        const uint32_t values[] = {1};
        xcb_create_window(poke, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(poke, w);
        xcb_flush(poke);
        thread_.join();
        xcb_disconnect(poke);
        xcb_disconnect(c_);
    }
    // The first picker mapping seen after `t`, once its drawing showed too.
    std::optional<Seen> firstAfter(Clock::time_point t) {
        std::lock_guard guard(lock_);
        for (auto m : seen_)
            if (m.mapped >= t) return m;
        return std::nullopt;
    }

private:
    void run() {
        while (!quit_) {
            xcb_generic_event_t* e = xcb_wait_for_event(c_);
            if (!e) return;
            const auto seen = Clock::now();
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
                auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
                if (p) {
                    const std::string name(static_cast<const char*>(xcb_get_property_value(p)), size_t(xcb_get_property_value_length(p)));
                    if (name == "Quillora picker") {
                        const auto painted = waitForPaint();
                        std::lock_guard guard(lock_);
                        seen_.push_back({seen, painted});
                    }
                    std::free(p);
                }
            }
            std::free(e);
        }
    }
    Clock::time_point waitForPaint() {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            auto* image = xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, sampleX_, sampleY_, 1, 1, ~0u), nullptr);
            if (!image) break;
            const uint8_t* p = xcb_get_image_data(image);
            const bool dark = xcb_get_image_data_length(image) >= 3 && p[0] < 160 && p[1] < 160 && p[2] < 160;
            std::free(image);
            if (dark) return Clock::now();
        }
        return deadline;
    }
    xcb_connection_t* c_;
    xcb_window_t root_, white_;
    int16_t sampleX_, sampleY_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::mutex lock_;
    std::vector<Seen> seen_;
};

int spaceToPicker(int argc, char** argv, int runs, const char* picker) {
    using namespace quillora;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const auto images = platform::makeUniquePrivateFolder("region-probe-images");
    library::ImageStore store{library::ImageStoreOptions{QString::fromStdString(images.string())}};
    capture::ScreenCaptureManager manager{images};
    shell::ThumbnailToast toast;
    bool capturing = false;
    shell::region::RegionCaptureFlow flow{{store, manager, toast, [&] { return capturing; }, [&](bool c) { capturing = c; }, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, picker}};
    bool ready = false, switched = false;
    Clock::time_point switchedAt;
    QString ended;
    flow.onToolLine = [&](const std::string& line) {
        if (line == "ready") ready = true;
    };
    flow.onAreaPickerShown = [&](shell::region::RegionCaptureFlow::SpaceSwitch) {
        switched = true;
        switchedAt = Clock::now();
    };
    QObject::connect(&flow, &shell::region::RegionCaptureFlow::captureEnded, [&](QString reason, QString) { ended = reason; });

    MapWatch watch;
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const xcb_keycode_t space = keycodeOf(x, 0x20), escape = keycodeOf(x, 0xff1b);
    auto send = [&](uint8_t type, xcb_keycode_t key) {
        xcb_test_fake_input(x, type, key, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_flush(x);
    };
    auto sync = [&] { std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr)); };
    xcb_test_fake_input(x, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, 40, 40, 0);
    sync();

    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        ready = switched = false;
        ended.clear();
        flow.startRegionCapture();
        if (!waitFor([&] { return ready; })) {
            std::fprintf(stderr, "quillora-region-probe: the helper did not get ready\n");
            return 1;
        }
        waitFor([] { return false; }, std::chrono::milliseconds(100)); // the helper's first frame
        const auto pressed = Clock::now();
        send(XCB_KEY_PRESS, space);
        std::optional<MapWatch::Seen> seen;
        const bool shown = waitFor([&] { return switched && (seen = watch.firstAfter(pressed)); });
        if (shown) {
            std::printf("map_us=%ld paint_us=%ld switch_us=%ld\n", microseconds(pressed, seen->mapped), microseconds(pressed, seen->painted),
                        microseconds(pressed, switchedAt));
            std::fflush(stdout);
        } else {
            ++failures;
        }
        ready = false;
        send(XCB_KEY_RELEASE, space);
        sync();
        if (!waitFor([&] { return ready || !ended.isEmpty(); })) return 1;
        send(XCB_KEY_PRESS, escape);
        send(XCB_KEY_RELEASE, escape);
        sync();
        if (!waitFor([&] { return !ended.isEmpty(); })) return 1;
    }
    xcb_disconnect(x);
    std::filesystem::remove_all(images);
    return failures ? 1 : 0;
}

int cursorReady(char** command) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 3;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return 3;
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    pid_t child = -1;
    const auto started = Clock::now();
    if (posix_spawnp(&child, command[0], nullptr, nullptr, command, environ) != 0) return 3;
    int status = 0;
    bool exited = false;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    for (;;) {
        bool changed = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) == xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY) changed = true;
            std::free(e);
        }
        if (changed) {
            std::printf("cursor_us=%ld\n", microseconds(started, Clock::now()));
            break;
        }
        if (waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            std::printf("cursor_us=none\n");
            break;
        }
        ::poll(&fd, 1, 2);
    }
    std::fflush(stdout);
    xcb_disconnect(c);
    if (!exited) waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "space-to-picker") == 0) {
        quillora::testing::TempHome home;
        return spaceToPicker(argc, argv, std::atoi(argv[2]), argv[3]);
    }
    if (argc >= 4 && std::strcmp(argv[1], "cursor-ready") == 0 && std::strcmp(argv[2], "--") == 0) return cursorReady(argv + 3);
    std::fprintf(stderr, "usage: quillora-region-probe space-to-picker RUNS PICKER\n"
                         "       quillora-region-probe cursor-ready -- COMMAND [ARGS...]\n");
    return 2;
}

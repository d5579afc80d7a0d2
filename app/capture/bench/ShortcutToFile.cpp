// quillora-shortcut-to-file LIBRARY [COUNT] [--card | --no-card] [--pid PID]: presses the
// full-screen capture shortcut (Shift+Super+1) through XTEST on $DISPLAY, COUNT times (default 1),
// and prints for each the milliseconds from the key press to a new PNG complete in LIBRARY
// (captures appear there whole, by a link of a finished file). The running app does the capture;
// the clock starts after this program's own start, so only the app's path is timed. Used by
// capture_cost.py and waited_paths_under_load.sh.
//   --card     each press is made while the card of the capture before is on screen (the app
//              hides it and waits for the screen beneath before the grab); a first capture that
//              is not timed puts one there when there is none
//   --no-card  each press waits until no card of the app's is on screen
//   --pid PID  before each press waits until the app has used no CPU for a while (its card shown,
//              the capture before finished), and prints beside the wall time the app's CPU
//              milliseconds (user + system) from the press until it is idle again (clipboard and
//              card included)
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

// A card of the app's: a top-level window it put above the others itself (no window manager),
// large enough to be one, whose class names the app.
bool cardOnScreen(const quillora::platform::x11::X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, connection.rootWindow()), nullptr);
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && a->override_redirect && g->width >= 64 && g->height >= 64) {
            xcb_get_property_reply_t* p =
                xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
            if (p) {
                std::string cls(static_cast<const char*>(xcb_get_property_value(p)),
                                static_cast<size_t>(xcb_get_property_value_length(p)));
                std::transform(cls.begin(), cls.end(), cls.begin(), [](unsigned char ch) { return std::tolower(ch); });
                found = cls.find("quillora") != std::string::npos;
                std::free(p);
            }
        }
        std::free(a);
        std::free(g);
    }
    std::free(tree);
    return found;
}

// Waits, polling the window tree, until `want` holds; false at the deadline.
template <typename Condition>
bool waitFor(Condition want, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!want()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

double cpuMs(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 0; fields >> field; ++i) {
        if (i == 11) utime = std::atoll(field.c_str());
        if (i == 12) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Until the app used no CPU for four polls in a row (at most 10 s): a press while it still
// finishes the capture before would be refused as a second capture at once.
void waitUntilIdle(long pid) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    double last = cpuMs(pid);
    for (int quiet = 0; quiet < 4 && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double now = cpuMs(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

int usage() {
    std::fprintf(stderr, "usage: quillora-shortcut-to-file LIBRARY [COUNT] [--card | --no-card] [--pid PID]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const char* library = nullptr;
    int count = 1;
    enum class Card { any, on, off } card = Card::any;
    long pid = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--card") == 0) card = Card::on;
        else if (std::strcmp(argv[i], "--no-card") == 0) card = Card::off;
        else if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc) pid = std::atol(argv[++i]);
        else if (!library) library = argv[i];
        else if (count == 1 && std::atoi(argv[i]) > 0) count = std::atoi(argv[i]);
        else return usage();
    }
    if (!library) return usage();
    try {
        quillora::platform::x11::X11Connection connection;
        quillora::platform::x11::SyntheticInput input(connection);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, library, IN_CREATE | IN_MOVED_TO) < 0) {
            std::fprintf(stderr, "cannot watch %s\n", library);
            return 1;
        }
        // One capture: the milliseconds from the press to the file, or a negative number. A press
        // the app never saw (now and then on a loaded test desktop the chord reaches no one) is
        // said on standard error and made again, timed afresh.
        auto capture = [&]() -> double {
            alignas(inotify_event) char events[8192];
            for (int attempt = 0; attempt < 3; ++attempt) {
                while (read(watch, events, sizeof events) > 0) {
                }
                const auto start = Clock::now();
                const auto deadline = start + std::chrono::seconds(attempt < 2 ? 10 : 30);
                input.pressChord({"Shift_L", "Super_L", "1"});
                for (;;) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                    if (left.count() <= 0) break;
                    pollfd p{watch, POLLIN, 0};
                    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
                    const ssize_t n = read(watch, events, sizeof events);
                    bool saved = false;
                    for (ssize_t at = 0; at < n;) {
                        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                        const std::string name = e->len ? e->name : "";
                        if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".png") == 0) saved = true;
                        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    }
                    if (saved) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                }
                std::fprintf(stderr, "no capture %d s after the press; pressing again\n", attempt < 2 ? 10 : 30);
            }
            return -1;
        };
        if (card == Card::on && !cardOnScreen(connection) && capture() < 0) {
            std::fprintf(stderr, "no capture\n");
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            // The capture before is finished first: its card shows only after its file.
            if (pid) waitUntilIdle(pid);
            if (card == Card::on && !waitFor([&] { return cardOnScreen(connection); }, std::chrono::seconds(10))) {
                std::fprintf(stderr, "no card on screen after the capture before\n");
                return 1;
            }
            if (card == Card::off && !waitFor([&] { return !cardOnScreen(connection); }, std::chrono::seconds(30))) {
                std::fprintf(stderr, "the card stays on screen\n");
                return 1;
            }
            if (card == Card::off && pid) waitUntilIdle(pid); // the card's way out is over too
            const double cpu0 = pid ? cpuMs(pid) : 0;
            const double ms = capture();
            if (ms < 0) {
                std::fprintf(stderr, "no capture\n");
                return 1;
            }
            // The app's CPU time is counted until it is idle again: clock ticks are too coarse for
            // the few milliseconds to the file, and the card and clipboard belong to a capture.
            if (pid) waitUntilIdle(pid);
            if (pid) std::printf("%.2f %.1f\n", ms, cpuMs(pid) - cpu0);
            else std::printf("%.2f\n", ms);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

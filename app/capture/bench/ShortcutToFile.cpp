// quillora-shortcut-to-file LIBRARY [COUNT]: presses the full-screen capture shortcut
// (Shift+Super+1) through XTEST on $DISPLAY, COUNT times (default 1), and prints for each the
// milliseconds from the key press to a new PNG complete in LIBRARY (captures appear there whole,
// by a link of a finished file). The running app does the capture; the clock starts after this
// program's own start, so only the app's path is timed. Used by capture_cost.py.
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: quillora-shortcut-to-file LIBRARY [COUNT]\n");
        return 2;
    }
    const int count = argc == 3 ? std::atoi(argv[2]) : 1;
    try {
        quillora::platform::x11::X11Connection connection;
        quillora::platform::x11::SyntheticInput input(connection);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, argv[1], IN_CREATE | IN_MOVED_TO) < 0) {
            std::fprintf(stderr, "cannot watch %s\n", argv[1]);
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            alignas(inotify_event) char events[8192];
            while (read(watch, events, sizeof events) > 0) {
            }
            const auto start = std::chrono::steady_clock::now();
            const auto deadline = start + std::chrono::seconds(30);
            input.pressChord({"Shift_L", "Super_L", "1"});
            bool saved = false;
            while (!saved) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    std::fprintf(stderr, "no capture within 30 s\n");
                    return 1;
                }
                pollfd p{watch, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
                const ssize_t n = read(watch, events, sizeof events);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                    const std::string name = e->len ? e->name : "";
                    if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".png") == 0) saved = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            std::printf("%.2f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

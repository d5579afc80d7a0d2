#include "quillora/testing/Xvfb.h"

#include "quillora/testing/Process.h"

#include "DisplayNumber.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace quillora::testing {

std::string fakeTimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/faketime/libfaketime.so.1"})
        if (::access(path, R_OK) == 0) return path;
    throw std::runtime_error("libfaketime is not installed (Debian: libfaketime)");
}

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_atom_t out = XCB_ATOM_NONE;
    if (auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr)) {
        out = r->atom;
        std::free(r);
    }
    return out;
}

bool selectionOwned(xcb_connection_t* c, xcb_atom_t selection) {
    bool owned = false;
    if (auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr)) {
        owned = r->owner != XCB_WINDOW_NONE;
        std::free(r);
    }
    return owned;
}

// A window's property as raw bytes (up to 256), empty where it is unset.
std::string property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type = XCB_ATOM_ANY) {
    std::string value;
    if (auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 64), nullptr)) {
        value.assign(static_cast<const char*>(xcb_get_property_value(r)), std::size_t(xcb_get_property_value_length(r)));
        std::free(r);
    }
    return value;
}

bool rootHoldsWindow(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name) {
    const std::string value = property(c, root, name, XCB_ATOM_WINDOW);
    xcb_window_t held = XCB_WINDOW_NONE;
    if (value.size() == sizeof held) std::memcpy(&held, value.data(), sizeof held);
    return held != XCB_WINDOW_NONE;
}

bool classIs(xcb_connection_t* c, xcb_window_t window, std::string_view wanted) {
    // WM_CLASS holds two NUL-ended strings: instance, then class.
    const std::string value = property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t end = std::min(value.find('\0', at), value.size());
        if (std::string_view(value).substr(at, end - at) == wanted) return true;
        at = end + 1;
    }
    return false;
}

// Maps trayer's panel where it stands unmapped at the top level: a window manager that was still
// starting when the panel asked to be mapped may have let the request go.
void mapHiddenTrayPanel(xcb_connection_t* c, xcb_window_t root) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool unmapped = attributes && attributes->map_state == XCB_MAP_STATE_UNMAPPED;
        std::free(attributes);
        if (unmapped && classIs(c, children[i], "trayer") && property(c, children[i], XCB_ATOM_WM_NAME) == "panel") xcb_map_window(c, children[i]);
    }
    std::free(tree);
    xcb_flush(c);
}

// Whether a window of class `wanted` is shown (viewable) anywhere below `window`.
bool showsWindowOfClass(xcb_connection_t* c, xcb_window_t window, std::string_view wanted) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree) return false;
    bool shown = false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !shown; ++i) {
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable) continue;
        shown = classIs(c, children[i], wanted) || showsWindowOfClass(c, children[i], wanted);
    }
    std::free(tree);
    return shown;
}

// Waits for `ready` on a connection of its own to `display` while `program` runs; throws naming
// `what` when the program exits first or the deadline passes.
void awaitDesktopProgram(const std::string& display, pid_t program, const std::string& what,
                         const std::function<bool(xcb_connection_t*, xcb_window_t)>& ready, std::chrono::milliseconds deadline) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        throw std::runtime_error("the X server on " + display + " does not answer while waiting for " + what);
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    bool exited = false;
    const bool up = waitUntil([&] {
        if (ready(c, root)) return true;
        exited = !processRunning(program);
        return exited || xcb_connection_has_error(c);
    }, deadline, std::chrono::milliseconds(50));
    const bool broken = xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (up && !exited && !broken) return;
    throw std::runtime_error(what + " on " + display +
                             (exited ? " exited before it came up"
                              : broken ? ": the X server went away while waiting for it"
                                       : " did not come up within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s"));
}

} // namespace

void awaitWindowManager(const std::string& display, pid_t program, std::chrono::milliseconds deadline) {
    // openbox takes its selection and publishes the check window before it has finished starting;
    // a dock mapped in between (the tray host's panel) is never managed and stays unmapped. The
    // work area is published at the end of its start.
    awaitDesktopProgram(display, program, "the window manager (WM_S0, _NET_SUPPORTING_WM_CHECK and _NET_WORKAREA)",
                        [](xcb_connection_t* c, xcb_window_t root) {
                            return selectionOwned(c, atom(c, "WM_S0")) && rootHoldsWindow(c, root, atom(c, "_NET_SUPPORTING_WM_CHECK")) &&
                                   !property(c, root, atom(c, "_NET_WORKAREA")).empty();
                        },
                        deadline);
}

void awaitTrayHost(const std::string& display, pid_t program, std::chrono::milliseconds deadline) {
    awaitDesktopProgram(display, program, "the tray host (_NET_SYSTEM_TRAY_S0 and its panel shown)",
                        [asked = std::chrono::steady_clock::now()](xcb_connection_t* c, xcb_window_t root) mutable {
                            if (!selectionOwned(c, atom(c, "_NET_SYSTEM_TRAY_S0"))) return false;
                            if (showsWindowOfClass(c, root, "trayer")) return true;
                            // Its panel still hidden a while after the selection: ask again.
                            if (std::chrono::steady_clock::now() - asked >= std::chrono::seconds(3)) {
                                mapHiddenTrayPanel(c, root);
                                asked = std::chrono::steady_clock::now();
                            }
                            return false;
                        },
                        deadline);
}

Xvfb::Xvfb(Options options) {
    const std::string fastClock = options.clockRate != 1 ? fakeTimeLibrary() : std::string();
    // -displayfd lets the server pick a free display number and tell us which.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    std::vector<std::string> argv = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                     "+extension", "RANDR", "+extension", "Composite", "-ac"};
    // The server itself runs with libfaketime preloaded (not under the `faketime` wrapper, which
    // would stay the parent and outlive a stop).
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (fastClock.empty() || (std::string_view(*e).rfind("LD_PRELOAD=", 0) != 0 && std::string_view(*e).rfind("FAKETIME=", 0) != 0))
            envStrings.emplace_back(*e);
    if (!fastClock.empty()) {
        // The screen saver would blank the display after a few real seconds of a fast clock.
        argv.insert(argv.end(), {"-s", "0"});
        envStrings.push_back("LD_PRELOAD=" + fastClock);
        envStrings.push_back("FAKETIME=+0 x" + std::to_string(options.clockRate));
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    int rc = posix_spawnp(&server_, "Xvfb", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    const std::string number = detail::readDisplayNumber(fds[0], int(std::chrono::milliseconds(kDesktopStartDeadline).count()));
    if (number.empty()) {
        stopProcess(server_);
        throw std::runtime_error("Xvfb did not report a display");
    }
    display_ = ":" + number;
    std::vector<std::string> env = {"DISPLAY=" + display_};
    // Tests that need the window manager or the tray host do not start on a desktop without
    // them: what they start would be left unfocused, or without its tray icon.
    try {
        if (options.windowManager) {
            windowManager_ = startProcess({"openbox", "--sm-disable"}, "/dev/null", env);
            awaitWindowManager(display_, windowManager_);
        }
        if (options.trayHost) {
            trayHost_ = startProcess({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                      "--transparent", "false"},
                                     "/dev/null", env);
            awaitTrayHost(display_, trayHost_);
        }
    } catch (...) {
        stopProcess(trayHost_);
        stopProcess(windowManager_);
        stopProcess(server_);
        throw;
    }
}

Xvfb::~Xvfb() {
    stopProcess(trayHost_);
    stopProcess(windowManager_);
    stopProcess(server_);
}

void Xvfb::exportDisplay() const { ::setenv("DISPLAY", display_.c_str(), 1); }

} // namespace quillora::testing

// Loaded into the app by the tests of its GUI thread's waits (LD_PRELOAD): every X connection the
// process opens is said on standard error, which the tests read as the app's log, with the thread
// it was opened on ("gui" for the process's first thread, where Qt runs its event loop) and the
// process (the app's helpers inherit the library and the log). With
// QUILLORA_TEST_XCONNECT_DELAY_MS set, each connection opened after the first also takes that much
// longer, as on a display that a busy machine starves. Nothing of this is in the app itself.
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

struct xcb_connection_t;
struct xcb_auth_info_t;
struct _XDisplay;

namespace {

// Connections opened inside another one's call (XOpenDisplay calls xcb_connect, which may call
// xcb_connect_to_display_with_auth_info) are counted once, at the outermost call.
thread_local int depth = 0;

bool onGuiThread() { return ::syscall(SYS_gettid) == ::getpid(); }

void said(const char* how) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "x_connect pid=%d via=%s thread=%s\n", int(::getpid()), how,
                                onGuiThread() ? "gui" : "other");
    if (n > 0) [[maybe_unused]] auto w = ::write(STDERR_FILENO, line, std::size_t(n));
    // Who opened it, for a test that finds one where none should be (QUILLORA_TEST_XCONNECT_TRACE).
    if (std::getenv("QUILLORA_TEST_XCONNECT_TRACE")) {
        void* frames[32];
        backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
    }
}

void slowed() {
    static const long delay = [] {
        const char* text = std::getenv("QUILLORA_TEST_XCONNECT_DELAY_MS");
        return text ? std::atol(text) : 0L;
    }();
    // The first connection is Qt's own, made before the app can do anything: it goes at the
    // display's own speed.
    static std::atomic<int> count{0};
    if (delay > 0 && count.fetch_add(1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Outermost {
    explicit Outermost(const char* how) : first(depth++ == 0) {
        if (first) {
            said(how);
            slowed();
        }
    }
    ~Outermost() { --depth; }
    bool first;
};

} // namespace

extern "C" xcb_connection_t* xcb_connect(const char* display, int* screen) {
    static const auto next = real<xcb_connection_t* (*)(const char*, int*)>("xcb_connect");
    Outermost watch("xcb_connect");
    return next(display, screen);
}

extern "C" xcb_connection_t* xcb_connect_to_display_with_auth_info(const char* display, xcb_auth_info_t* auth, int* screen) {
    static const auto next =
        real<xcb_connection_t* (*)(const char*, xcb_auth_info_t*, int*)>("xcb_connect_to_display_with_auth_info");
    Outermost watch("xcb_connect");
    return next(display, auth, screen);
}

extern "C" _XDisplay* XOpenDisplay(const char* display) {
    static const auto next = real<_XDisplay* (*)(const char*)>("XOpenDisplay");
    Outermost watch("XOpenDisplay");
    return next(display);
}

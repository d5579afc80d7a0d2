#pragma once
// Small helpers shared by the capture stream's parts (not installed).
#include "quillora/platform/x11/Displays.h"
#include "quillora/platform/x11/X11Connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace quillora::platform::x11::detail {

// An xcb reply freed when it goes out of scope.
template <typename T> struct Reply {
    T* value = nullptr;
    explicit Reply(T* v) : value(v) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply(Reply&& o) noexcept : value(o.value) { o.value = nullptr; }
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    Reply reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

inline Rect intersect(const Rect& a, const Rect& b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// The smallest rectangle holding both.
inline Rect unite(const Rect& a, const Rect& b) {
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// One System V shared-memory segment attached on both sides.
struct Segment {
    void* memory = nullptr;
    size_t size = 0;
    xcb_shm_seg_t seg = 0;
};

inline Segment makeSegment(xcb_connection_t* c, size_t size) {
    Segment s;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) throw X11Error("cannot create a shared-memory buffer");
    s.memory = shmat(id, nullptr, 0);
    // Removed at once: the segment goes away when both sides have detached, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (s.memory == reinterpret_cast<void*>(-1)) throw X11Error("cannot map a shared-memory buffer");
    s.size = size;
    s.seg = xcb_generate_id(c);
    if (xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, s.seg, static_cast<uint32_t>(id), 0))) {
        std::free(e);
        shmdt(s.memory);
        throw X11Error("the X server cannot share memory with us");
    }
    return s;
}

// Reads `area` of a drawable into the segment at `offset`, rows packed (width × 4 bytes).
inline bool shmGetImage(xcb_connection_t* c, xcb_drawable_t drawable, const Segment& into, Rect area, size_t offset = 0) {
    auto cookie = xcb_shm_get_image(c, drawable, static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                                    static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height), ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg, static_cast<uint32_t>(offset));
    xcb_generic_error_t* error = nullptr;
    Reply reply(xcb_shm_get_image_reply(c, cookie, &error));
    std::free(error);
    return static_cast<bool>(reply);
}

} // namespace quillora::platform::x11::detail

#include "quillora/platform/desktop/Compositor.h"

#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

namespace quillora::platform::desktop {

RenderMode renderModeFor(bool compositing) { return {compositing, compositing}; }

struct CompositorDetector::Impl {
    xcb_connection_t* connection = nullptr;
    bool owned = true;
    xcb_atom_t selection = XCB_ATOM_NONE;

    void learnSelection(int screen) {
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        if (atom) {
            selection = atom->atom;
            std::free(atom);
        }
    }
};

CompositorDetector::CompositorDetector(const std::string& display) : impl_(std::make_unique<Impl>()) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    impl_->connection = c;
    impl_->learnSelection(screen);
}

CompositorDetector::CompositorDetector(xcb_connection_t* borrowed, int screen) : impl_(std::make_unique<Impl>()) {
    impl_->owned = false;
    if (!borrowed || xcb_connection_has_error(borrowed)) return;
    impl_->connection = borrowed;
    impl_->learnSelection(screen);
}

CompositorDetector::~CompositorDetector() {
    if (impl_->connection && impl_->owned) xcb_disconnect(impl_->connection);
}

bool CompositorDetector::isCompositing() const {
    if (!impl_->connection || impl_->selection == XCB_ATOM_NONE || xcb_connection_has_error(impl_->connection))
        return false;
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        impl_->connection, xcb_get_selection_owner(impl_->connection, impl_->selection), nullptr);
    if (!owner) return false;
    const bool owned = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

} // namespace quillora::platform::desktop

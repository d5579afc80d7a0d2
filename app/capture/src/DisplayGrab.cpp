#include "quillora/capture/DisplayGrab.h"

#include "quillora/capture/CaptureError.h"
#include "quillora/capture/ServiceTimeLimit.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"

#include <algorithm>
#include <xcb/randr.h>
#include <xcb/shm.h>

namespace quillora::capture {
namespace x11 = platform::x11;

namespace {

// Shared with the worker of a time-limited step, which may outlive the caller after an expiry.
std::shared_ptr<x11::X11Connection> connect() {
    try {
        return std::make_shared<x11::X11Connection>();
    } catch (const x11::X11Error&) {
        throw CaptureError(CaptureError::Code::noDisplay);
    }
}

} // namespace

std::shared_ptr<x11::Grab> grabDisplayUnderPointer() { return grabDisplayUnderPointer({}); }

std::shared_ptr<x11::Grab> grabDisplayUnderPointer(const std::function<void()>& whenReady) {
    auto connection = connect();
    // Both extensions' data is asked for at once, so the display look-up and the grab find it
    // answered instead of asking in turn (each answer waits for a turn of the X server).
    xcb_prefetch_extension_data(connection->get(), &xcb_randr_id);
    xcb_prefetch_extension_data(connection->get(), &xcb_shm_id);
    auto displays = ServiceTimeLimit::run<std::vector<x11::Display>>(ServiceTimeLimit::Step::shareableContent, 8,
                                                                     [connection] { return x11::activeDisplays(*connection); });
    if (displays.empty()) throw CaptureError(CaptureError::Code::noDisplay);
    x11::Rect area = displays.front().frame;
    if (auto pointer = x11::pointerLocation(*connection))
        if (auto d = x11::displayContaining(displays, *pointer)) area = d->frame;
    if (whenReady) whenReady();
    return ServiceTimeLimit::run<std::shared_ptr<x11::Grab>>(ServiceTimeLimit::Step::screenshot, 8, [connection, area] {
        return x11::ScreenGrabber(*connection).grab(area);
    });
}

std::shared_ptr<x11::Grab> grabWindow(std::uint32_t windowNumber, std::optional<x11::Rect> crop) {
    auto connection = connect();
    auto window = ServiceTimeLimit::run<std::optional<x11::WindowInfo>>(
        ServiceTimeLimit::Step::shareableContent, 8, [connection, windowNumber] { return x11::findWindow(*connection, windowNumber); });
    if (!window) throw CaptureError(CaptureError::Code::windowNotFound);
    x11::Rect area = window->frame;
    if (crop) {
        const int x0 = std::max(area.x, crop->x), y0 = std::max(area.y, crop->y);
        const int x1 = std::min(area.x + area.width, crop->x + crop->width);
        const int y1 = std::min(area.y + area.height, crop->y + crop->height);
        if (x1 <= x0 || y1 <= y0) throw CaptureError(CaptureError::Code::saveFailed);
        area = {x0, y0, x1 - x0, y1 - y0};
    }
    return ServiceTimeLimit::run<std::shared_ptr<x11::Grab>>(ServiceTimeLimit::Step::windowScreenshot, 8,
                                                             [connection, area] { return x11::ScreenGrabber(*connection).grab(area); });
}

} // namespace quillora::capture

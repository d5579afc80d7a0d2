#pragma once
// The pixels of the display under the pointer and of one window, under the capture time limits.
// Free of the GUI toolkit, so small tools share the exact path the app takes.
#include "quillora/platform/x11/ScreenGrabber.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quillora::capture {

// The display under the pointer, else the first display. Throws CaptureError (noDisplay) or
// ServiceTimeLimit::Expired.
std::shared_ptr<platform::x11::Grab> grabDisplayUnderPointer();

// The same in two steps, so the connection and the display's frame can be found while the screen
// is still being made ready (our windows hidden, the screen beneath redrawn) and only the pixels
// are read after: `whenReady` runs between the two and may throw to abandon the capture.
std::shared_ptr<platform::x11::Grab> grabDisplayUnderPointer(const std::function<void()>& whenReady);

// One window with its frame, optionally cut to `crop` (global coordinates). Throws CaptureError
// (noDisplay, windowNotFound, saveFailed for a crop outside the window) or ServiceTimeLimit::Expired.
std::shared_ptr<platform::x11::Grab> grabWindow(std::uint32_t windowNumber,
                                                std::optional<platform::x11::Rect> crop = std::nullopt);

} // namespace quillora::capture

#pragma once
// What the desktop says about how the user reads and touches the screen: the appearance portal's
// contrast setting and whether a touch screen is attached to the X display.
class QDBusConnection;

namespace quillora::platform::desktop {

// The freedesktop appearance portal's "contrast" (1: higher contrast) read from the session bus;
// false without a bus, without a portal, or when the portal does not know the key.
bool prefersIncreasedContrast();
bool prefersIncreasedContrast(const QDBusConnection& bus);

// Whether the X display has a direct-touch input device (a touch screen, not a touchpad); false
// without a display or without the input extension.
bool touchScreenAttached();

} // namespace quillora::platform::desktop

/*
 * Turns named shortcuts into passive key grabs on the X11 root window and runs a name's handler
 * when a grabbed key press passes through Qt's native event filter. A name's shortcut is read from
 * the settings first and from its declared default otherwise; grabbing translates it to a keycode
 * and modifier mask, kept in grabs_ for matching and release. handlers_ decides which names are
 * active, so changes, resets and resumes grab again only what is listed there. While the
 * suspension count is above zero nothing is grabbed. A default must be declared before its handler
 * is registered, because registering grabs at once.
 */
#include "quillora/platform/GlobalHotkeys.h"

#include "quillora/platform/Logger.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quillora::platform {
namespace {

const Logger& log() {
    static const Logger logger("com.quillora", "hotkeys");
    return logger;
}

// Null means hot keys are unavailable, and callers must check for it. The connection belongs to Qt
// and must not be closed here. Grabs have to be made on it, since X sends grabbed keys to the
// client that grabbed them and the event filter sees only Qt's stream.
xcb_connection_t* guiConnection() {
    auto* app = qGuiApp;
    // Other platforms (offscreen) may answer the X11 interface without a connection behind it.
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The iterator starts at the first screen, so that screen's root window is the one used for grabs.
// The connection must not be null.
xcb_window_t rootOf(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// Maps the app's flags to X11 mask bits, with Alt as Mod1 and Super as Mod4. Shift+Super is
// 0x120000 in the app's flags and becomes 0x01 | 0x40 = 0x41. Other bits are dropped.
std::uint16_t xModifiers(std::uint32_t flags) {
    std::uint16_t m = 0;
    if (flags & Shortcut::shift) m |= XCB_MOD_MASK_SHIFT;
    if (flags & Shortcut::control) m |= XCB_MOD_MASK_CONTROL;
    if (flags & Shortcut::alt) m |= XCB_MOD_MASK_1;
    if (flags & Shortcut::super) m |= XCB_MOD_MASK_4;
    return m;
}

// Caps Lock and Num Lock must not change whether a shortcut fires, so each is grabbed with
// every combination of the two.
constexpr std::uint16_t kLockMasks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

} // namespace

GlobalHotkeys::GlobalHotkeys(Settings& settings, QObject* parent) : QObject(parent), settings_(settings) {}

GlobalHotkeys::~GlobalHotkeys() {
    // The names are copied first because ungrab erases from grabs_, which would invalidate the
    // iterator of a loop running over it.
    std::vector<QString> names;
    for (const auto& [name, g] : grabs_) names.push_back(name);
    for (const auto& n : names) ungrab(n);
    if (filterInstalled_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool GlobalHotkeys::available() const { return guiConnection() != nullptr; }

QString GlobalHotkeys::settingsKey(const QString& name) const { return QStringLiteral("shortcuts/") + name; }

void GlobalHotkeys::createName(const QString& name, std::optional<Shortcut> defaultShortcut) {
    // The first declaration wins: try_emplace leaves an existing default as it is. Nothing is
    // grabbed here.
    defaults_.try_emplace(name, defaultShortcut);
}

std::optional<Shortcut> GlobalHotkeys::shortcut(const QString& name) const {
    const QString key = settingsKey(name);
    // The presence of the key decides, not its value, so stored text that parse refuses also gives
    // none instead of falling back to the default.
    if (settings_.contains(key)) {
        // An empty stored text means the user cleared the shortcut on purpose.
        return Shortcut::parse(settings_.stringValue(key).toStdString());
    }
    auto it = defaults_.find(name);
    return it == defaults_.end() ? std::nullopt : it->second;
}

void GlobalHotkeys::setShortcut(const QString& name, std::optional<Shortcut> s) {
    // The choice is stored before the re-grab because grab reads the shortcut back through the
    // settings. ungrab can still release the old combination, as it works from the recorded Grab.
    settings_.setValue(settingsKey(name), s ? QString::fromStdString(s->text()) : QString());
    if (handlers_.count(name)) {
        ungrab(name);
        grab(name);
    }
}

void GlobalHotkeys::onKeyDown(const QString& name, std::function<void()> handler) {
    handlers_[name] = std::move(handler);
    if (!filterInstalled_ && QCoreApplication::instance()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        filterInstalled_ = true;
    }
    // The old grab goes first: grab overwrites the record in grabs_, and without that record the
    // earlier keycode could no longer be released.
    ungrab(name);
    grab(name);
}

void GlobalHotkeys::disable(const std::vector<QString>& names) {
    for (const auto& n : names) {
        ungrab(n);
        // Without a handler the name is inactive, so a later setShortcut, reset or resumeGrabs
        // does not grab it again. The stored choice and the default stay.
        handlers_.erase(n);
    }
}

void GlobalHotkeys::reset(const std::vector<QString>& names) {
    for (const auto& n : names) {
        // The key is removed, not emptied, since an empty value would count as a deliberate
        // clearing and hide the default.
        settings_.remove(settingsKey(n));
        if (handlers_.count(n)) {
            ungrab(n);
            grab(n);
        }
    }
}

std::optional<Shortcut> GlobalHotkeys::defaultShortcut(const QString& name) const {
    auto it = defaults_.find(name);
    return it == defaults_.end() ? std::nullopt : it->second;
}

void GlobalHotkeys::suspendGrabs() {
    // Only the step from 0 to 1 releases the grabs. handlers_ is left alone, so resumeGrabs knows
    // what to take again.
    if (suspended_++ > 0) return;
    std::vector<QString> names;
    for (const auto& [name, g] : grabs_) names.push_back(name);
    for (const auto& n : names) ungrab(n);
    emit grabsSuspendedChanged(true);
}

void GlobalHotkeys::resumeGrabs() {
    // A resume without a matching suspend is ignored, so the count never drops below zero. With
    // two suspensions, the first resume goes from 2 to 1 and returns; the second reaches 0 and
    // grabs again.
    if (suspended_ == 0 || --suspended_ > 0) return;
    // Working from handlers_ instead of a saved list of grabs picks up shortcuts changed during
    // the suspension and tries conflicting names afresh.
    for (const auto& [name, handler] : handlers_) {
        ungrab(name);
        grab(name);
    }
    emit grabsSuspendedChanged(false);
}

bool GlobalHotkeys::isHeldByAnotherClient(const Shortcut& s) const {
    xcb_connection_t* c = guiConnection();
    if (!c) return false;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, s.keysym);
    xcb_key_symbols_free(symbols);
    // The list is allocated by the library, ends with XCB_NO_SYMBOL and must be freed on every
    // path. A symbol that no key produces cannot be probed and counts as not held.
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
        std::free(codes);
        return false;
    }
    const xcb_keycode_t code = codes[0];
    std::free(codes);
    const std::uint16_t mods = xModifiers(s.modifiers);
    // Our own grabs must be ruled out before probing. X lets a client repeat its own grab, so the
    // probe would succeed and its clean-up would then release the working hot key.
    for (const auto& [name, g] : grabs_)
        if (g.keycode == code && g.modifiers == mods) return false; // ours
    const xcb_window_t root = rootOf(c);
    // All four requests are sent before the first check waits for the server, which saves a round
    // trip for each.
    std::vector<xcb_void_cookie_t> cookies;
    for (auto lock : kLockMasks)
        cookies.push_back(xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(mods | lock), code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (auto cookie : cookies)
        if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
            refused = true;
            std::free(err);
        }
    // Only a probe: whatever part was granted goes back at once.
    for (auto lock : kLockMasks) xcb_ungrab_key(c, code, root, static_cast<uint16_t>(mods | lock));
    xcb_flush(c);
    return refused;
}

void GlobalHotkeys::grab(const QString& name) {
    // The conflict mark describes the latest attempt only, so it is dropped even when the name now
    // has no shortcut or grabs are suspended.
    conflicts_.erase(name);
    if (suspended_ > 0) return;
    auto s = shortcut(name);
    xcb_connection_t* c = guiConnection();
    if (!s || !c) return;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, s->keysym);
    xcb_key_symbols_free(symbols);
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
        std::free(codes);
        log().error("hotkey_unmapped name=" + name.toStdString());
        return;
    }
    Grab g{codes[0], xModifiers(s->modifiers)};
    std::free(codes);
    const xcb_window_t root = rootOf(c);
    std::vector<xcb_void_cookie_t> cookies;
    for (auto lock : kLockMasks)
        cookies.push_back(xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(g.modifiers | lock), g.keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (auto cookie : cookies)
        if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
            refused = true;
            std::free(err);
        }
    // One refused variant out of the four is enough to give up, or the shortcut would work or fail
    // depending on the lock keys.
    if (refused) {
        // Another client holds the combination: give back the parts we did get and say so.
        for (auto lock : kLockMasks) xcb_ungrab_key(c, g.keycode, root, static_cast<uint16_t>(g.modifiers | lock));
        xcb_flush(c);
        conflicts_.insert(name);
        log().error("hotkey_conflict name=" + name.toStdString() + " shortcut=" + s->displayText());
        emit shortcutConflict(name, QString::fromStdString(s->displayText()));
        return;
    }
    // Recorded only after all four variants were granted, so the event filter and ungrab deal with
    // complete grabs.
    grabs_[name] = g;
}

void GlobalHotkeys::ungrab(const QString& name) {
    auto it = grabs_.find(name);
    if (it == grabs_.end()) return;
    // Without a connection there is nothing to release on the server, but the record is still
    // erased below.
    if (xcb_connection_t* c = guiConnection()) {
        const xcb_window_t root = rootOf(c);
        for (auto lock : kLockMasks)
            xcb_ungrab_key(c, it->second.keycode, root, static_cast<uint16_t>(it->second.modifiers | lock));
        xcb_flush(c);
    }
    grabs_.erase(it);
}

bool GlobalHotkeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client through SendEvent; masking it leaves the
    // plain event type.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Lock bits and mouse button bits are removed so the state can equal a recorded mask.
    // Shift+Super with Num Lock on arrives as 0x51 and becomes 0x41.
    const std::uint16_t state = key->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) &
                                (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
    for (const auto& [name, g] : grabs_) {
        if (g.keycode == key->detail && g.modifiers == state) {
            // Name and handler are copied because the signal or the handler may change grabs_ or
            // handlers_. The loop is left right afterwards, so the possibly invalid iterator is
            // not used again.
            QString pressed = name;
            auto handler = handlers_.count(pressed) ? handlers_[pressed] : nullptr;
            emit shortcutPressed(pressed);
            if (handler) handler();
            return true;
        }
    }
    return false;
}

} // namespace quillora::platform

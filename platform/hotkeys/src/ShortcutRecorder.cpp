/*
 * Records a new combination for one named hot key through a button that switches between idle and
 * listening. Starting suspends the global grabs and takes the keyboard; key presses are then
 * reduced to an unshifted symbol and the app's flags, and handleKey decides what they mean. A
 * refused combination keeps the recorder listening, while recording, clearing or cancelling ends
 * it. recording_ pairs each suspension with exactly one resume, made by stopRecording or the
 * destructor.
 */
#include "quillora/platform/ShortcutRecorder.h"

#include "quillora/platform/Logger.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quillora::platform {
namespace {

const Logger& log() {
    static const Logger logger("com.quillora", "hotkeys");
    return logger;
}

constexpr std::uint32_t kEscape = 0xff1b, kBackSpace = 0xff08, kDelete = 0xffff;

bool isModifierKeysym(std::uint32_t sym) {
    // Shift_L .. Hyper_R, ISO level shifts and Mode_switch.
    return (sym >= 0xffe1 && sym <= 0xffee) || (sym >= 0xfe01 && sym <= 0xfe13) || sym == 0xff7e;
}

// The key's symbol at shift level 0, so Shift+Super+9 stays "9" and not "parenleft".
std::uint32_t baseKeysym(const QKeyEvent& e) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    // On X11 the native scan code is the keycode, and column 0 of its symbols is the one without
    // Shift. If the lookup finds nothing, the symbol Qt reported is used.
    if (c && e.nativeScanCode() != 0) {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
        const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols, static_cast<xcb_keycode_t>(e.nativeScanCode()), 0);
        xcb_key_symbols_free(symbols);
        if (sym != XCB_NO_SYMBOL) return sym;
    }
    return e.nativeVirtualKey();
}

std::uint32_t flags(Qt::KeyboardModifiers m) {
    std::uint32_t f = 0;
    if (m & Qt::ShiftModifier) f |= Shortcut::shift;
    if (m & Qt::ControlModifier) f |= Shortcut::control;
    if (m & Qt::AltModifier) f |= Shortcut::alt;
    if (m & Qt::MetaModifier) f |= Shortcut::super;
    return f;
}

} // namespace

ShortcutRecorder::ShortcutRecorder(GlobalHotkeys& hotkeys, QString name, QWidget* parent)
    : QPushButton(parent), hotkeys_(hotkeys), name_(std::move(name)) {
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleName(QStringLiteral("Shortcut ") + name_);
    connect(this, &QPushButton::clicked, this, [this] {
        if (recording_) stopRecording();
        else startRecording();
    });
    refreshText();
}

ShortcutRecorder::~ShortcutRecorder() {
    // The keyboard and the suspension outlast the widget, so they must be given back here, or the
    // app's hot keys would stay off. The GlobalHotkeys object must therefore outlive the recorder.
    if (recording_) {
        releaseKeyboard();
        hotkeys_.resumeGrabs();
    }
}

QString ShortcutRecorder::shortcutText() const {
    const auto s = hotkeys_.shortcut(name_);
    return s ? QString::fromStdString(s->displayText()) : QStringLiteral("Record Shortcut");
}

void ShortcutRecorder::refreshText() {
    if (!recording_) setText(shortcutText());
    else if (!refusal_.isEmpty()) setText(refusal_);
    else setText(QStringLiteral("Type shortcut"));
    setDown(recording_);
}

void ShortcutRecorder::startRecording() {
    if (recording_ || !isEnabled()) return;
    recording_ = true;
    refusal_.clear();
    // Our own grabs would swallow the combinations the user is about to press.
    hotkeys_.suspendGrabs();
    // Focus is needed even when recording is started from code, because losing it is one of the
    // ways listening ends.
    setFocus(Qt::MouseFocusReason);
    grabKeyboard();
    log().info("shortcut_recording name=" + name_.toStdString());
    refreshText();
}

void ShortcutRecorder::stopRecording() {
    if (!recording_) return;
    // Cleared first, so a nested call from a focus or hide event returns at once and the grabs are
    // resumed only once.
    recording_ = false;
    refusal_.clear();
    releaseKeyboard();
    hotkeys_.resumeGrabs();
    refreshText();
}

ShortcutRecorder::Outcome ShortcutRecorder::handleKey(std::uint32_t keysym, std::uint32_t modifiers) {
    // Modifier keys arrive as presses of their own; ignoring them lets the user hold Ctrl while
    // reaching for the next key.
    if (!recording_ || keysym == 0 || isModifierKeysym(keysym)) return Outcome::ignored;
    const std::uint32_t chord = modifiers & (Shortcut::control | Shortcut::alt | Shortcut::super);
    // Escape, Backspace and Delete have their special meaning only without modifiers, so
    // Ctrl+Escape can be recorded. Shift+Escape falls through and is refused as bare.
    if (modifiers == 0 && keysym == kEscape) {
        stopRecording();
        return Outcome::cancelled;
    }
    if (modifiers == 0 && (keysym == kBackSpace || keysym == kDelete)) {
        // stopRecording repaints the label with the old shortcut, which is why refreshText runs
        // again after the change is stored.
        stopRecording();
        hotkeys_.setShortcut(name_, std::nullopt);
        log().info("shortcut_cleared name=" + name_.toStdString());
        refreshText();
        if (onChange) onChange();
        return Outcome::cleared;
    }
    Shortcut s{keysym, modifiers & (Shortcut::control | Shortcut::alt | Shortcut::shift | Shortcut::super)};
    // Shift alone does not count: Shift+A has modifiers 0x20000 but a chord of 0. Recording goes
    // on, with the reason shown on the button.
    if (chord == 0) {
        refusal_ = QStringLiteral("Add Ctrl, Alt or Super");
        log().info("shortcut_refused name=" + name_.toStdString() + " shortcut=" + s.displayText() + " reason=bare");
        refreshText();
        return Outcome::refusedBareKey;
    }
    // The app's own grabs are suspended while listening, so a refusal here comes from another
    // client.
    if (hotkeys_.isHeldByAnotherClient(s)) {
        refusal_ = QStringLiteral("In use by another app");
        log().info("shortcut_refused name=" + name_.toStdString() + " shortcut=" + s.displayText() + " reason=taken");
        refreshText();
        return Outcome::refusedHeldByAnotherClient;
    }
    stopRecording();
    hotkeys_.setShortcut(name_, s);
    log().info("shortcut_recorded name=" + name_.toStdString() + " shortcut=" + s.displayText());
    refreshText();
    // Called last, so the callback already finds the new shortcut stored and recording ended.
    if (onChange) onChange();
    return Outcome::recorded;
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* e) {
    if (!recording_) return QPushButton::keyPressEvent(e);
    handleKey(baseKeysym(*e), flags(e->modifiers()));
    // Ignored and refused keys are accepted too, so they do not travel on to the parent widget.
    e->accept();
}

void ShortcutRecorder::keyReleaseEvent(QKeyEvent* e) {
    if (!recording_) return QPushButton::keyReleaseEvent(e);
    // The button is held down while recording, so the base class would take the release of a key
    // such as Space as a click and stop the recording.
    e->accept();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* e) {
    // The keyboard grab keeps keys coming while recording; only a real loss of focus to another
    // part of the app ends it.
    if (recording_ && e->reason() != Qt::ActiveWindowFocusReason && e->reason() != Qt::PopupFocusReason) stopRecording();
    QPushButton::focusOutEvent(e);
}

void ShortcutRecorder::hideEvent(QHideEvent* e) {
    // Does nothing when idle. While recording, it keeps a hidden button from holding the keyboard.
    stopRecording();
    QPushButton::hideEvent(e);
}

} // namespace quillora::platform

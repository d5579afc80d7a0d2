#include "quillora/shell/HotkeyManager.h"

#include <QApplication>
#include <QKeyEvent>

namespace quillora::shell {

using platform::Shortcut;

const std::vector<QString>& allShortcutNames() {
    static const std::vector<QString> names = {"fullScreen",   "regionCapture",  "scrollingCapture", "copyLatest",
                                               "recordToggle", "annotateLatest", "newWhiteboard"};
    return names;
}

void declareShortcutNames(platform::GlobalHotkeys& hotkeys) {
    const std::uint32_t shiftSuper = Shortcut::shift | Shortcut::super;
    hotkeys.createName("fullScreen", Shortcut{'1', shiftSuper});
    hotkeys.createName("regionCapture", Shortcut{'2', shiftSuper});
    hotkeys.createName("copyLatest", Shortcut{'d', shiftSuper});
    hotkeys.createName("recordToggle", Shortcut{'0', shiftSuper});
    hotkeys.createName("scrollingCapture", Shortcut{'7', shiftSuper});
    hotkeys.createName("annotateLatest", std::nullopt);
    hotkeys.createName("newWhiteboard", std::nullopt);
}

void disableGlobalShortcuts(platform::GlobalHotkeys& hotkeys) {
    for (const auto& name : allShortcutNames()) hotkeys.disable({name});
}

std::vector<std::string> shortcutKeycaps(const Shortcut& shortcut) {
    std::vector<std::string> caps;
    const std::pair<std::uint32_t, const char*> order[] = {
        {Shortcut::control, "Ctrl"}, {Shortcut::alt, "Alt"}, {Shortcut::shift, "Shift"}, {Shortcut::super, "Super"}};
    for (auto [flag, name] : order)
        if (shortcut.modifiers & flag) caps.emplace_back(name);
    // The display text minus its modifier names leaves the key's own text.
    std::string text = shortcut.displayText();
    std::string key;
    size_t start = 0;
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        bool isModifier = false;
        for (const char* m : platform::kModifierNames)
            if (part == m) isModifier = true;
        if (!isModifier && !part.empty()) key = key.empty() ? part : key + "+" + part;
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    const auto first = key.find_first_not_of(" \t");
    if (first != std::string::npos) caps.push_back(key.substr(first, key.find_last_not_of(" \t") - first + 1));
    return caps;
}

HotkeyManager::HotkeyManager(platform::GlobalHotkeys& hotkeys) : hotkeys_(hotkeys) {}

void HotkeyManager::registerShortcuts() {
    auto bind = [this](const QString& name, std::function<void()> HotkeyManager::*callback) {
        hotkeys_.onKeyDown(name, [this, callback] {
            if (auto& f = this->*callback) f();
        });
    };
    bind("fullScreen", &HotkeyManager::onFullScreenCapture);
    bind("regionCapture", &HotkeyManager::onRegionCapture);
    // The scrolling capture gives way to any other name that already uses the same keys.
    if (auto mine = hotkeys_.shortcut("scrollingCapture")) {
        for (const auto& other : allShortcutNames()) {
            if (other == "scrollingCapture") continue;
            if (auto theirs = hotkeys_.shortcut(other); theirs && *theirs == *mine) {
                hotkeys_.setShortcut("scrollingCapture", std::nullopt);
                break;
            }
        }
    }
    bind("scrollingCapture", &HotkeyManager::onScrollingCapture);
    bind("copyLatest", &HotkeyManager::onCopyLatest);
    bind("recordToggle", &HotkeyManager::onRecordToggle);
    bind("annotateLatest", &HotkeyManager::onAnnotateLatest);
    bind("newWhiteboard", &HotkeyManager::onNewWhiteboard);
}

FooterShortcutsModel::FooterShortcutsModel(platform::GlobalHotkeys& hotkeys, platform::Settings& settings, QObject* parent)
    : QObject(parent), hotkeys_(hotkeys) {
    refresh();
    connect(&settings, &platform::Settings::changed, this, [this] { refresh(); }, Qt::QueuedConnection);
}

void FooterShortcutsModel::refresh() {
    auto keys = [this](const char* name) -> Keys {
        auto s = hotkeys_.shortcut(name);
        if (!s) return std::nullopt;
        return shortcutKeycaps(*s);
    };
    fullScreenKeys = keys("fullScreen");
    scrollingCaptureKeys = keys("scrollingCapture");
    regionCaptureKeys = keys("regionCapture");
    copyLatestKeys = keys("copyLatest");
    recordToggleKeys = keys("recordToggle");
    annotateLatestKeys = keys("annotateLatest");
    newWhiteboardKeys = keys("newWhiteboard");
    Q_EMIT changed();
}

bool ShortcutRecorderGuard::swallows(std::uint32_t modifierFlags, std::uint32_t keysym) const {
    if (!isAnyRecorderActive) return false;
    const std::uint32_t flags = modifierFlags & Shortcut::deviceIndependentMask;
    return flags == (Shortcut::shift | Shortcut::super) && keysym == '6';
}

bool ShortcutRecorderGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && isAnyRecorderActive) {
        auto* key = static_cast<QKeyEvent*>(event);
        std::uint32_t flags = 0;
        const auto mods = key->modifiers();
        if (mods & Qt::ShiftModifier) flags |= Shortcut::shift;
        if (mods & Qt::ControlModifier) flags |= Shortcut::control;
        if (mods & Qt::AltModifier) flags |= Shortcut::alt;
        if (mods & Qt::MetaModifier) flags |= Shortcut::super;
        // Caps Lock counts as a modifier here: with it on, the combination is not the filtered one.
        if (key->nativeModifiers() & 0x2) flags |= Shortcut::capsLock;
        const std::uint32_t sym = key->nativeVirtualKey();
        if (swallows(flags, sym == '^' ? '6' : sym)) {
            QApplication::beep();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quillora::shell

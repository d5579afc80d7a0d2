#pragma once
// The seven named global shortcuts and the actions they start.
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/Settings.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::shell {

// The names in their fixed order; the name text is the identity under which a choice is stored.
const std::vector<QString>& allShortcutNames();

// Declares every name with its default (Shift+Super+1, 2, 7, 0, D; none for the last two).
void declareShortcutNames(platform::GlobalHotkeys& hotkeys);
void disableGlobalShortcuts(platform::GlobalHotkeys& hotkeys);

// The keycaps of a shortcut: the modifiers in the order Ctrl, Alt, Shift, Super, then the key.
std::vector<std::string> shortcutKeycaps(const platform::Shortcut& shortcut);

class HotkeyManager {
public:
    explicit HotkeyManager(platform::GlobalHotkeys& hotkeys);

    std::function<void()> onFullScreenCapture;
    std::function<void()> onRegionCapture;
    std::function<void()> onScrollingCapture;
    std::function<void()> onCopyLatest;
    std::function<void()> onRecordToggle;
    std::function<void()> onAnnotateLatest;
    std::function<void()> onNewWhiteboard;

    // Registers the seven key-down handlers (called once, after the callbacks are set). Handlers
    // read the callback when the key is pressed, so callbacks replaced later take effect.
    void registerShortcuts();

private:
    platform::GlobalHotkeys& hotkeys_;
};

// Keycap lists of every shortcut, kept current on every settings change, for the gallery footer.
class FooterShortcutsModel : public QObject {
    Q_OBJECT
public:
    FooterShortcutsModel(platform::GlobalHotkeys& hotkeys, platform::Settings& settings, QObject* parent = nullptr);
    using Keys = std::optional<std::vector<std::string>>;
    Keys fullScreenKeys, scrollingCaptureKeys, regionCaptureKeys, copyLatestKeys, recordToggleKeys, annotateLatestKeys,
        newWhiteboardKeys;
    void refresh();

Q_SIGNALS:
    void changed();

private:
    platform::GlobalHotkeys& hotkeys_;
};

// Swallows Shift+Super+6 while a shortcut recorder is capturing keys, so it never reaches the recorder.
class ShortcutRecorderGuard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isAnyRecorderActive = false;
    // Whether a key press with these (device-independent) modifier flags and key would be swallowed.
    bool swallows(std::uint32_t modifierFlags, std::uint32_t keysym) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace quillora::shell

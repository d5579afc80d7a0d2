#pragma once
// The editor of one named global shortcut. A click starts listening: the global grabs are given
// back and the keyboard is held so every combination reaches the recorder; the next key with
// Ctrl, Alt or Super (Shift may be added) becomes the name's shortcut. A bare key (or Shift
// alone) is refused, as is a combination another client holds; Escape cancels, Backspace or
// Delete clears the name. Listening ends on any outcome, when the recorder loses focus or hides.
#include "quillora/platform/GlobalHotkeys.h"

#include <QPushButton>
#include <functional>

namespace quillora::platform {

class ShortcutRecorder : public QPushButton {
    Q_OBJECT
public:
    enum class Outcome { recorded, cleared, cancelled, ignored, refusedBareKey, refusedHeldByAnotherClient };

    ShortcutRecorder(GlobalHotkeys& hotkeys, QString name, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    const QString& name() const { return name_; }
    bool isRecording() const { return recording_; }
    void startRecording();
    void stopRecording();
    // One key of a recording: the key's symbol without Shift applied and the app's modifier
    // flags (Shortcut::shift, ...). Applies the outcome; the key events of the widget end here.
    Outcome handleKey(std::uint32_t keysym, std::uint32_t modifiers);
    // The text shown while idle: the shortcut ("Shift+Super+1") or "Record Shortcut".
    QString shortcutText() const;
    // Why the last combination was refused, until the next key or the end of recording.
    const QString& refusal() const { return refusal_; }

    // After every change of the name's shortcut (recorded or cleared).
    std::function<void()> onChange;

protected:
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void refreshText();

    GlobalHotkeys& hotkeys_;
    QString name_;
    bool recording_ = false;
    QString refusal_;
};

} // namespace quillora::platform

#pragma once
// The backdrop chooser popped up from the edit bar's "Background" chip: swatches (None, Mark, Dusk,
// Ink, Paper, Custom Color), the shape, padding, corners and shadow, "Use for new recordings" and
// "Reset". Every change is reported as a preview or a commit; the custom colour comes from a
// non-modal colour dialog whose last colour is committed 0.4 s after it settles or when it closes.
// The dialog is driven by a colour picker that the viewer keeps: the pop-up closes as soon as the
// user works in the dialog, and the colours chosen there must still reach the recording.
#include "quillora/recordingcore/VideoBackdrop.h"

#include <QColorDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QGraphicsOpacityEffect;
class QSlider;
class QLabel;
class QPushButton;

namespace quillora::platform {
class Settings;
}

namespace quillora::viewer {

using BackdropChange = std::function<void(std::optional<recordingcore::VideoBackdrop>, bool commit)>;

// The custom colour's dialog and its reports: every colour is a preview at once and a commit 0.4 s
// after the last one, or at once when the dialog closes. Outlives the pop-ups that open it.
class BackdropColorPicker final : public QObject {
public:
    explicit BackdropColorPicker(QObject* parent = nullptr);
    ~BackdropColorPicker() override;

    BackdropChange onChange;
    // The backdrop that colour changes start from (the viewer's current one).
    std::optional<recordingcore::VideoBackdrop> current;
    const std::optional<recordingcore::VideoBackdrop>& picked() const { return picked_; }
    // Told each new picked backdrop; `owner` is the one that set it (a pop-up, gone before long).
    void follow(QObject* owner, std::function<void(const recordingcore::VideoBackdrop&)> onPicked);
    void unfollow(QObject* owner);

    void open(const recordingcore::VideoBackdrop& backdrop);
    void applyPanelColor(const QColor& color);
    QColorDialog* dialog() const { return dialog_; }

private:
    void commitPending();
    QPointer<QColorDialog> dialog_;
    QTimer pendingSave_;
    std::optional<recordingcore::VideoBackdrop> picked_;
    QObject* follower_ = nullptr;
    std::function<void(const recordingcore::VideoBackdrop&)> onPicked_;
};

class BackdropPanel final : public QWidget {
public:
    using Change = BackdropChange;
    // `memory` may be null (nothing remembered); `picker` belongs to the caller and may outlive the panel.
    BackdropPanel(std::optional<recordingcore::VideoBackdrop> backdrop, Change onChange, BackdropColorPicker* picker,
                  recordingcore::BackdropMemory* memory = nullptr);
    ~BackdropPanel() override;
    void popUp(QWidget* anchor);

    // The settings the panel remembers backdrops in; none: nothing is remembered.
    static void setMemorySettings(platform::Settings* settings);

    const recordingcore::VideoBackdrop& draft() const { return draft_; }
    bool isOn() const { return on_; }
    void pickFill(std::optional<recordingcore::VideoBackdrop::Fill> fill); // none: "None"
    void setShape(recordingcore::VideoBackdrop::Aspect aspect);
    void reset();
    bool isDefaultLayout() const;
    // How long a slider moved by the keyboard or the wheel stays still before its value is chosen:
    // a key held down, or a run of presses, is one choice and one undo step.
    static constexpr int keyboardSettleMs = 400;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void commitDraft(bool commit);
    void sync();
    recordingcore::VideoBackdrop draft_;
    bool on_ = false;
    Change onChange_;
    std::unique_ptr<recordingcore::BackdropMemory> ownMemory_;
    recordingcore::BackdropMemory* memory_ = nullptr;
    QButtonGroup* swatches_ = nullptr;
    // The shape: a segmented control, one segment per aspect.
    QButtonGroup* shape_ = nullptr;
    QGraphicsOpacityEffect* dimmed_ = nullptr;
    QSlider* padding_ = nullptr;
    QSlider* corners_ = nullptr;
    QSlider* shadow_ = nullptr;
    QLabel* paddingValue_ = nullptr;
    QLabel* cornersValue_ = nullptr;
    QLabel* shadowValue_ = nullptr;
    QCheckBox* forNew_ = nullptr;
    QPushButton* reset_ = nullptr;
    QWidget* controls_ = nullptr;
    QPointer<BackdropColorPicker> picker_;
    bool syncing_ = false;
    // The pending choice of a slider moved without the mouse.
    QTimer settle_;
};

} // namespace quillora::viewer

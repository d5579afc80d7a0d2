#pragma once
// The backdrop chooser popped up from the edit bar's "Background" chip: swatches (None, Mark, Dusk,
// Ink, Paper, Custom Color), the shape, padding, corners and shadow, "Use for new recordings" and
// "Reset". Every change is reported as a preview or a commit; the custom colour comes from a
// non-modal colour dialog whose last colour is committed 0.4 s after it settles or when it closes.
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
class QComboBox;
class QSlider;
class QLabel;
class QPushButton;

namespace quillora::platform {
class Settings;
}

namespace quillora::viewer {

class BackdropPanel final : public QWidget {
public:
    using Change = std::function<void(std::optional<recordingcore::VideoBackdrop>, bool commit)>;
    // `memory` may be null (nothing remembered).
    BackdropPanel(std::optional<recordingcore::VideoBackdrop> backdrop, Change onChange,
                  recordingcore::BackdropMemory* memory = nullptr);
    ~BackdropPanel() override;
    void popUp(QWidget* anchor);

    // The settings the panel remembers backdrops in; none: nothing is remembered.
    static void setMemorySettings(platform::Settings* settings);

    const recordingcore::VideoBackdrop& draft() const { return draft_; }
    bool isOn() const { return on_; }
    void pickFill(std::optional<recordingcore::VideoBackdrop::Fill> fill); // none: "None"
    void setShape(recordingcore::VideoBackdrop::Aspect aspect);
    void applyPanelColor(const QColor& color);
    void reset();
    bool isDefaultLayout() const;
    QColorDialog* colorDialog() const { return colorDialog_; }

private:
    void commitDraft(bool commit);
    void sync();
    recordingcore::VideoBackdrop draft_;
    bool on_ = false;
    Change onChange_;
    std::unique_ptr<recordingcore::BackdropMemory> ownMemory_;
    recordingcore::BackdropMemory* memory_ = nullptr;
    QButtonGroup* swatches_ = nullptr;
    QComboBox* shape_ = nullptr;
    QSlider* padding_ = nullptr;
    QSlider* corners_ = nullptr;
    QSlider* shadow_ = nullptr;
    QLabel* paddingValue_ = nullptr;
    QLabel* cornersValue_ = nullptr;
    QLabel* shadowValue_ = nullptr;
    QCheckBox* forNew_ = nullptr;
    QPushButton* reset_ = nullptr;
    QWidget* controls_ = nullptr;
    QPointer<QColorDialog> colorDialog_;
    QTimer pendingSave_;
    std::optional<recordingcore::VideoBackdrop> picked_;
    bool syncing_ = false;
};

} // namespace quillora::viewer

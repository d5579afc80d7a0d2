#pragma once
// The region capture: an area dragged in the picker helper, or a window or pane picked in the
// app's own picker while Space is held; the watchdog; the save, copy and announcement; the one
// end step that logs its reason. Owned by the app delegate, which hands in what it needs.
#include "quillora/platform/OwnedThreads.h"
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/capture/region/PickMap.h"
#include "quillora/capture/region/RegionCaptureState.h"
#include "quillora/capture/region/ToolProcess.h"
#include "quillora/shell/ThumbnailToast.h"
#include "quillora/shell/region/AreaSelection.h"

#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <functional>
#include <memory>

namespace quillora::library {
class ImageStore;
}

namespace quillora::shell::region {

class RegionCaptureFlow : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        library::ImageStore& imageStore;
        capture::ScreenCaptureManager& captureManager;
        ThumbnailToast& toast;
        std::function<bool()> isCapturing;
        std::function<void(bool)> setIsCapturing;
        std::function<bool()> recordingBusy;                 // the recording coordinator is not idle
        std::function<void(const QString&)> showPermissionAlert;
        std::function<void()> removeGalleryClickMonitors;
        std::function<void()> restoreGalleryClickMonitors;   // only when the gallery panel is shown
        std::function<void()> handOffSignal;                 // status icon and update check
        std::function<void()> warmUpTextRecognition;
        std::filesystem::path pickerProgram;                 // quillora-picker
        // Where the flow's own Space tap watches the keyboard while the helper runs; none: the
        // X11 input thread's raw key events (X11KeyTapSource::watching). Tests replace it.
        std::shared_ptr<cr::KeyTapSource> spaceSource;
        // Owns the threads the area picker's panels let go (their look-ups), joined off the GUI
        // thread; none: each panel keeps its own.
        std::shared_ptr<platform::OwnedThreads> reaper;
    };

    // What switched a pass from the helper's area drag to the own picker: the flow's Space tap,
    // or, only when that tap could not be installed, the helper's "space down" report.
    enum class SpaceSwitch { spaceTap, helperReport };

    explicit RegionCaptureFlow(Dependencies dependencies, QObject* parent = nullptr);
    ~RegionCaptureFlow() override;

    void startRegionCapture();
    cr::CaptureWatch::Phase regionCapturePhase(const cr::RegionCapture& capture) const;
    void endRegionCapture(std::shared_ptr<cr::RegionCapture> capture, cr::RegionCaptureEnd reason);

    const std::shared_ptr<cr::RegionCapture>& regionCapture() const { return regionCapture_; }
    AreaSelection* areaSelection() const { return areaSelection_; }

    // Every line the helper writes, on the GUI thread (tests wait for "ready").
    std::function<void(const std::string&)> onToolLine;
    // Every switch to the own picker, on the GUI thread, with what drove it (tests and the benchmark).
    std::function<void(SpaceSwitch)> onAreaPickerShown;

Q_SIGNALS:
    void captureEnded(QString reason, QString file);

private:
    void runRegionCapture(std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen);
    // One pass's own picker and what it needs to be shown; shared by the Space tap's callbacks
    // and the helper's report.
    struct Pass {
        std::weak_ptr<cr::RegionCapture> capture;
        std::shared_ptr<cr::SelectionRound> round;
        QPointer<AreaSelection> picker;
        QPointer<QScreen> screen;
        std::shared_ptr<cr::SystemSelection> selection;
        std::shared_ptr<cr::SpaceKeyTap> space;
        bool helperReportsSpace = false; // the tap could not be installed
    };
    void showAreaPicker(const Pass& pass, SpaceSwitch via);
    void spaceReleased(const Pass& pass);
    void toolLine(const std::shared_ptr<Pass>& pass, const std::string& line);
    void collectToolCapture(int status, std::filesystem::path url, std::shared_ptr<Pass> pass, std::shared_ptr<cr::RegionCapture> capture);
    void areaPicked(std::optional<AreaCapture> choice, std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen);
    void regionWatchdogTick();
    capture::ScreenCaptureManager::SavedCapture captureAreaChoice(const AreaCapture& choice,
                                                                  const std::shared_ptr<cr::CaptureTicket>& ticket);
    std::optional<capture::ScreenCaptureManager::SavedCapture> finishToolCapture(int status, const std::filesystem::path& url);
    // Save step (20 s) off the GUI thread, then copy, card picture and announcement on it.
    void saveCopyAnnounce(std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen,
                          std::function<std::optional<capture::ScreenCaptureManager::SavedCapture>()> save);
    void fail(std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen, std::exception_ptr error);
    std::filesystem::path newCaptureFile() const;
    // The clipboard's change count as the ticket and the announcement compare it.
    static long clipboardChangeCount();

    Dependencies d_;
    std::shared_ptr<cr::RegionCapture> regionCapture_;
    std::shared_ptr<cr::SystemSelection> systemSelection_;
    QPointer<AreaSelection> areaSelection_;
    std::shared_ptr<cr::PickMap> pickMap_;
    QTimer watchdog_;
    // The save workers; declared last so they end before what they use goes.
    platform::OwnedThreads saveWork_;
};

} // namespace quillora::shell::region

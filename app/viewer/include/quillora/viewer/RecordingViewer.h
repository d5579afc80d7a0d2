#pragma once
// The controller of one screen recording in the unified viewer window: it plays the movie within
// its saved trim, keeps the edit bar, footer and transcript states in step with the player, turns
// the edit bar's controls, keys and zoom gestures into player operations or descriptor edits
// (each written, mirrored into the recording folder's manifest, announced and undoable), and hosts
// the backdrop stage and the transcript sidebar.
#include "quillora/common/ServiceSupport.h"
#include "quillora/editor/RecordingContent.h"
#include "quillora/library/ImageEntry.h"
#include "quillora/recordingcore/RecordingDescriptor.h"
#include "quillora/recordingcore/RecordingManifestReader.h"
#include "quillora/recordingcore/TranscriptParagraphs.h"
#include "quillora/recordingcore/ViewerState.h"
#include "quillora/recordingcore/ZoomGestures.h"
#include "quillora/viewer/BackdropPanel.h"
#include "quillora/viewer/MoviePlayer.h"
#include "quillora/viewer/TranscriptSidebar.h"
#include "quillora/viewer/ViewerViews.h"
#include "quillora/platform/OwnedThreads.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUndoStack>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace quillora::viewer {

class ScreenSaverInhibitor;

class RecordingViewer final : public QObject, public editor::RecordingContent {
public:
    struct Options {
        bool withSound = true;                        // off: pictures only, no sound server
        std::filesystem::path recordingsRoot;         // empty: the standard root
        bool autoplay = true;                         // the viewer plays as soon as it opens
        std::optional<double> pausedAt;               // open paused at this movie time instead
        bool inhibitScreenSaver = true;
        // Where the viewer's background reads run and are joined: the app's reaper, so a viewer that
        // goes never waits for them on the GUI thread. None: the viewer keeps its own (tests).
        std::shared_ptr<platform::OwnedThreads> threads;
        // Whether a recording is under way (counting down, starting, recording or paused) and the
        // signal of its changes: meanwhile the zoom preview runs 30 times a second instead of 60, to
        // leave the recorder the time. None: never under way.
        std::function<bool()> isRecordingActive;
        services::ChangeSignal* recordingActivityChanged = nullptr;
    };
    enum class ZoomGestureSource { pinch, cmdScroll, pan };

    explicit RecordingViewer(library::ImageEntry entry, Options options);
    explicit RecordingViewer(library::ImageEntry entry) : RecordingViewer(std::move(entry), Options{}) {}
    ~RecordingViewer() override;

    // RecordingContent
    QWidget* buildContent() override;
    void togglePlayback() override;
    void endTrim(bool commit) override;
    bool hasTranscript() const override { return hasTranscript_; }
    bool isScriptVisible() const override { return scriptVisible_; }
    void setScriptVisible(bool visible) override;
    bool handleKey(const QKeyEvent& event) override;
    void undoEdit(bool redo) override;
    bool canUndoEdit(bool redo) const override;
    bool isPlaying() const override { return player_ && player_->isPlaying(); }
    void pause() override;
    std::optional<QImage> frameAtPlayhead() const override;

    // Further operations (keys, edit bar, tests).
    void beginTrim();
    void toggleMute();
    void setBackdrop(const std::optional<recordingcore::VideoBackdrop>& backdrop, bool commit);
    void setSpeed(recordingcore::PlaybackSpeed speed);
    void skip(double seconds);
    void seekFromEditBar(double editBarTime, bool resume);
    void pauseAndSeek(double editBarTime);
    double clampToPlayableRange(double t) const;
    void applyZoomCommit(const recordingcore::ZoomSegment& segment, const std::vector<QUuid>& replacing);
    void deleteSelectedSegments(const std::set<QUuid>& ids);
    void toggleVideoOnlyFullScreen();
    // Zoom gestures (Ctrl+wheel, pinch, drag pan), positions in the player view.
    void beginZoomGesture(ZoomGestureSource source, QPointF at);
    void commitZoomGesture();
    // Ctrl went down: a Ctrl-scroll zoom begins at the pointer when it is over the video.
    void beginCtrlScrollZoom();
    void updateZoomPreview(double movieTime);

    // State for the views and for tests.
    MoviePlayer* player() const { return player_.get(); }
    PlaybackContainer* container() const { return container_; }
    VideoView* playerView() const { return video_; }
    EditBar* editBar() const { return editBar_; }
    TranscriptSidebar* transcriptSidebar() const { return sidebar_; }
    QUndoStack* undoStack();
    const std::filesystem::path& descriptorPath() const { return descriptorPath_; }
    const std::optional<recordingcore::ViewerDescriptor>& descriptor() const { return descriptor_; }
    const recordingcore::ViewerFooterState& footerState() const { return footer_; }
    const recordingcore::TrimState& trimState() const { return trim_; }
    const recordingcore::EditBarState& editBarState() const { return bar_; }
    const recordingcore::PlaybackState& playbackState() const { return playback_; }
    bool hasGesture() const { return gesture_.has_value(); }
    // Milliseconds between the zoom preview's updates while playing.
    int zoomObserverInterval() const { return zoomObserver_.interval(); }
    bool videoOnlyFullScreen() const { return videoOnlyFullscreen_; }
    // Told once when the first frame (at the paused-at time when one was asked) is on screen.
    std::function<void()> onFirstFramePainted;

    // The trim start that separates edit bar time from movie time.
    double trimStart() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readDescriptor();
    void readExtras();
    void afterWrite();
    bool write(const std::function<recordingcore::RecordingDescriptor::WriteOutcome()>& writer);
    void applyTrimToPlayer();
    void refreshEditBar();
    void refreshTranscriptWindow();
    std::vector<float> trimmedWaveformPeaks() const;
    void startWaveformExtraction();
    void anchorClock(bool playing, bool exact, double editBarTime);
    void observe();
    void restoreTrim(const std::vector<recordingcore::ZoomSegment>& oldSegments, recordingcore::TrimOffsets oldTrim);
    void saveZoomEdits(const std::vector<recordingcore::ZoomSegment>& segments);
    void pushUndo(const QString& name, std::function<void()> undo, std::function<void()> redo);
    void setVideoOnlyChrome(bool hidden);
    void applyZoomTransform(const recordingcore::ZoomState& state);
    void panBy(QPointF delta);
    bool canBeginPan() const;
    void installGestureHandlers();
    void showBackdropPanel();
    std::optional<double> zoomCommitSnapTime(const recordingcore::ZoomSegment& segment, double beginPlayhead) const;
    void replaceZoomObserver(bool recordingActive);

    library::ImageEntry entry_;
    Options options_;
    // Joins the waveform read and the player's worker once this viewer let them go.
    std::shared_ptr<platform::OwnedThreads> threads_;
    std::filesystem::path descriptorPath_;
    std::filesystem::path moviePath_;
    std::optional<recordingcore::ViewerDescriptor> descriptor_;
    std::optional<recordingcore::RecordingManifestReader> manifest_;
    bool savedMuted_ = false;
    std::optional<recordingcore::VideoBackdrop> savedBackdrop_;

    std::unique_ptr<MoviePlayer> player_;
    QPointer<PlaybackContainer> container_;
    QPointer<VideoView> video_;
    QPointer<BackdropStage> stage_;
    QPointer<EditBar> editBar_;
    QPointer<TranscriptSidebar> sidebar_;
    QPointer<BackdropPanel> backdropPanel_;
    QPointer<BackdropColorPicker> colorPicker_;
    std::unique_ptr<ScreenSaverInhibitor> inhibitor_;

    recordingcore::ViewerFooterState footer_;
    recordingcore::TrimState trim_;
    recordingcore::EditBarState bar_;
    recordingcore::PlaybackState playback_;
    std::optional<recordingcore::SidebarWidthSpring> spring_;
    QTimer springTimer_;
    QTimer timeObserver_;
    QTimer zoomObserver_;
    std::optional<bool> zoomObserverForActive_;
    services::ChangeSignal::Connection zoomActivity_;
    QTimer panIdleTimer_;
    bool hasTranscript_ = false;
    bool scriptVisible_ = false;
    bool videoOnlyFullscreen_ = false;
    std::optional<bool> savedToolbarVisible_;
    bool firstFrameTold_ = false;
    bool resizeInProgress_ = false;
    std::optional<recordingcore::ZoomSegment> segmentDragPreview_;
    std::optional<recordingcore::ZoomGestureController> gesture_;
    std::optional<ZoomGestureSource> gestureSource_;
    std::optional<double> gestureBeginPlayhead_;
    double cmdScrollMultiplier_ = 1;
    QPointF lastDragPanTranslation_;
    std::optional<int> sourceShortEdgePx_;

    std::vector<float> fullWaveformPeaks_;
    std::vector<recordingcore::TranscriptParagraph> fullParagraphs_;
    std::vector<recordingcore::InterParagraphGap> fullPauseGaps_;
    // The waveform read runs on `threads_` and is only told to stop when the viewer goes.
    bool waveformRunning_ = false;
    std::shared_ptr<std::atomic<bool>> waveformCancel_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace quillora::viewer

#pragma once
// The recording viewer's widgets: the player view with its zoom, the playback container that lays
// out the backdrop stage, the video, the edit bar and the transcript sidebar, and the edit bar
// with its waveform, zoom segments strip and trim overlay. They keep no model: they draw the
// viewer's states and hand every action back through callbacks.
#include "quillora/platform/OwnedThreads.h"
#include "quillora/recordingcore/ViewerState.h"
#include "quillora/recordingcore/ZoomSegment.h"
#include "quillora/recordingcore/ZoomState.h"

#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QWheelEvent;

namespace quillora::viewer {

namespace rc = quillora::recordingcore;

// The colours of the edit bar and trim mode.
QColor playheadPink();
QColor trimYellow();

enum class GesturePhase { began, changed, ended };

// The video, fitted whole into the view (bars where the aspect differs), magnified about a focus
// point by the zoom preview.
class VideoView final : public QWidget {
public:
    explicit VideoView(QWidget* parent = nullptr);
    void setFrame(const QImage& frame);
    const QImage& frame() const { return frame_; }
    void setVideoAspect(double aspect);
    // Scale g ≥ 1 and a focus in video units (x from the left, y from the bottom).
    void setZoom(double scale, double focusX, double focusY);
    double zoomScale() const { return scale_; }
    // Rounded corners of the video on a backdrop's card.
    void setCornerRadius(double radius) {
        cornerRadius_ = radius;
        update();
    }
    // The rectangle of the displayed (unzoomed) video inside the view.
    QRectF videoBounds() const;

    std::function<void(QWheelEvent*)> onCmdScroll;
    std::function<void(QWheelEvent*)> onPanScroll;
    std::function<void()> onDoubleClick;
    std::function<void(GesturePhase, QPointF position, QPointF translation)> onDragPan;
    std::function<void(GesturePhase, QPointF position, double magnification)> onPinch;
    std::function<void()> onFramePainted; // after a paint that showed a frame

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    QImage frame_;
    double aspect_ = 16.0 / 9.0;
    double scale_ = 1, focusX_ = 0.5, focusY_ = 0.5;
    double cornerRadius_ = 0;
    std::optional<QPointF> pressAt_;
    bool dragging_ = false;
    double pinchMagnification_ = 0;
    bool pinching_ = false;
};

// The backdrop behind the video: shows the picture the backdrop renderer made for the stage (the
// same picture an export puts behind its frames), stretched to the stage while a newer one is made.
class BackdropStage final : public QWidget {
public:
    explicit BackdropStage(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
};

// Black content of the viewer: backdrop stage, video, edit bar along the bottom and the transcript
// sidebar at the right edge above it. It fits the video into the space the edit bar and the sidebar
// leave, puts it on the backdrop's card when there is one, and shows the selection cursor over it.
class PlaybackContainer final : public QWidget {
public:
    // How long a change of the stage's scale alone waits, so a resize draws once when it pauses.
    static constexpr int stageRedrawDelayMs = 150;

    explicit PlaybackContainer(QWidget* parent = nullptr);
    // Stops the stage picture still being made and waits for its thread.
    ~PlaybackContainer() override;
    void setParts(BackdropStage* stage, VideoView* video, QWidget* editBar, QWidget* sidebar);
    void setVideoAspectRatio(double ratio);
    void setSourcePixelSize(std::optional<std::pair<double, double>> size);
    void setBackdrop(const std::optional<rc::VideoBackdrop>& backdrop);
    const std::optional<rc::VideoBackdrop>& backdrop() const { return backdrop_; }
    // A backdrop being previewed, not yet chosen: the stage is drawn at half resolution.
    void setStageIsDraft(bool draft);
    bool stageIsDraft() const { return draft_; }
    void setUsesFullBoundsForVideo(bool full);
    void setSidebarWidth(double width);
    double sidebarWidth() const { return sidebarWidth_; }
    void setUnavailable(); // "Recording unavailable"
    void relayout();
    QRect videoCanvasRect() const { return canvasRect_; }

    // Which picture the stage shows or is about to show: the backdrop, the output size and the
    // pixel scale (empty before the first drawing and after a change of backdrop or source size).
    const std::optional<std::string>& stageKey() const { return stageKey_; }
    // Device pixels per output pixel of that picture.
    double stagePixelScale() const { return stagePixelScale_; }
    // A drawing waits for the scale to settle.
    bool stageDrawPending() const { return pendingStageDraw_.isActive(); }
    // How many stage pictures were asked of the renderer.
    int stageRendersStarted() const { return stageRendersStarted_; }
    // Where the selection cursor shows (the bounds less the edit bar's control row).
    QRect cursorRect() const { return cursorRect_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void drawBackdropStage(const rc::VideoBackdrop& backdrop, const rc::VideoBackdrop::Layout& layout, double k);
    void renderStage(const rc::VideoBackdrop& backdrop, const rc::VideoBackdrop::Layout& layout, double pixelScale,
                     const std::string& key);
    void resetCursorRect();

    QPointer<BackdropStage> stage_;
    QPointer<VideoView> video_;
    QPointer<QWidget> editBar_;
    QPointer<QWidget> sidebar_;
    double aspect_ = 16.0 / 9.0;
    std::optional<std::pair<double, double>> sourceSize_;
    std::optional<rc::VideoBackdrop> backdrop_;
    bool draft_ = false;
    bool fullBounds_ = false;
    double sidebarWidth_ = 0;
    QRect canvasRect_;
    QRect cursorRect_;
    std::optional<std::string> stageKey_;
    double stagePixelScale_ = 0;
    QTimer pendingStageDraw_;
    std::function<void()> pendingStageWork_;
    int stageRendersStarted_ = 0;
    // The newest stage picture asked for; an older one still being made stops early.
    std::shared_ptr<std::atomic<unsigned>> stageGeneration_;
    std::unique_ptr<platform::OwnedThreads> stageRenders_;
};

// The waveform with the played part in pink and the playhead line.
class WaveformView final : public QWidget {
public:
    explicit WaveformView(QWidget* parent = nullptr);
    std::function<double()> time;     // edit bar time of the playhead
    std::function<void(double)> onScrub;
    std::function<void()> onDeselect;
    const rc::EditBarState* state = nullptr;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void scrubAt(double x);
};

// Zoom segments as pills over the edit bar's time; press selects, dragging the body moves and
// dragging an edge resizes (edit bar time).
class SegmentsStrip final : public QWidget {
public:
    enum class Edge { start, end };
    explicit SegmentsStrip(QWidget* parent = nullptr);
    const rc::EditBarState* state = nullptr;
    std::function<double()> time;
    std::function<void(const rc::ZoomSegment&)> onSelectSegment;
    std::function<void()> onDeselect;
    std::function<void(double)> onPauseAndSeek;
    std::function<void(const rc::ZoomSegment&, double newStart)> onMoveSegment;
    std::function<void(const rc::ZoomSegment&, Edge, double newEdgeTime)> onResizeSegment;
    std::function<void(std::optional<rc::ZoomSegment>, std::optional<Edge>)> onDragPreview;
    // Where the pill of a segment lies (for tests and hit testing).
    QRectF segmentRect(const rc::ZoomSegment& segment) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    double toTime(double x) const;
    std::optional<rc::ZoomSegment> dragged_;
    std::optional<rc::ZoomSegment> original_;
    std::optional<Edge> edge_;
    double grabX_ = 0;
    bool moved_ = false;
};

// Trim mode's yellow frame over the strip and the waveform, with its two grips and time labels.
class TrimOverlay final : public QWidget {
public:
    explicit TrimOverlay(QWidget* parent = nullptr);
    rc::TrimState* trimState = nullptr;
    std::function<void(double)> onTrimScrub; // movie seconds
    std::function<void()> onChanged;
    QRectF gripRect(rc::TrimTimeline::Side side) const;
    // The grip under the pointer or being dragged, drawn wider and brighter.
    std::optional<rc::TrimTimeline::Side> activeGrip() const { return active_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setActive(std::optional<rc::TrimTimeline::Side> side);
    void hover(QPointF at);
    void paintGrip(QPainter& p, const rc::TrimTimeline::Geometry& g, rc::TrimTimeline::Side side) const;
    std::optional<rc::TrimTimeline::Side> grabbed_;
    std::optional<rc::TrimTimeline::Side> active_;
    std::optional<rc::TrimTimeline::Side> pointerOver_; // the grip area under the pointer
    double grabbedRatio_ = 0;
    double pressX_ = 0;
    bool scrubbing_ = false;
    // How far each grip (start, end) has eased from its idle look (0) to its active look (1).
    double level_[2] = {0, 0};
    QVariantAnimation* easing_[2] = {nullptr, nullptr};
};

// Symbols drawn with lines, so they never depend on a font having the glyph.
enum class Symbol { xmark, checkmark };
QIcon drawnSymbol(Symbol symbol, const QColor& colour, double lineBox);

// The band of editing controls under the video, 144 high.
class EditBar final : public QWidget {
public:
    struct Callbacks {
        std::function<void()> onPlayPause, onRewind10, onForward10, onFullscreen, onTrim, onTrimCommit, onTrimCancel,
            onToggleScript, onToggleMute, onDeselect, onBackdrop;
        std::function<void(double)> onTrimScrub, onScrub, onPauseAndSeek;
        std::function<void(rc::PlaybackSpeed)> onSpeed;
        std::function<void(const rc::ZoomSegment&)> onSelectSegment;
        std::function<void(const rc::ZoomSegment&, SegmentsStrip::Edge, double)> onResizeSegment;
        std::function<void(const rc::ZoomSegment&, double)> onMoveSegment;
        std::function<void(std::optional<rc::ZoomSegment>, std::optional<SegmentsStrip::Edge>)> onSegmentDragPreview;
    };
    EditBar(rc::EditBarState& state, rc::ViewerFooterState& controls, rc::TrimState& trimState, Callbacks callbacks,
            std::function<double()> playheadTime, QWidget* parent = nullptr);
    // Reads the states again (after every change the viewer makes).
    void refresh();
    // Draws the playhead and the time readouts again (after the viewer moved the playhead clock).
    void showPlayhead();
    SegmentsStrip* strip() const { return strip_; }
    WaveformView* waveform() const { return waveform_; }
    TrimOverlay* trimOverlay() const { return overlay_; }
    QToolButton* button(const QString& name) const;
    QLabel* timeReadout() const { return time_; }
    // How the speed control names a speed: "0.75×", "1×", "1.25×", "1.5×", "2×".
    static QString speedLabel(rc::PlaybackSpeed speed);
    // 0 outside trim mode; in it 2 below 670 points of row (symbol buttons), 1 below 800 (no
    // "Current:"), else 0.
    static int trimLayoutLevel(bool trimActive, double rowWidth);
    // The row width from which the transport sits in the row's middle; below it, beside the tools.
    static double requiredRowWidth(int level, bool trimActive, bool hasAudio, bool scriptEnabled);
    bool rowIsCentred() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void layoutUpper();
    void layoutRow();
    void tick();
    double clockTime() const;
    rc::EditBarState& state_;
    rc::ViewerFooterState& controls_;
    rc::TrimState& trim_;
    Callbacks callbacks_;
    std::function<double()> playheadTime_;
    QWidget* upper_ = nullptr;
    SegmentsStrip* strip_ = nullptr;
    WaveformView* waveform_ = nullptr;
    TrimOverlay* overlay_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* trimReadout_ = nullptr;
    QWidget* trimButtons_ = nullptr;
    QWidget* left_ = nullptr;
    QWidget* transport_ = nullptr;
    QWidget* tools_ = nullptr;
    QTimer refreshTimer_;
};

} // namespace quillora::viewer

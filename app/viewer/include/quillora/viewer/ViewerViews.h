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
#include <QPixmap>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QUuid>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWheelEvent;
class QEnterEvent;
class QPainter;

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
    // Rounded corners of the video on a backdrop's card, and what shows in them: the stage's
    // picture and where it lies in this view's coordinates (none: black).
    void setCornerRadius(double radius) {
        if (radius == cornerRadius_) return;
        cornerRadius_ = radius;
        corners_.clear();
        update();
    }
    void setBehind(const QImage& stage, const QRectF& stageInView);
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
    // The four corners outside the rounded card, each a small picture of what lies behind them.
    void makeCorners();
    QImage frame_;
    double aspect_ = 16.0 / 9.0;
    double scale_ = 1, focusX_ = 0.5, focusY_ = 0.5;
    double cornerRadius_ = 0;
    QImage behind_;
    QRectF behindRect_;
    std::vector<std::pair<QPointF, QImage>> corners_;
    QSize cornersFor_;
    double cornersRatio_ = 0;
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

// The waveform with the played part in pink and the playhead line. Muting fades the bars out (and
// unmuting back in) over a quarter second; the playhead stays. The bars are drawn once per set of
// peaks and size, in both colours; each frame only shows the played part of the pink ones.
class WaveformView final : public QWidget {
public:
    explicit WaveformView(QWidget* parent = nullptr);
    // Edit bar time of the player's item (its time less the bar's start offset): not a finite
    // number while the item has none to tell. None: no item (the playhead is hidden).
    std::function<double()> time;
    std::function<void(double)> onScrub;
    std::function<void()> onDeselect;
    const rc::EditBarState* state = nullptr;
    // Follows the state's mute and loading flags (call after they changed).
    void refresh();
    // How opaque the bars are drawn: 1 with sound, 0 muted, in between while fading.
    double barsOpacity() const { return barsOpacity_; }
    // Where the playhead line is drawn, as a fraction of the width; none while it is hidden (no
    // item, a duration of 0 or less, or no size).
    std::optional<double> playheadFraction() const;
    // The loading indicator's turn (it spins while the peaks load).
    bool spinnerRunning() const { return spinner_.isActive(); }
    // How many times the bars were drawn anew (not only shown).
    int barDrawings() const { return barDrawings_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void scrubAt(double x);
    void drawBars(double width, double height);
    double barsOpacity_ = 1;
    std::optional<bool> shownMuted_;
    QVariantAnimation* fade_ = nullptr;
    // The played and unplayed bars, drawn for these peaks at this size.
    QPixmap pinkBars_, paleBars_;
    std::vector<float> barsPeaks_;
    QSize barsSize_;
    double barsRatio_ = 0;
    int barDrawings_ = 0;
    mutable std::optional<double> lastFraction_;
    QTimer spinner_;
    int spinnerStep_ = 0;
};

// Zoom segments as blocks over the edit bar's time. A click seeks and selects the block under it
// (or only seeks, clearing the selection, on the empty strip); dragging a block moves it, dragging
// one of its edge handles (shown while it is hovered) resizes it, and a block too narrow for
// handles is resized by whichever half it is grabbed in; dragging across the empty strip selects
// every block the marquee touches. With no segments the strip says how to make one.
class SegmentsStrip final : public QWidget {
public:
    enum class Edge { start, end };
    // What an ongoing block drag does to its segment, and by how many seconds.
    struct ActiveDrag {
        enum class Kind { body, resizeStart, resizeEnd };
        QUuid segmentId;
        Kind kind = Kind::body;
        double deltaSec = 0;
        bool operator==(const ActiveDrag&) const = default;
    };
    struct Marquee {
        double startX = 0, currentX = 0;
        bool operator==(const Marquee&) const = default;
    };
    // Where a block is drawn: its rectangle at its displayed range, and the width it has unmoved,
    // which decides whether it is narrow (below 50 points: no edge handles).
    struct Block {
        QRectF rect;
        double unmovedWidth = 0;
        bool narrow = false;
    };
    static constexpr double narrowWidth = 50, handleWidth = 16;

    explicit SegmentsStrip(QWidget* parent = nullptr);
    const rc::EditBarState* state = nullptr;
    std::function<double()> time;
    std::function<void(const rc::ZoomSegment&)> onSelectSegment;
    std::function<void(const std::set<QUuid>&)> onSelectSegments;
    std::function<void()> onDeselect;
    std::function<void(double)> onPauseAndSeek;
    std::function<void(const rc::ZoomSegment&, double newStart)> onMoveSegment;
    std::function<void(const rc::ZoomSegment&, Edge, double newEdgeTime)> onResizeSegment;
    std::function<void(std::optional<rc::ZoomSegment>, std::optional<Edge>)> onDragPreview;

    // The block of a segment as drawn now (for tests and hit testing).
    Block block(const rc::ZoomSegment& segment) const;
    QRectF segmentRect(const rc::ZoomSegment& segment) const { return block(segment).rect; }
    // The segment's start and end as drawn: moved or resized while it is being dragged.
    std::pair<double, double> displayedRange(const rc::ZoomSegment& segment) const;
    rc::ZoomSegment previewSegment(const rc::ZoomSegment& segment, ActiveDrag::Kind kind, double deltaSec) const;
    // The segments a marquee between two positions touches (one that only meets its span is out).
    std::set<QUuid> marqueeSelection(double a, double b) const;
    // The edge handles a segment's block shows now, in the strip's coordinates (none, one or both).
    std::vector<std::pair<Edge, QRectF>> edgeHandles(const rc::ZoomSegment& segment) const;
    const std::optional<ActiveDrag>& activeDrag() const { return activeDrag_; }
    const std::optional<Marquee>& marquee() const { return marquee_; }
    const std::optional<QUuid>& hoveredSegmentId() const { return hovered_; }
    // How visible the empty-strip hint is (0 to 1; it fades in and out).
    double hintOpacity() const { return hintOpacity_; }
    void refresh();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    enum class Press { none, background, block, handle };
    struct Hit {
        Press what = Press::none;
        std::optional<rc::ZoomSegment> segment;
        std::optional<Edge> edge;
    };
    double stripWidth() const;
    double duration() const;
    Hit hitTest(QPointF at) const;
    void hover(QPointF at);
    void paintBlock(QPainter& p, const rc::ZoomSegment& segment, double playhead) const;
    std::optional<rc::ZoomSegment> segmentById(const QUuid& id) const;

    std::optional<ActiveDrag> activeDrag_;
    std::optional<Marquee> marquee_;
    std::optional<QUuid> hovered_;
    Hit pressed_;
    QPointF pressAt_;
    bool overTarget_ = false; // the pointer was over a block or a handle at the last move
    double hintOpacity_ = 0;
    std::optional<bool> hintShown_;
    QVariantAnimation* hintFade_ = nullptr;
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

// Symbols drawn with paths, so they never depend on a font having the glyph.
enum class Symbol {
    xmark, checkmark, play, pause, goBackward10, goForward10, scissors, textQuote, speakerWave, speakerSlash,
    expand, backdrop
};
QIcon drawnSymbol(Symbol symbol, const QColor& colour, double lineBox);
// Paints `symbol` centred in `box` in `colour`; `weight` thickens its lines (1 regular, 1.2 semibold).
void paintSymbol(QPainter& p, Symbol symbol, const QRectF& box, const QColor& colour, double weight = 1);

// The edit bar's square icon button: a drawn symbol, brighter with a faint rounded square behind
// it while the pointer is over it.
class ChromeButton final : public QToolButton {
public:
    ChromeButton(Symbol symbol, double iconSize, int side, QWidget* parent = nullptr);
    void setSymbol(Symbol symbol);
    Symbol symbol() const { return symbol_; }
    bool hovering() const { return hovering_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Symbol symbol_;
    double iconSize_;
    bool hovering_ = false;
};

// The edit bar's labelled chip: a drawn symbol and an optional title on a rounded shape that shows
// the chip active (brightest), hovered or at rest. Its help is the given help, else the title.
class EditChip final : public QToolButton {
public:
    EditChip(std::optional<QString> title, Symbol symbol, std::optional<QString> help, QWidget* parent = nullptr);
    void setActive(bool active);
    bool isActive() const { return active_; }
    void setHelp(std::optional<QString> help);
    bool hovering() const { return hovering_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QFont titleFont() const;
    std::optional<QString> title_;
    Symbol symbol_;
    bool active_ = false;
    bool hovering_ = false;
};

// The band of editing controls under the video, 144 high.
class EditBar final : public QWidget {
public:
    struct Callbacks {
        std::function<void()> onPlayPause, onRewind10, onForward10, onFullscreen, onTrim, onTrimCommit, onTrimCancel,
            onToggleScript, onToggleMute, onDeselect, onBackdrop;
        std::function<void(const std::set<QUuid>&)> onSelectSegments;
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
    ChromeButton* chromeButton(const QString& name) const { return findChild<ChromeButton*>(name); }
    EditChip* chip(const QString& name) const { return findChild<EditChip*>(name); }
    QLabel* timeReadout() const { return time_; }
    // How the speed control names a speed: "0.75×", "1×", "1.25×", "1.5×", "2×".
    static QString speedLabel(rc::PlaybackSpeed speed);
    // 0 outside trim mode; in it 2 below 670 points of row (symbol buttons), 1 below 800 (no
    // "Current:"), else 0.
    static int trimLayoutLevel(bool trimActive, double rowWidth);
    // The row width from which the transport sits in the row's middle; below it, beside the tools.
    static double requiredRowWidth(int level, bool trimActive, bool hasAudio, bool scriptEnabled);
    bool rowIsCentred() const;
    // The backdrop chip shows active while a backdrop is set or its panel is open.
    void setBackdropPanelOpen(bool open) {
        backdropPanelOpen_ = open;
        refresh();
    }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void layoutUpper();
    void layoutRow();
    void tick();
    void refreshReadouts();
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
    // While playing, each part redraws on a schedule of its own, never more often than its rate:
    // the time readouts 30 times a second, the zoom strip 60, the waveform's bars 120.
    QTimer readoutTimer_, stripTimer_, waveformTimer_;
    bool backdropPanelOpen_ = false;
};

} // namespace quillora::viewer

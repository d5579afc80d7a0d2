#pragma once
// The recording viewer's state and rules that need no window: footer, trim and speed state, the
// edit bar's playhead clock, the trim overlay's texts and geometry, the playback container's layout
// and the sidebar spring, and the values the viewer derives for its edit bar and transcript.
// Time bases: movie time is the movie's own timeline; edit bar time is movie time less the saved
// trim start while trim mode is off, and movie time itself while it is on.
#include "quillora/recordingcore/Coordinates.h"
#include "quillora/recordingcore/RecordingManifestReader.h"
#include "quillora/recordingcore/TranscriptParagraphs.h"
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/recordingcore/ZoomSegment.h"

#include <QUuid>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillora::recordingcore {

using Date = std::chrono::system_clock::time_point;

// ---- Footer, trim and speed

enum class PlaybackSpeed { x075, x1, x125, x15, x2 };
double rate(PlaybackSpeed speed);
// Exactly 0.75, 1, 1.25, 1.5 or 2; none otherwise.
std::optional<PlaybackSpeed> playbackSpeedFromRate(double rate);
const std::vector<PlaybackSpeed>& allPlaybackSpeeds();

struct ViewerFooterState {
    bool scriptVisible = false;
    bool scriptEnabled = true;
    PlaybackSpeed speed = PlaybackSpeed::x1;
    bool trimActive = false;
    std::optional<VideoBackdrop> backdrop;
};

// Seconds cut from the start and from the end of the movie.
struct TrimOffsets {
    double startOffset = 0;
    double endOffset = 0;
    bool operator==(const TrimOffsets&) const = default;
};

struct TrimState {
    double startRatio = 0;
    double endRatio = 1.0;
    double duration = 0;

    // endRatio × duration − startRatio × duration, never negative.
    double keptDuration() const;
    // The ratios trim mode starts with: from the saved trim, the end at least 0.01 after the start;
    // 0 and 1 without a descriptor or a duration above 0.
    static TrimState forTrimMode(std::optional<double> descriptorDuration, std::optional<TrimOffsets> savedTrim);
    // The trim a commit saves (start, end offsets in movie time); none when there is nothing to
    // write: no duration above 0, or a start after the end.
    std::optional<TrimOffsets> committedTrim() const;
};

// ---- Edit bar state and its playhead clock

struct EditBarState {
    std::vector<float> peaks;
    bool isLoading = false;
    double duration = 0;
    double currentTime = 0;
    bool isPlaying = false;
    float volume = 1.0f;
    bool isMuted = false;
    bool hasAudio = false;
    std::vector<ZoomSegment> segments;
    std::set<QUuid> selectedSegmentIds;
    double playerStartOffset = 0;
    double clockAnchorTime = 0;
    Date clockAnchorDate = std::chrono::system_clock::now();
    double clockRate = 0;

    double extrapolatedTime(Date at) const;
    double clampedTime(double t) const;
};

// The player's rates as the clock needs them.
struct PlayerRates {
    double rate = 0;        // current rate, 0 while paused
    double defaultRate = 1; // the rate play() starts with
};

// What the transcript follows (movie time).
struct PlaybackState {
    // The recording's chapter markers and its spoken timeline entries, as the descriptor has them.
    std::vector<RecordingManifestReader::Chapter> chapters;
    std::vector<RecordingManifestReader::TimelineEntry> transcripts;
    std::vector<TranscriptParagraph> paragraphs;
    std::vector<InterParagraphGap> pauseGaps;
    double currentTime = 0;
    bool isPlaying = false;
};

namespace PlayheadClock {
// The player's rate when above 0, else max(default rate, 0.0001); 1 without a player.
double anchorRate(const std::optional<PlayerRates>& player);
// Re-anchors at edit bar time `t`. Unless exact, a late observation less than 0.35 s behind the
// running clock does not pull it back. `movieOffset` is added for the transcript's movie time.
// Returns the anchored time.
double anchor(EditBarState& bar, PlaybackState& playback, bool playing, bool exact, double t,
              const std::optional<PlayerRates>& player, double movieOffset, Date now);
// The periodic observation at movie time `s` (trim offset `trimOffset`).
double observe(EditBarState& bar, PlaybackState& playback, double s, double trimOffset, bool playing,
               const std::optional<PlayerRates>& player, Date now);
} // namespace PlayheadClock

// `count` values by linear interpolation; the list itself when it is empty, count ≤ 0 or equal.
std::vector<float> resamplePeaks(const std::vector<float>& peaks, int count);

// ---- Trim overlay

enum class MinutesSecondsFormat { unpadded /* "%d:%02d" */, padded /* "%02d:%02d" */ };
std::string formatMinutesSeconds(double seconds, MinutesSecondsFormat format);
// Tenths below 600 s of duration ("1:15.3"), whole seconds from 600 s on ("1:15").
std::string formatTrimTime(double seconds, double duration);

namespace TrimTimeline {
enum class Side { start, end };
struct Geometry {
    double width = 1, height = 0;
    double startX = 0, endX = 0, keptWidth = 0, mid = 0;
    double frameX = 0, frameWidth = 24;
    bool showsBubble = false;
};
Geometry geometry(double width, double height, double startRatio, double endRatio);

// Left edges of the two 54-wide time labels.
struct LabelPlacement {
    double startLeft = 0;
    double endLeft = 0;
};
LabelPlacement timeLabels(const Geometry& g);

struct Span {
    double left = 0;
    double width = 0;
    bool operator==(const Span&) const = default;
};
Span gripVisual(const Geometry& g, Side side, bool active);
Span gripHitArea(const Geometry& g, Side side);

// The least distance between the ratios while a grip is dragged: min(0.5 s, duration / 2) as a ratio.
double gripGap(double duration);
// One change of a grip drag: the ratio grabbed at its start plus the drag's x distance over the
// width, limited by the other grip and the overlay. Returns the seconds to scrub to.
double dragGrip(TrimState& state, Side side, double grabbedRatio, double dragDistance, double width);
// A press or drag on the track at x: the seconds to scrub to.
double trackScrub(double x, double width, double duration);
} // namespace TrimTimeline

// ---- Playback container and sidebar spring

namespace PlaybackLayout {
// The space the video may use: above the edit bar (when shown) and left of the sidebar (when shown
// and wider than 0.5), or the whole bounds in video-only full screen.
ScreenRect videoArea(const ScreenRect& bounds, const std::optional<ScreenRect>& visibleEditBar,
                     const std::optional<ScreenRect>& visibleSidebar, bool usesFullBoundsForVideo);
// `aspect` (width / height) fitted into `area`, centred.
ScreenRect fit(double aspect, const ScreenRect& area);

struct CanvasLayout {
    ScreenRect canvas;
    bool stageVisible = false;
    ScreenRect stage;
    double cornerRadius = 0;
    double pointsPerPixel = 0; // k: stage points per output pixel
    std::optional<VideoBackdrop::Layout> backdropLayout;
};
CanvasLayout layoutVideoCanvas(const ScreenRect& area, double videoAspectRatio,
                               const std::optional<VideoBackdrop>& backdrop,
                               const std::optional<std::pair<double, double>>& sourcePixelSize);

// p = k × backing scale (2 without a window) × 0.5 while the backdrop is a draft.
double stagePixelScale(double pointsPerPixel, std::optional<double> backingScale, bool draft);
// "<backdrop> <W>x<H> <p×1000>": which image the stage shows; the first two parts have no spaces.
std::string stageKey(const VideoBackdrop& backdrop, const VideoBackdrop::Layout& layout, double pixelScale);
// Same backdrop and output size, another scale: the drawing can wait for the resize to pause.
bool onlyScaleChanged(const std::optional<std::string>& oldKey, const std::string& newKey);
} // namespace PlaybackLayout

// The transcript sidebar's width, a critically damped spring stepped once per display refresh.
struct SidebarWidthSpring {
    static constexpr double omega = 28.559933214452666; // 2π / 0.22 s
    double current = 0;
    double velocity = 0;
    double target = 0;
    double lastTimestamp = 0;

    void start(double mediaTime) { lastTimestamp = mediaTime; }
    // One step to display time `timestamp`; true when the spring came to rest (current == target).
    bool tick(double timestamp);
};

// ---- Values the viewer derives from its descriptor

// The parts of a decoded descriptor the edit bar needs.
struct ViewerDescriptor {
    double duration = 0;
    std::optional<TrimOffsets> trim;
    std::vector<ZoomSegment> zoomEdits;
};

namespace EditBarDerivation {
// The trim start that separates the two time bases: the saved start while trim mode is off.
double trimStart(const std::optional<ViewerDescriptor>& descriptor, bool trimActive);
double toEditBarTime(double movieTime, double trimStart);
double toMovieTime(double editBarTime, double trimStart);
// A segment of the edit bar in movie time (unchanged while trim mode is on).
ZoomSegment sourceSegment(const ZoomSegment& editBarSegment, double trimStart, bool trimActive);
// t limited to the saved trim's range; unchanged in trim mode or without a descriptor.
double clampToPlayableRange(double t, const std::optional<ViewerDescriptor>& descriptor, bool trimActive);

struct EditBarRange {
    double duration = 0;
    double playerStartOffset = 0;
    std::vector<ZoomSegment> segments; // edit bar time
};
EditBarRange editBarRange(const ViewerDescriptor& descriptor, bool trimActive);

struct TranscriptWindow {
    std::vector<TranscriptParagraph> paragraphs;
    std::vector<InterParagraphGap> pauseGaps;
};
TranscriptWindow refreshTranscriptWindow(const std::optional<ViewerDescriptor>& descriptor, bool trimActive,
                                         const std::vector<TranscriptParagraph>& fullParagraphs,
                                         const std::vector<InterParagraphGap>& fullPauseGaps);
std::vector<float> trimmedWaveformPeaks(const std::optional<ViewerDescriptor>& descriptor, bool trimActive,
                                        const std::vector<float>& fullWaveformPeaks);
} // namespace EditBarDerivation

} // namespace quillora::recordingcore

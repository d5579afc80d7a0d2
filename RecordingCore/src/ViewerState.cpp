/*
 * Computes what a recording viewer shows: playback speeds, trim state, the playhead, trim grips
 * and labels, the video's place in the window, and the values an edit bar gets from a descriptor.
 * Two time scales run through it: movie time counts from the start of the recording, edit bar time
 * from the start of the kept part. While trimming is active the bar spans the whole recording and
 * the two agree. The playhead is stored as an anchor time, a date and a rate, and is extrapolated
 * between player reports. The functions keep no state of their own; they work on the values and
 * state objects passed in.
 */
#include "quillora/recordingcore/ViewerState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillora::recordingcore {

// ---- Footer, trim and speed

double rate(PlaybackSpeed speed) {
    switch (speed) {
    case PlaybackSpeed::x075: return 0.75;
    case PlaybackSpeed::x1: return 1.0;
    case PlaybackSpeed::x125: return 1.25;
    case PlaybackSpeed::x15: return 1.5;
    case PlaybackSpeed::x2: return 2.0;
    }
    // Reached only by a value outside the enum, which plays at normal speed.
    return 1.0;
}

const std::vector<PlaybackSpeed>& allPlaybackSpeeds() {
    static const std::vector<PlaybackSpeed> all{PlaybackSpeed::x075, PlaybackSpeed::x1, PlaybackSpeed::x125,
                                                PlaybackSpeed::x15, PlaybackSpeed::x2};
    return all;
}

std::optional<PlaybackSpeed> playbackSpeedFromRate(double value) {
    for (auto speed : allPlaybackSpeeds())
        if (rate(speed) == value)
            return speed;
    return std::nullopt;
}

double TrimState::keptDuration() const { return std::max(endRatio * duration - startRatio * duration, 0.0); }

TrimState TrimState::forTrimMode(std::optional<double> descriptorDuration, std::optional<TrimOffsets> savedTrim) {
    TrimState state;
    // A missing, zero, negative or NaN duration leaves the default state, so the divisions below
    // have a positive divisor.
    if (!descriptorDuration || !(*descriptorDuration > 0))
        return state;
    const double d = *descriptorDuration;
    state.duration = d;
    if (savedTrim) {
        state.startRatio = std::clamp(savedTrim->startOffset / d, 0.0, 1.0);
        // endOffset counts back from the end. For 20 s with offsets 2 and 5 the ratios are 0.1 and
        // 0.75.
        state.endRatio = std::clamp((d - savedTrim->endOffset) / d, 0.0, 1.0);
        // clamp lets a NaN through, so unusable offsets are replaced here by the full range.
        if (!std::isfinite(state.startRatio))
            state.startRatio = 0;
        if (!std::isfinite(state.endRatio))
            state.endRatio = 1;
    }
    // Keeps the end at least 1% of the duration after the start: ratios of 0.5 and 0.3 become 0.5
    // and 0.51.
    state.endRatio = std::max(state.endRatio, state.startRatio + 0.01);
    return state;
}

// The reverse of forTrimMode: ratios 0.1 and 0.75 of 20 s give a start offset of 2 and an end
// offset of 5.
std::optional<TrimOffsets> TrimState::committedTrim() const {
    if (!(duration > 0))
        return std::nullopt;
    const double start = duration * startRatio;
    const double end = duration * endRatio;
    // A start after its end is not a range; committing it would save a negative length.
    if (!(start <= end) || !std::isfinite(start) || !std::isfinite(end))
        return std::nullopt;
    return TrimOffsets{start, std::max(duration - end, 0.0)};
}

// ---- Edit bar clock

double EditBarState::clampedTime(double t) const {
    // With no known duration only the lower limit of 0 applies.
    if (duration > 0)
        return std::max(std::min(t, duration), 0.0);
    return std::max(t, 0.0);
}

double EditBarState::extrapolatedTime(Date at) const {
    if (clockRate == 0)
        return clampedTime(clockAnchorTime);
    // A date before the anchor counts as no time passed, so the playhead does not run backwards.
    // From an anchor of 4 at rate 1.5, two seconds later it reads 7.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(at - clockAnchorDate).count());
    return clampedTime(clockAnchorTime + elapsed * clockRate);
}

double PlayheadClock::anchorRate(const std::optional<PlayerRates>& player) {
    if (!player)
        return 1;
    if (player->rate > 0)
        return player->rate;
    // The player may still report 0 when playback is meant to run. The small floor keeps the
    // result above 0, which extrapolatedTime would take for a pause.
    return std::max(player->defaultRate, 0.0001);
}

// Here t is in edit bar time, and movieOffset turns it into the movie time stored in playback. The
// function returns the time that the bar was anchored at.
double PlayheadClock::anchor(EditBarState& bar, PlaybackState& playback, bool playing, bool exact, double t,
                             const std::optional<PlayerRates>& player, double movieOffset, Date now) {
    double e = bar.clampedTime(t);
    if (!exact) {
        // Read before the anchor is overwritten. If the shown playhead is less than 0.35 s ahead
        // it stays, to avoid a small jump back: 5.2 shown against 5.0 given keeps 5.2, but 5.5
        // goes to 5.0. An exact request skips this.
        const double f = bar.extrapolatedTime(now);
        if (f - e > 0 && f - e < 0.35)
            e = f;
    }
    bar.clockAnchorTime = e;
    bar.clockAnchorDate = now;
    bar.clockRate = playing ? anchorRate(player) : 0;
    bar.currentTime = e;
    bar.isPlaying = playing;
    playback.currentTime = t + movieOffset;
    playback.isPlaying = playing;
    return e;
}

// Takes a time in movie seconds, unlike anchor, and subtracts the trim offset for the bar. The
// same 0.35 s tolerance applies, and playback keeps the time as given.
double PlayheadClock::observe(EditBarState& bar, PlaybackState& playback, double s, double trimOffset, bool playing,
                              const std::optional<PlayerRates>& player, Date now) {
    playback.currentTime = s;
    playback.isPlaying = playing;
    const double u = bar.clampedTime(s - trimOffset);
    const double v = bar.extrapolatedTime(now);
    const double anchorTime = (v - u > 0 && v - u < 0.35) ? v : u;
    bar.clockAnchorTime = anchorTime;
    bar.clockAnchorDate = now;
    bar.clockRate = playing ? anchorRate(player) : 0;
    bar.currentTime = anchorTime;
    bar.isPlaying = playing;
    return anchorTime;
}

std::vector<float> resamplePeaks(const std::vector<float>& peaks, int count) {
    const std::size_t n = peaks.size();
    // An empty input, a count of zero or less, or an equal count returns the peaks as they are.
    if (n == 0 || count <= 0 || std::size_t(count) == n)
        return peaks;
    if (n == 1)
        return std::vector<float>(std::size_t(count), peaks[0]);
    if (count == 1)
        return {peaks[0]}; // one value asked from several: the first, where the range begins
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Spreads count positions evenly from the first to the last peak, so both ends are kept.
        // Three peaks 0, 1, 0 asked for as five are read at 0, 0.5, 1, 1.5 and 2 and give 0, 0.5,
        // 1, 0.5, 0.
        const double x = double(n - 1) / double(count - 1) * i;
        const std::size_t j = std::min(std::size_t(x), n - 1);
        // At the last peak there is no right neighbour, so it is blended with itself.
        const std::size_t k = std::min(j + 1, n - 1);
        const double frac = x - double(j);
        out[std::size_t(i)] = float((1 - frac) * peaks[j] + frac * peaks[k]);
    }
    return out;
}

// ---- Trim overlay

std::string formatMinutesSeconds(double seconds, MinutesSecondsFormat format) {
    // Times that are not finite read as 0 rather than as an undefined conversion.
    const double rounded = std::isfinite(seconds) ? std::round(seconds) : 0;
    // The upper limit keeps the cast within the range of long long; negative times read as 0.
    const long long s = rounded < 0 ? 0 : static_cast<long long>(std::min(rounded, 9.0e15));
    char buffer[48];
    // Minutes are not carried into hours, so 3725 s reads 62:05.
    std::snprintf(buffer, sizeof buffer, format == MinutesSecondsFormat::padded ? "%02lld:%02lld" : "%lld:%02lld",
                  s / 60, s % 60);
    return buffer;
}

std::string formatTrimTime(double seconds, double duration) {
    // The total duration picks the format, so the text does not change style as the time moves.
    // From 600 s on, or with a NaN duration, tenths are left out.
    if (!(duration < 600))
        return formatMinutesSeconds(seconds, MinutesSecondsFormat::unpadded);
    // Rounds to whole tenths before splitting so that carries work: 59.96 becomes 600 tenths and
    // reads 1:00.0, and 83.46 reads 1:23.5.
    const double rounded = std::isfinite(seconds) ? std::round(seconds * 10) : 0;
    const long long t = rounded < 0 ? 0 : static_cast<long long>(std::min(rounded, 9.0e15));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld.%lld", t / 600, (t / 10) % 60, t % 10);
    return buffer;
}

TrimTimeline::Geometry TrimTimeline::geometry(double width, double height, double startRatio, double endRatio) {
    Geometry g;
    // A width of at least 1 keeps a track not yet laid out from giving a zero or negative scale.
    g.width = width <= 1 ? 1 : width;
    g.height = height;
    g.startX = g.width * startRatio;
    g.endX = g.width * endRatio;
    g.keptWidth = std::max(g.endX - g.startX, 0.0);
    g.mid = (g.startX + g.endX) / 2;
    // The frame stays at least 24 wide even when less is kept, and frameX moves left so that it
    // still fits at the right end. On a 400 track, a start at 390 puts the frame at 376.
    g.frameWidth = std::max(g.keptWidth, 24.0);
    g.frameX = std::min(g.startX, g.width - 24);
    g.showsBubble = g.keptWidth >= 90;
    return g;
}

TrimTimeline::LabelPlacement TrimTimeline::timeLabels(const Geometry& g) {
    // With 117 or more kept, the label centres sit 43 inside the kept range; below that they sit
    // 31 outside it. A start at 100 and an end at 300 give left edges of 116 and 230.
    const double t = g.keptWidth >= 117 ? 43 : -31;
    const double a = g.startX + t, b = g.endX - t;
    double s = a - 27, e = b - 27;
    // Labels are 54 wide and need 58 from one left edge to the next. Closer ones are placed around
    // their common middle: 100 to 217 gives 102.5 and 160.5.
    if (e - s < 58) {
        const double m = (a + b) / 2;
        s = m - 56;
        e = m + 2;
    }
    if (s < 2) {
        s = 2;
        if (e <= 60)
            e = 60;
    }
    // Pushes the pair back from the right edge. On a track too narrow for both, the left margin of
    // 2 and the spacing win over the right margin.
    if (e + 54 > g.width - 2) {
        e = g.width - 56;
        s = std::max(std::min(s, e - 58), 2.0);
        if (e - s < 58)
            e = s + 58;
    }
    return {s, e};
}

TrimTimeline::Span TrimTimeline::gripVisual(const Geometry& g, Side side, bool active) {
    const double gw = active ? 16 : 12;
    // The middle of the kept range is the border, so the grips do not cover each other. On a 400
    // track with 200 to 204 kept, the inactive grips cover 190 to 202 and 202 to 214.
    if (side == Side::start)
        return {std::max(std::min(g.startX, g.mid - gw), 0.0), gw};
    return {std::min(std::max(g.endX - gw, g.mid), g.width - gw), gw};
}

TrimTimeline::Span TrimTimeline::gripHitArea(const Geometry& g, Side side) {
    double left = 0, right = 0;
    if (side == Side::start) {
        // Uses the inactive grip width of 12 in each case, so the area does not change when a grip
        // becomes active.
        const double grip = std::max(std::min(g.startX, g.mid - 12), 0.0);
        left = grip - 10;
        // Reaches 10 outward and 18 inward past the grip, but not over the middle unless the grip
        // itself does. A start at 100 and an end at 300 give 90 to 130, and 270 to 310 for the
        // other side.
        right = std::min(grip + 30, std::max(g.mid, grip + 12));
    } else {
        const double grip = std::min(std::max(g.endX - 12, g.mid), g.width - 12);
        left = std::max(std::min(grip, g.mid), grip - 18);
        right = grip + 22;
    }
    return {left, std::max(right - left, 0.0)};
}

double TrimTimeline::gripGap(double duration) {
    if (!(duration > 0))
        return 0;
    // The least distance between the grips is half a second, or half the duration for recordings
    // under one second. As a ratio that is 0.025 for 20 s and 0.5 for 0.6 s.
    return std::min(0.5 * duration, 0.5) / duration;
}

double TrimTimeline::dragGrip(TrimState& state, Side side, double grabbedRatio, double dragDistance, double width) {
    const double w = width <= 1 ? 1 : width;
    const double d = state.duration;
    // dragDistance is the whole distance since the grab, not the last step, as it is added to the
    // ratio at that moment. On a 400 track, 40 to the right of 0.1 proposes 0.2.
    const double proposed = grabbedRatio + dragDistance / w;
    if (d > 0) {
        // Only the dragged grip moves; it stops at the gap before the other one. With 20 s and an
        // end at 0.75, the start goes no further than 0.725.
        const double gap = gripGap(d);
        if (side == Side::end) {
            double r = std::max(proposed, state.startRatio + gap);
            state.endRatio = r >= 1 ? 1 : r;
        } else {
            double r = std::min(proposed, state.endRatio - gap);
            state.startRatio = r < 0 ? 0 : r;
        }
    }
    // Returns the dragged grip's time in seconds; without a positive duration the ratios stay as
    // they were.
    return d * (side == Side::end ? state.endRatio : state.startRatio);
}

double TrimTimeline::trackScrub(double x, double width, double duration) {
    const double w = width <= 1 ? 1 : width;
    double r = x / w;
    r = r >= 1 ? 1 : std::max(r, 0.0);
    return r * duration;
}

// ---- Playback container

ScreenRect PlaybackLayout::videoArea(const ScreenRect& bounds, const std::optional<ScreenRect>& editBar,
                                     const std::optional<ScreenRect>& sidebar, bool usesFullBounds) {
    if (usesFullBounds)
        return bounds;
    // The y axis points up, so the video starts at the bar's top edge. A sidebar of at most 0.5
    // counts as closed. In 1000x600 bounds, a bar up to 80 and a sidebar from 700 leave 700x520 at
    // 0, 80.
    const double bottom = editBar ? std::clamp(editBar->maxY(), bounds.minY(), bounds.maxY()) : bounds.minY();
    const double right = (sidebar && sidebar->width > 0.5) ? std::clamp(sidebar->minX(), bounds.minX(), bounds.maxX())
                                                           : bounds.maxX();
    return {bounds.minX(), bottom, std::max(right - bounds.minX(), 0.0), std::max(bounds.maxY() - bottom, 0.0)};
}

ScreenRect PlaybackLayout::fit(double aspect, const ScreenRect& area) {
    double w = 0, h = 0;
    // A shape narrower than the area fills its height, others its width, and the rest is split
    // evenly. 16:9 in 700x520 becomes 700x393.75. The aspect and the area's sides must be
    // positive, which layoutVideoCanvas checks first.
    if (aspect < area.width / area.height) {
        h = area.height;
        w = aspect * h;
    } else {
        w = area.width;
        h = w / aspect;
    }
    return {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

PlaybackLayout::CanvasLayout PlaybackLayout::layoutVideoCanvas(const ScreenRect& area, double videoAspectRatio,
                                                               const std::optional<VideoBackdrop>& backdrop,
                                                               const std::optional<std::pair<double, double>>& source) {
    CanvasLayout result;
    if (!(area.width > 0) || !(area.height > 0) || !(videoAspectRatio > 0))
        return result;
    if (backdrop && source && source->first > 0 && source->second > 0) {
        const auto layout = backdrop->layout(source->first, source->second);
        const ScreenRect stage = fit(layout.outputWidth / layout.outputHeight, area);
        // The layout is in source pixels, and this one factor brings the card and its corners to
        // points. A 1080 wide output on a 540 wide stage gives 0.5, so a card at 76, 279 lands 38
        // and 139.5 into the stage.
        const double k = stage.width / layout.outputWidth;
        result.stageVisible = true;
        result.stage = stage;
        result.pointsPerPixel = k;
        result.cornerRadius = k * layout.cornerRadius;
        result.canvas = {stage.x + k * layout.cardX, stage.y + k * layout.cardY, k * layout.cardWidth,
                         k * layout.cardHeight};
        result.backdropLayout = layout;
        return result;
    }
    // Without a backdrop or a usable source size, the video alone fills the area by its own ratio.
    result.canvas = fit(videoAspectRatio, area);
    return result;
}

double PlaybackLayout::stagePixelScale(double pointsPerPixel, std::optional<double> backingScale, bool draft) {
    // An unknown backing scale counts as 2, and a draft uses half the resolution: 0.5 points per
    // pixel then gives 0.5.
    return pointsPerPixel * backingScale.value_or(2.0) * (draft ? 0.5 : 1.0);
}

std::string PlaybackLayout::stageKey(const VideoBackdrop& backdrop, const VideoBackdrop::Layout& layout,
                                     double pixelScale) {
    const std::string description = nlohmann::json(backdrop).dump(); // compact: no spaces
    char size[64];
    std::snprintf(size, sizeof size, "%gx%g", layout.outputWidth, layout.outputHeight);
    // Cut to thousandths, so tiny scale changes keep the same key: 0.5001 and 0.5004 both give
    // 500.
    const double scaled = std::trunc(pixelScale * 1000);
    const long long scalePart = std::isfinite(scaled) ? static_cast<long long>(scaled) : 0;
    return description + " " + size + " " + std::to_string(scalePart);
}

bool PlaybackLayout::onlyScaleChanged(const std::optional<std::string>& oldKey, const std::string& newKey) {
    if (!oldKey)
        return false;
    // Relies on the form built by stageKey, where the second space comes just before the scale.
    // All up to that space must match; identical keys also return true.
    const auto first = newKey.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : newKey.find(' ', first + 1);
    if (second == std::string::npos)
        return false;
    return oldKey->compare(0, second + 1, newKey, 0, second + 1) == 0;
}

bool SidebarWidthSpring::tick(double timestamp) {
    double dt = timestamp - lastTimestamp;
    lastTimestamp = timestamp;
    // A first tick, a long pause or a timestamp that did not advance would give a useless step, so
    // a 60th of a second is used. This keeps the spring from leaping after a stall.
    if (dt > 1.0 / 30 || !(dt > 0))
        dt = 1.0 / 60;
    const double distanceBefore = std::abs(current - target);
    // The damping term of twice omega is critical damping, which reaches the target without
    // swinging around it.
    const double acceleration = -omega * omega * (current - target) - 2 * omega * velocity;
    // Velocity is updated first and the new value moves the width; this order keeps the stepping
    // stable.
    velocity += dt * acceleration;
    current += dt * velocity;
    // Both the distance before the step and the new speed must be small; a fast pass over the
    // target does not count as arrival. True tells the caller that the motion is over.
    if (distanceBefore < 0.5 && std::abs(velocity) < 0.5) {
        current = target;
        velocity = 0;
        return true;
    }
    return false;
}

// ---- Derived edit bar values

double EditBarDerivation::trimStart(const std::optional<ViewerDescriptor>& descriptor, bool trimActive) {
    // While trimming, the bar shows the whole recording, so nothing is shifted.
    if (trimActive || !descriptor || !descriptor->trim)
        return 0;
    return descriptor->trim->startOffset;
}

double EditBarDerivation::toEditBarTime(double movieTime, double trimStartValue) { return movieTime - trimStartValue; }
double EditBarDerivation::toMovieTime(double editBarTime, double trimStartValue) { return editBarTime + trimStartValue; }

ZoomSegment EditBarDerivation::sourceSegment(const ZoomSegment& segment, double trimStartValue, bool trimActive) {
    ZoomSegment result = segment;
    // Undoes the shift made by editBarRange: with a trim start of 2, a bar segment from 3 to 5
    // lies at 5 to 7 in the movie. Only the times change.
    if (!trimActive) {
        result.startSeconds += trimStartValue;
        result.endSeconds += trimStartValue;
    }
    return result;
}

double EditBarDerivation::clampToPlayableRange(double t, const std::optional<ViewerDescriptor>& descriptor,
                                               bool trimActive) {
    if (trimActive || !descriptor)
        return t;
    const double start = descriptor->trim ? descriptor->trim->startOffset : 0;
    const double end = descriptor->trim ? std::max(descriptor->duration - descriptor->trim->endOffset, 0.0)
                                        : descriptor->duration;
    // Works in movie time. For 20 s trimmed by 2 and 5, a time of 1 becomes 2 and 18 becomes 15;
    // if the offsets cross, the end wins.
    return std::min(end, std::max(t, start));
}

EditBarDerivation::EditBarRange EditBarDerivation::editBarRange(const ViewerDescriptor& descriptor, bool trimActive) {
    EditBarRange range;
    const double d = descriptor.duration;
    if (trimActive) {
        range.duration = d;
    } else if (!descriptor.trim) {
        range.duration = std::max(d, 0.0);
    } else {
        range.playerStartOffset = descriptor.trim->startOffset;
        // Offsets of 2 and 5 leave 13 of 20 s, and offsets longer than the recording leave 0.
        range.duration = std::max(d - descriptor.trim->startOffset - descriptor.trim->endOffset, 0.0);
    }
    for (auto segment : descriptor.zoomEdits) {
        // Zooms are shifted but not cut or dropped, so one from 1 to 4 with a trim start of 2
        // becomes -1 to 2.
        segment.startSeconds -= range.playerStartOffset;
        segment.endSeconds -= range.playerStartOffset;
        range.segments.push_back(segment);
    }
    return range;
}

EditBarDerivation::TranscriptWindow EditBarDerivation::refreshTranscriptWindow(
    const std::optional<ViewerDescriptor>& descriptor, bool trimActive,
    const std::vector<TranscriptParagraph>& fullParagraphs, const std::vector<InterParagraphGap>& fullPauseGaps) {
    if (!descriptor || trimActive)
        return {fullParagraphs, fullPauseGaps};
    const double d = descriptor->duration;
    const double s = descriptor->trim ? descriptor->trim->startOffset : 0;
    const double e = descriptor->trim ? std::max(d - descriptor->trim->endOffset, 0.0) : d;
    // A trim that removes next to nothing keeps the full transcript, with the pauses already
    // worked out for it.
    if (s <= 0.0001 && e >= d - 0.0001)
        return {fullParagraphs, fullPauseGaps};
    TranscriptWindow window;
    for (const auto& paragraph : fullParagraphs) {
        // The id stays that of the full transcript, even when earlier paragraphs drop out.
        TranscriptParagraph kept{paragraph.id, {}};
        for (const auto& word : paragraph.words)
            if (word.start < e && word.end > s)
                kept.words.push_back(word);
        if (!kept.words.empty())
            window.paragraphs.push_back(std::move(kept));
    }
    // Measured afresh, as dropped words change where paragraphs begin and end. The indices refer
    // to the windowed list.
    window.pauseGaps = ParagraphSegmenter::gaps(window.paragraphs, 1.5);
    return window;
}

std::vector<float> EditBarDerivation::trimmedWaveformPeaks(const std::optional<ViewerDescriptor>& descriptor,
                                                           bool trimActive, const std::vector<float>& full) {
    if (!descriptor || full.empty() || trimActive || !(descriptor->duration > 0))
        return full;
    const double d = descriptor->duration;
    const double n = double(full.size());
    const double s = descriptor->trim ? descriptor->trim->startOffset : 0;
    const double e = descriptor->trim ? std::max(d - descriptor->trim->endOffset, 0.0) : d;
    auto truncated = [](double v) { return std::isfinite(v) ? std::trunc(v) : 0.0; };
    // Turns the kept times into peak indices. With 200 peaks over 20 s and offsets 2 and 5, peaks
    // 20 to 149 remain.
    const double first = std::clamp(truncated(s / d * n), 0.0, n);
    const double last = std::min(n, truncated(e / d * n));
    if (first >= last)
        return {};
    const std::vector<float> slice(full.begin() + std::ptrdiff_t(first), full.begin() + std::ptrdiff_t(last));
    // Stretched back to the original count, so the bar draws as many peaks with a trim as without.
    return resamplePeaks(slice, int(full.size()));
}

} // namespace quillora::recordingcore

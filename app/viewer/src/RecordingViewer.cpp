#include "quillora/viewer/RecordingViewer.h"

#include "quillora/library/NotificationCentre.h"
#include "quillora/recording/RecordingPoster.h"
#include "quillora/platform/Logger.h"
#include "quillora/recordingcore/RecordingFolder.h"
#include "quillora/recordingcore/RecordingShareMirror.h"
#include "quillora/recordingcore/WaveformPeaks.h"
#include "quillora/viewer/BackdropPanel.h"
#include "quillora/viewer/ScreenSaverInhibitor.h"
#include "quillora/viewer/TranscriptSidebar.h"

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMainWindow>
#include <QTextEdit>
#include <QToolBar>
#include <QUndoCommand>
#include <QWheelEvent>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

namespace quillora::viewer {

namespace fs = std::filesystem;
using namespace recordingcore;
using Desc = recordingcore::RecordingDescriptor::WriteOutcome;

namespace {

constexpr int sidebarOpenWidth = 320;
constexpr int peakCount = 600;

// How far a scroll event went, in pixels: a touchpad's own distance, or one line of 10 pixels per
// wheel notch (120 eighths of a degree). The zoom and pan rates are set for a touchpad's pixels; a
// notch counted as one unit would barely move the picture (1.2 % more zoom, a pan of one pixel), so
// it counts as the line of text a wheel notch scrolls, 13 % of zoom per notch.
QPointF scrollDistance(const QWheelEvent* e) {
    return !e->pixelDelta().isNull() ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 12.0;
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An edit of the recording: the first redo is the edit the viewer already made.
class EditCommand final : public QUndoCommand {
public:
    EditCommand(const QString& name, std::function<void()> undo, std::function<void()> redo)
        : undo_(std::move(undo)), redo_(std::move(redo)) {
        setText(name);
    }
    void undo() override {
        if (undo_) undo_();
    }
    void redo() override {
        if (first_) {
            first_ = false;
            return;
        }
        if (redo_) redo_();
    }

private:
    std::function<void()> undo_, redo_;
    bool first_ = true;
};

} // namespace

RecordingViewer::RecordingViewer(library::ImageEntry entry, Options options)
    : entry_(std::move(entry)), options_(std::move(options)),
      threads_(options_.threads ? options_.threads : std::make_shared<platform::OwnedThreads>()) {
    const fs::path poster = entry_.path.toStdString();
    const std::string stem = library::stemOf(entry_.filename).toStdString();
    descriptorPath_ = poster.parent_path() / (stem + RecordingDescriptor::suffix);
    moviePath_ = poster.parent_path() / (stem + ".mov");
    readDescriptor();
    if (options_.inhibitScreenSaver) inhibitor_ = std::make_unique<ScreenSaverInhibitor>();
    springTimer_.setInterval(16);
    timeObserver_.setInterval(250);
    zoomObserver_.setTimerType(Qt::PreciseTimer);
    replaceZoomObserver(options_.isRecordingActive && options_.isRecordingActive());
    panIdleTimer_.setSingleShot(true);
    panIdleTimer_.setInterval(150);
    connect(&timeObserver_, &QTimer::timeout, this, [this] { observe(); });
    connect(&zoomObserver_, &QTimer::timeout, this, [this] {
        if (player_) updateZoomPreview(player_->currentTime());
    });
    connect(&panIdleTimer_, &QTimer::timeout, this, [this] { commitZoomGesture(); });
    connect(&springTimer_, &QTimer::timeout, this, [this] {
        if (!spring_ || !container_) return springTimer_.stop();
        const bool settled = spring_->tick(nowSeconds());
        container_->setSidebarWidth(spring_->current);
        if (settled) springTimer_.stop();
    });
}

RecordingViewer::~RecordingViewer() {
    timeObserver_.stop();
    zoomObserver_.stop();
    panIdleTimer_.stop();
    springTimer_.stop();
    // Its dialog's last reports would reach a viewer half gone.
    delete colorPicker_.data();
    qApp->removeEventFilter(this);
    if (player_) player_->pause();
    // The waveform read stops at its next packet; it is joined by the thread owner, never here
    // (opening and probing the movie do not look at the flag).
    waveformCancel_->store(true);
    // The window's undo steps act on this viewer; they go with it.
    if (container_ && container_->window())
        if (auto* stack = container_->window()->findChild<QUndoStack*>("recordingUndoStack")) stack->clear();
    if (backdropPanel_) backdropPanel_->deleteLater();
    MoviePlayer::release(std::move(player_), threads_);
}

// ---- descriptor -----------------------------------------------------------------------------------

void RecordingViewer::readDescriptor() {
    descriptor_ = RecordingDescriptor::read(descriptorPath_);
    manifest_ = RecordingManifestReader::read(descriptorPath_);
    readExtras();
}

void RecordingViewer::readExtras() {
    savedMuted_ = false;
    savedBackdrop_.reset();
    if (!descriptor_) return;
    try {
        std::ifstream in(descriptorPath_, std::ios::binary);
        const nlohmann::json j = nlohmann::json::parse(in);
        if (!j.is_object()) return;
        if (auto it = j.find("audioMuted"); it != j.end() && it->is_boolean()) savedMuted_ = it->get<bool>();
        if (auto it = j.find("backdrop"); it != j.end()) savedBackdrop_ = decodeBackdrop(*it);
    } catch (const std::exception&) {
    }
}

bool RecordingViewer::write(const std::function<Desc()>& writer) {
    try {
        if (writer() != Desc::written) return false;
    } catch (const std::exception&) {
        return false; // the file is as it was; nothing is mirrored or announced
    }
    afterWrite();
    return true;
}

void RecordingViewer::afterWrite() {
    const fs::path root = options_.recordingsRoot.empty() ? RecordingFolder::root() : options_.recordingsRoot;
    if (RecordingShareMirror::mirror(descriptorPath_, root) == RecordingShareMirror::Outcome::unreadable)
        platform::Logger("com.quillora", "recording").error("share_mirror_failed");
    const QString stem = QString::fromStdString(RecordingDescriptor::stem(descriptorPath_));
    QTimer::singleShot(0, qApp, [stem] {
        library::NotificationCentre::defaultCentre().post(RecordingDescriptor::manifestUpdatedNotification, {{"stem", stem}});
    });
}

QUndoStack* RecordingViewer::undoStack() {
    QWidget* window = container_ ? container_->window() : nullptr;
    if (!window) return nullptr;
    auto* stack = window->findChild<QUndoStack*>("recordingUndoStack", Qt::FindDirectChildrenOnly);
    if (!stack) {
        stack = new QUndoStack(window);
        stack->setObjectName("recordingUndoStack");
    }
    return stack;
}

void RecordingViewer::undoEdit(bool redo) {
    if (QUndoStack* stack = undoStack()) redo ? stack->redo() : stack->undo();
    if (onUndoStateChanged) onUndoStateChanged();
}

bool RecordingViewer::canUndoEdit(bool redo) const {
    QWidget* window = container_ ? container_->window() : nullptr;
    const auto* stack = window ? window->findChild<QUndoStack*>("recordingUndoStack", Qt::FindDirectChildrenOnly) : nullptr;
    return stack && (redo ? stack->canRedo() : stack->canUndo());
}

void RecordingViewer::pushUndo(const QString& name, std::function<void()> undo, std::function<void()> redo) {
    if (QUndoStack* stack = undoStack()) stack->push(new EditCommand(name, std::move(undo), std::move(redo)));
    if (onUndoStateChanged) onUndoStateChanged();
}

// ---- content --------------------------------------------------------------------------------------

QWidget* RecordingViewer::buildContent() {
    auto* container = new PlaybackContainer();
    container_ = container;
    if (!fs::exists(moviePath_)) {
        container->setUnavailable();
        return container;
    }
    try {
        player_ = std::make_unique<MoviePlayer>(moviePath_, options_.withSound);
    } catch (const std::exception&) {
        container->setUnavailable();
        return container;
    }
    video_ = new VideoView(container);
    stage_ = new BackdropStage(container);
    footer_.backdrop = savedBackdrop_;
    container->setBackdrop(savedBackdrop_);

    const QSize size = player_->videoSize();
    if (size.width() > 0 && size.height() > 0) {
        sourceShortEdgePx_ = std::min(size.width(), size.height());
        container->setSourcePixelSize(std::make_pair(double(size.width()), double(size.height())));
        container->setVideoAspectRatio(double(size.width()) / size.height());
    } else {
        container->setVideoAspectRatio(16.0 / 9.0);
    }

    // Transcript model: every spoken entry's words, in paragraphs.
    std::vector<TranscriptionWord> words;
    if (manifest_) {
        const auto spoken = RecordingManifestReader::spokenTimelineEntries(manifest_->manifest());
        playback_.chapters = manifest_->manifest().chapters;
        playback_.transcripts = spoken;
        hasTranscript_ = !spoken.empty();
        for (const auto& entry : spoken)
            for (const auto& w : RecordingManifestReader::wordList(entry)) words.push_back({w.w, w.s, w.e});
    }
    fullParagraphs_ = ParagraphSegmenter::segment(words);
    fullPauseGaps_ = ParagraphSegmenter::gaps(fullParagraphs_, 1.5);
    footer_.scriptEnabled = hasTranscript_;
    footer_.scriptVisible = false;
    refreshEditBar();

    bar_.volume = player_->volume();
    bar_.hasAudio = player_->hasAudio();
    if (savedMuted_) {
        player_->setMuted(true);
        bar_.isMuted = true;
    }

    QPointer<RecordingViewer> self(this);
    EditBar::Callbacks cb;
    cb.onPlayPause = [self] { if (self) self->togglePlayback(); };
    cb.onRewind10 = [self] { if (self) self->skip(-10); };
    cb.onForward10 = [self] { if (self) self->skip(10); };
    cb.onFullscreen = [self] { if (self) self->toggleVideoOnlyFullScreen(); };
    cb.onTrim = [self] {
        if (!self) return;
        self->footer_.trimActive ? self->endTrim(false) : self->beginTrim();
    };
    cb.onTrimCommit = [self] { if (self) self->endTrim(true); };
    cb.onTrimCancel = [self] { if (self) self->endTrim(false); };
    cb.onTrimScrub = [self](double t) {
        if (!self || !self->player_) return;
        self->player_->seek(t);
        self->anchorClock(self->player_->isPlaying(), true, t - self->trimStart());
    };
    cb.onToggleScript = [self] { if (self) self->setScriptVisible(!self->scriptVisible_); };
    cb.onScrub = [self](double t) { if (self) self->seekFromEditBar(t, false); };
    cb.onPauseAndSeek = [self](double t) { if (self) self->pauseAndSeek(t); };
    cb.onToggleMute = [self] { if (self) self->toggleMute(); };
    cb.onSpeed = [self](PlaybackSpeed speed) {
        if (!self) return;
        self->setSpeed(speed);
        if (self->editBar_) self->editBar_->refresh();
    };
    cb.onBackdrop = [self] { if (self) self->showBackdropPanel(); };
    cb.onSelectSegment = [self](const ZoomSegment& s) {
        if (!self) return;
        self->bar_.selectedSegmentIds = {s.id};
        if (self->editBar_) self->editBar_->refresh();
    };
    cb.onSelectSegments = [self](const std::set<QUuid>& ids) {
        if (!self) return;
        self->bar_.selectedSegmentIds = ids;
        if (self->editBar_) self->editBar_->refresh();
    };
    cb.onDeselect = [self] {
        if (!self) return;
        self->bar_.selectedSegmentIds.clear();
        if (self->editBar_) self->editBar_->refresh();
    };
    cb.onResizeSegment = [self](const ZoomSegment& s, SegmentsStrip::Edge edge, double t) {
        if (!self) return;
        auto& v = *self;
        const auto r = ZoomSegmentResizer::resize(
            s, edge == SegmentsStrip::Edge::start ? ZoomSegmentResizer::Edge::start : ZoomSegmentResizer::Edge::end,
            v.bar_.segments, t, v.bar_.duration);
        v.applyZoomCommit(EditBarDerivation::sourceSegment(r.segment, v.trimStart(), v.footer_.trimActive), r.replacing);
    };
    cb.onMoveSegment = [self](const ZoomSegment& s, double start) {
        if (!self) return;
        auto& v = *self;
        const ZoomSegment moved = ZoomSegmentMover::move(s, v.bar_.segments, start, v.bar_.duration);
        v.applyZoomCommit(EditBarDerivation::sourceSegment(moved, v.trimStart(), v.footer_.trimActive), {});
    };
    cb.onSegmentDragPreview = [self](std::optional<ZoomSegment> preview, std::optional<SegmentsStrip::Edge> edge) {
        if (!self || !self->player_) return;
        auto& v = *self;
        if (!preview) {
            v.resizeInProgress_ = false;
            v.segmentDragPreview_.reset();
            v.updateZoomPreview(v.player_->currentTime());
            return;
        }
        const ZoomSegment movie = EditBarDerivation::sourceSegment(*preview, v.trimStart(), v.footer_.trimActive);
        if (!edge) {
            v.resizeInProgress_ = false;
            v.segmentDragPreview_ = movie;
            v.updateZoomPreview(v.player_->currentTime());
            return;
        }
        if (!v.resizeInProgress_) {
            v.resizeInProgress_ = true;
            v.player_->pause();
            v.bar_.selectedSegmentIds = {preview->id};
        }
        v.segmentDragPreview_ = movie;
        const double t = *edge == SegmentsStrip::Edge::start ? movie.startSeconds : movie.endSeconds;
        v.player_->seek(t);
        v.anchorClock(false, true, t - v.trimStart());
        v.updateZoomPreview(t);
    };
    editBar_ = new EditBar(bar_, footer_, trim_, std::move(cb),
                           [self] {
                               if (!self || !self->player_) return 0.0;
                               return self->player_->currentTime() - self->bar_.playerStartOffset;
                           },
                           container);
    if (hasTranscript_) {
        sidebar_ = new TranscriptSidebar(playback_, container);
        sidebar_->onSelect = [self](double movieTime) {
            if (self) self->seekFromEditBar(movieTime - self->trimStart(), true);
        };
        sidebar_->refresh();
    }
    container->setParts(stage_, video_, editBar_, sidebar_);
    container->setSidebarWidth(0);

    connect(player_.get(), &MoviePlayer::frameChanged, this, [this] {
        if (video_) video_->setFrame(player_->currentFrame());
    });
    video_->onFramePainted = [self] {
        if (!self || self->firstFrameTold_) return;
        const auto& v = *self;
        if (v.options_.pausedAt && (v.player_->completedSeeks() == 0 || v.player_->isPlaying() ||
                                    std::abs(v.player_->currentTime() - *v.options_.pausedAt) > 1e-6))
            return;
        self->firstFrameTold_ = true;
        if (self->onFirstFramePainted) self->onFirstFramePainted();
    };
    // Paused, a seek shows the zoom of the time it reached (while playing the observer follows the
    // time anyway).
    connect(player_.get(), &MoviePlayer::seekFinished, this, [this](double seconds) {
        if (player_ && !player_->isPlaying() && descriptor_ && !descriptor_->zoomEdits.empty()) updateZoomPreview(seconds);
    });
    connect(player_.get(), &MoviePlayer::playingChanged, this, [this](bool playing) {
        if (inhibitor_) inhibitor_->setActive(playing);
        if (playing) zoomObserver_.start();
        else zoomObserver_.stop();
        // The playhead moves from the moment playback starts, not from the next observation a
        // quarter second later; a late report of the stop never pulls it back a step.
        playback_.isPlaying = playing;
        if (playing != bar_.isPlaying) anchorClock(playing, false, player_->currentTime() - trimStart());
        if (editBar_) editBar_->refresh();
    });
    installGestureHandlers();
    if (options_.recordingActivityChanged && options_.isRecordingActive) {
        QPointer<RecordingViewer> self(this);
        zoomActivity_ = options_.recordingActivityChanged->connect([self] {
            if (self) self->replaceZoomObserver(self->options_.isRecordingActive());
        });
        replaceZoomObserver(options_.isRecordingActive());
    }
    qApp->installEventFilter(this);
    timeObserver_.start();
    startWaveformExtraction();
    applyTrimToPlayer();

    if (options_.pausedAt) {
        player_->seek(clampToPlayableRange(*options_.pausedAt));
        options_.pausedAt = clampToPlayableRange(*options_.pausedAt);
    } else if (options_.autoplay) {
        // The sound fades out over the last half second of the range saved at opening.
        if (descriptor_) {
            const double end = descriptor_->trim ? descriptor_->duration - descriptor_->trim->endOffset
                                                 : std::max(descriptor_->duration, 0.0);
            if (end > 0) player_->setFadeOut(std::make_pair(std::max(end - 0.5, 0.0), end));
        }
        player_->play();
    }
    return container;
}

// ---- playback -------------------------------------------------------------------------------------

double RecordingViewer::trimStart() const { return EditBarDerivation::trimStart(descriptor_, footer_.trimActive); }

double RecordingViewer::clampToPlayableRange(double t) const {
    return EditBarDerivation::clampToPlayableRange(t, descriptor_, footer_.trimActive);
}

void RecordingViewer::anchorClock(bool playing, bool exact, double editBarTime) {
    std::optional<PlayerRates> rates;
    if (player_) rates = PlayerRates{player_->isPlaying() ? player_->rate() : 0, rate(footer_.speed)};
    PlayheadClock::anchor(bar_, playback_, playing, exact, editBarTime, rates, trimStart(), std::chrono::system_clock::now());
    if (sidebar_) sidebar_->setCurrentTime(playback_.currentTime);
    // While paused nothing redraws on its own: a seek must show its time now.
    if (editBar_) editBar_->showPlayhead();
}

void RecordingViewer::observe() {
    if (!player_) return;
    std::optional<PlayerRates> rates = PlayerRates{player_->isPlaying() ? player_->rate() : 0, rate(footer_.speed)};
    PlayheadClock::observe(bar_, playback_, player_->currentTime(), trimStart(), player_->isPlaying(), rates,
                           std::chrono::system_clock::now());
    if (sidebar_) sidebar_->setCurrentTime(playback_.currentTime);
}

void RecordingViewer::pause() {
    if (isPlaying()) togglePlayback();
}

std::optional<QImage> RecordingViewer::frameAtPlayhead() const {
    if (!player_ || player_->currentFrame().isNull()) return std::nullopt;
    return player_->currentFrame();
}

void RecordingViewer::togglePlayback() {
    if (!player_) return;
    if (player_->isPlaying()) {
        player_->pause();
        anchorClock(false, false, bar_.extrapolatedTime(std::chrono::system_clock::now()));
        return;
    }
    double start = 0, end = player_->duration();
    if (footer_.trimActive) {
        end = descriptor_ ? descriptor_->duration : player_->duration();
    } else if (descriptor_) {
        start = descriptor_->trim ? descriptor_->trim->startOffset : 0;
        end = descriptor_->trim ? std::max(descriptor_->duration - descriptor_->trim->endOffset, 0.0)
                                : std::max(descriptor_->duration, 0.0);
    }
    const double t = player_->currentTime();
    if (std::isfinite(t) && start < end && t >= end - 0.1) {
        anchorClock(true, true, start - trimStart());
        QPointer<RecordingViewer> self(this);
        player_->seek(start, [self](bool) {
            if (self && self->player_) self->player_->play();
        });
        return;
    }
    player_->play();
    anchorClock(true, false, t - trimStart());
}

void RecordingViewer::applyTrimToPlayer() {
    if (!player_ || !descriptor_ || !descriptor_->trim) return;
    const double end = std::max(descriptor_->duration - descriptor_->trim->endOffset, 0.0);
    const double start = descriptor_->trim->startOffset;
    player_->setForwardEnd(end);
    player_->setReverseEnd(start);
    double t = player_->currentTime();
    if (!std::isfinite(t)) t = start;
    if (start <= t && t <= end) return;
    player_->seek(std::clamp(t, start, std::max(start, end)));
}

void RecordingViewer::skip(double seconds) {
    if (!player_) return;
    const double target = clampToPlayableRange(player_->currentTime() + seconds);
    anchorClock(player_->isPlaying(), true, target - trimStart());
    player_->seek(target);
}

void RecordingViewer::seekFromEditBar(double time, bool resume) {
    if (!player_) return;
    const double target = clampToPlayableRange(time + trimStart());
    anchorClock(resume || player_->isPlaying(), true, target - trimStart());
    player_->seek(target);
    if (resume && !player_->isPlaying()) {
        player_->play();
        anchorClock(true, true, target - trimStart());
    }
}

void RecordingViewer::pauseAndSeek(double time) {
    if (!player_) return;
    player_->pause();
    const double target = clampToPlayableRange(time + trimStart());
    anchorClock(false, true, target - trimStart());
    player_->seek(target);
}

void RecordingViewer::setSpeed(PlaybackSpeed speed) {
    if (!player_) return;
    footer_.speed = speed;
    player_->setRate(rate(speed));
    if (player_->isPlaying()) anchorClock(true, false, player_->currentTime() - trimStart());
}

// ---- edit bar -------------------------------------------------------------------------------------

void RecordingViewer::refreshEditBar() {
    if (descriptor_) {
        const auto range = EditBarDerivation::editBarRange(*descriptor_, footer_.trimActive);
        bar_.duration = range.duration;
        bar_.playerStartOffset = range.playerStartOffset;
        bar_.segments = range.segments;
        bar_.peaks = trimmedWaveformPeaks();
        refreshTranscriptWindow();
    }
    // Entering or leaving trim mode changes what edit bar time means: the clock starts again from the player.
    if (player_) observe();
    if (editBar_) editBar_->refresh();
}

void RecordingViewer::refreshTranscriptWindow() {
    const auto window = EditBarDerivation::refreshTranscriptWindow(descriptor_, footer_.trimActive, fullParagraphs_, fullPauseGaps_);
    playback_.paragraphs = window.paragraphs;
    playback_.pauseGaps = window.pauseGaps;
    if (sidebar_) sidebar_->refresh();
}

std::vector<float> RecordingViewer::trimmedWaveformPeaks() const {
    return EditBarDerivation::trimmedWaveformPeaks(descriptor_, footer_.trimActive, fullWaveformPeaks_);
}

void RecordingViewer::startWaveformExtraction() {
    if (!fullWaveformPeaks_.empty() || waveformRunning_) return;
    const fs::path cache = WaveformPeaksFile::peaksCacheURL(descriptorPath_);
    if (auto peaks = WaveformPeaksFile::readPeaksCache(cache); peaks && peaks->size() == peakCount) {
        fullWaveformPeaks_ = *peaks;
        bar_.hasAudio = true;
        refreshEditBar();
        return;
    }
    bar_.isLoading = true;
    const fs::path movie = moviePath_;
    auto cancel = waveformCancel_;
    // Made here and only copied on the read's thread; read back on the GUI thread alone.
    QPointer<RecordingViewer> self(this);
    waveformRunning_ = true;
    threads_->start("quillora-wave", [self, movie, cache, cancel](std::stop_token stop) {
        const auto stopped = [cancel, stop] { return cancel->load() || stop.stop_requested(); };
        std::optional<std::vector<float>> peaks;
        try {
            // The extraction the recording's own peaks come from: sound that stopped before the
            // picture is silence from there on, so the peaks stay where they were heard.
            peaks = recording::extractWaveformPeaks(movie, peakCount, stopped);
        } catch (const std::exception&) {
            peaks.reset(); // no sound track, or a read that failed: nothing shown, nothing cached
        }
        if (stopped()) return;
        if (peaks) {
            try {
                WaveformPeaksFile::writePeaksCache(*peaks, cache);
            } catch (const std::exception&) {
            }
        }
        // The application object outlives every viewer; the viewer may be gone by the time this
        // arrives.
        QMetaObject::invokeMethod(
            qApp,
            [self, peaks = std::move(peaks)] {
                if (!self) return;
                self->waveformRunning_ = false;
                self->bar_.isLoading = false;
                if (peaks) {
                    self->fullWaveformPeaks_ = *peaks;
                    self->bar_.hasAudio = !peaks->empty();
                }
                self->refreshEditBar();
            },
            Qt::QueuedConnection);
    });
}

// ---- trim -----------------------------------------------------------------------------------------

void RecordingViewer::beginTrim() {
    if (!player_ || footer_.trimActive) return;
    std::optional<TrimOffsets> saved;
    if (descriptor_ && descriptor_->trim) saved = descriptor_->trim;
    trim_ = TrimState::forTrimMode(descriptor_ ? std::optional<double>(descriptor_->duration) : std::nullopt, saved);
    footer_.trimActive = true;
    refreshEditBar();
    QPointer<RecordingViewer> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->player_) return;
        self->player_->pause();
        self->player_->setForwardEnd(std::nullopt);
        self->player_->setReverseEnd(std::nullopt);
    });
}

void RecordingViewer::endTrim(bool commit) {
    if (!footer_.trimActive) return;
    if (commit && descriptor_ && descriptor_->duration > 0) {
        if (const auto chosen = trim_.committedTrim()) {
            const double d = descriptor_->duration;
            const TrimOffsets oldTrim = descriptor_->trim.value_or(TrimOffsets{});
            const std::vector<ZoomSegment> oldSegments = descriptor_->zoomEdits;
            const double start = chosen->startOffset, end = d - chosen->endOffset;
            const auto newSegments = RecordingDescriptor::clipZoomSegmentsToRange(oldSegments, start, end);
            const fs::path path = descriptorPath_;
            const TrimOffsets newTrim = *chosen;
            if (write([&] { return RecordingDescriptor::writeTrim(path, newTrim.startOffset, newTrim.endOffset); }) &&
                write([&] { return RecordingDescriptor::writeZoomEdits(path, newSegments); })) {
                readDescriptor();
                QPointer<RecordingViewer> self(this);
                pushUndo(
                    "Trim", [self, oldSegments, oldTrim] { if (self) self->restoreTrim(oldSegments, oldTrim); },
                    [self, newSegments, newTrim] { if (self) self->restoreTrim(newSegments, newTrim); });
            }
        }
    }
    footer_.trimActive = false;
    refreshEditBar();
    QPointer<RecordingViewer> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->player_) self->applyTrimToPlayer();
    });
}

void RecordingViewer::restoreTrim(const std::vector<ZoomSegment>& segments, TrimOffsets trim) {
    const fs::path path = descriptorPath_;
    write([&] { return RecordingDescriptor::writeTrim(path, trim.startOffset, trim.endOffset); });
    write([&] { return RecordingDescriptor::writeZoomEdits(path, segments); });
    readDescriptor();
    if (player_) applyTrimToPlayer();
    refreshEditBar();
}

// ---- mute and backdrop ----------------------------------------------------------------------------

void RecordingViewer::toggleMute() {
    if (!player_) return;
    const bool muted = !bar_.isMuted;
    player_->setMuted(muted);
    bar_.isMuted = muted;
    const fs::path path = descriptorPath_;
    write([&] { return RecordingDescriptor::writeAudioMuted(path, muted); });
    readDescriptor();
    if (editBar_) editBar_->refresh();
}

void RecordingViewer::setBackdrop(const std::optional<VideoBackdrop>& backdrop, bool commit) {
    footer_.backdrop = backdrop;
    if (colorPicker_) colorPicker_->current = backdrop;
    if (container_) {
        container_->setStageIsDraft(!commit);
        container_->setBackdrop(backdrop);
    }
    if (editBar_) editBar_->refresh();
    if (!commit) return;
    const std::optional<VideoBackdrop> old = descriptor_ ? savedBackdrop_ : std::nullopt;
    if (backdrop == old) return;
    const fs::path path = descriptorPath_;
    if (!write([&] { return RecordingDescriptor::writeBackdrop(path, backdrop); })) {
        footer_.backdrop = old;
        if (colorPicker_) colorPicker_->current = old;
        if (container_) container_->setBackdrop(old);
        if (editBar_) editBar_->refresh();
        return;
    }
    readDescriptor();
    QPointer<RecordingViewer> self(this);
    // Undo and redo are themselves committed changes of the backdrop.
    auto apply = [self](std::optional<VideoBackdrop> value) {
        if (!self) return;
        auto& v = *self;
        const fs::path p = v.descriptorPath_;
        if (v.write([&] { return RecordingDescriptor::writeBackdrop(p, value); })) v.readDescriptor();
        v.footer_.backdrop = v.savedBackdrop_;
        if (v.colorPicker_) v.colorPicker_->current = v.savedBackdrop_;
        if (v.container_) {
            v.container_->setStageIsDraft(false);
            v.container_->setBackdrop(v.savedBackdrop_);
        }
        if (v.editBar_) v.editBar_->refresh();
    };
    pushUndo("Background", [apply, old] { apply(old); }, [apply, backdrop] { apply(backdrop); });
}

void RecordingViewer::showBackdropPanel() {
    if (!container_) return;
    if (backdropPanel_) {
        backdropPanel_->close();
        return;
    }
    QPointer<RecordingViewer> self(this);
    const BackdropChange onChange = [self](std::optional<VideoBackdrop> b, bool commit) {
        if (self) self->setBackdrop(b, commit);
    };
    // One colour picker for the viewer's life: its dialog stays open after the pop-up closes.
    if (!colorPicker_) colorPicker_ = new BackdropColorPicker(this);
    colorPicker_->onChange = onChange;
    colorPicker_->current = footer_.backdrop;
    auto* panel = new BackdropPanel(footer_.backdrop, onChange, colorPicker_);
    backdropPanel_ = panel;
    QWidget* anchor = editBar_ ? static_cast<QWidget*>(editBar_->button("backdropChip")) : container_.data();
    panel->popUp(anchor);
    // The chip stays lit while its panel is open, with or without a backdrop.
    if (editBar_) {
        editBar_->setBackdropPanelOpen(true);
        connect(panel, &QObject::destroyed, editBar_, [bar = editBar_] {
            if (bar) bar->setBackdropPanelOpen(false);
        });
    }
}

// ---- zoom segments --------------------------------------------------------------------------------

void RecordingViewer::saveZoomEdits(const std::vector<ZoomSegment>& segments) {
    const fs::path path = descriptorPath_;
    if (write([&] { return RecordingDescriptor::writeZoomEdits(path, segments); })) readDescriptor();
    // Paused, nothing else redraws the zoom: an edit, its undo or its redo shows at once.
    if (player_ && !player_->isPlaying()) updateZoomPreview(player_->currentTime());
}

void RecordingViewer::applyZoomCommit(const ZoomSegment& segment, const std::vector<QUuid>& replacing) {
    const std::vector<ZoomSegment> old = descriptor_ ? descriptor_->zoomEdits : std::vector<ZoomSegment>{};
    const std::set<QUuid> ids(replacing.begin(), replacing.end());
    const auto next = RecordingDescriptor::applyZoomCommit(old, segment, ids);
    bar_.selectedSegmentIds = {segment.id};
    if (next == old) {
        // An edge pressed and let go without a move: nothing changed, so nothing to write or undo.
        refreshEditBar();
        return;
    }
    saveZoomEdits(next);
    refreshEditBar();
    QPointer<RecordingViewer> self(this);
    auto apply = [self](std::vector<ZoomSegment> list) {
        if (!self) return;
        self->saveZoomEdits(list);
        self->refreshEditBar();
    };
    pushUndo("Zoom", [apply, old] { apply(old); }, [apply, next] { apply(next); });
}

void RecordingViewer::deleteSelectedSegments(const std::set<QUuid>& selected) {
    // A copy: the caller may hand in the selection itself, which this empties.
    const std::set<QUuid> ids = selected;
    if (ids.empty()) return;
    const std::vector<ZoomSegment> old = descriptor_ ? descriptor_->zoomEdits : std::vector<ZoomSegment>{};
    const std::vector<ZoomSegment> next = RecordingDescriptor::removeSegments(old, ids);
    saveZoomEdits(next);
    for (const auto& id : ids) bar_.selectedSegmentIds.erase(id);
    refreshEditBar();
    if (next == old) return;
    // A deletion is an edit like any other: Ctrl+Z brings the segments back, Ctrl+Shift+Z takes them again.
    QPointer<RecordingViewer> self(this);
    auto apply = [self](std::vector<ZoomSegment> list) {
        if (!self) return;
        self->saveZoomEdits(list);
        self->refreshEditBar();
    };
    pushUndo("Zoom", [apply, old] { apply(old); }, [apply, next] { apply(next); });
}

// ---- zoom gestures --------------------------------------------------------------------------------

void RecordingViewer::installGestureHandlers() {
    QPointer<RecordingViewer> self(this);
    video_->onDoubleClick = [self] { if (self) self->toggleVideoOnlyFullScreen(); };
    video_->onPinch = [self](GesturePhase phase, QPointF at, double magnification) {
        if (!self || self->footer_.trimActive) return;
        auto& v = *self;
        if (phase == GesturePhase::began) v.beginZoomGesture(ZoomGestureSource::pinch, at);
        if (phase == GesturePhase::ended) {
            if (v.gestureSource_ == ZoomGestureSource::pinch) v.commitZoomGesture();
            return;
        }
        if (v.gesture_ && v.gestureSource_ == ZoomGestureSource::pinch) {
            v.gesture_->scaleMultiplier = magnification + 1;
            v.applyZoomTransform(v.gesture_->currentState());
        }
    };
    video_->onCmdScroll = [self](QWheelEvent* e) {
        if (!self || self->footer_.trimActive) return;
        auto& v = *self;
        if (!v.gesture_ || v.gestureSource_ != ZoomGestureSource::cmdScroll) {
            if (v.gesture_) v.commitZoomGesture();
            v.beginZoomGesture(ZoomGestureSource::cmdScroll, e->position());
            v.cmdScrollMultiplier_ = 1;
        }
        if (!v.gesture_ || v.gestureSource_ != ZoomGestureSource::cmdScroll) return;
        const double dy = scrollDistance(e).y();
        v.cmdScrollMultiplier_ *= std::pow(1.05, dy * 0.25);
        v.gesture_->scaleMultiplier = v.cmdScrollMultiplier_;
        if (v.gesture_->baseScale() > 0) v.cmdScrollMultiplier_ = v.gesture_->currentState().scale / v.gesture_->baseScale();
        v.applyZoomTransform(v.gesture_->currentState());
    };
    video_->onPanScroll = [self](QWheelEvent* e) {
        if (!self) return;
        auto& v = *self;
        const bool starts = e->phase() == Qt::ScrollBegin || e->phase() == Qt::NoScrollPhase;
        if (!v.gesture_ && starts && v.canBeginPan()) v.beginZoomGesture(ZoomGestureSource::pan, e->position());
        if (!v.gesture_ || v.gestureSource_ != ZoomGestureSource::pan) return;
        // The toolkit's scroll delta is positive where the content moves right or down (a wheel
        // turned away from the user, or fingers moving down with natural scrolling): the picture
        // moves that way, exactly as a drag of the same length moves it.
        const QPointF d = scrollDistance(e);
        v.panBy(d);
        // A touchpad's scroll ends with its last event (Qt sends the end after any momentum, so a
        // momentum phase only waits); a wheel has no phases and ends 0.15 s after its last notch.
        if (e->phase() == Qt::ScrollEnd) {
            v.panIdleTimer_.stop();
            v.commitZoomGesture();
        } else if (e->phase() == Qt::NoScrollPhase) {
            v.panIdleTimer_.start();
        }
    };
    video_->onDragPan = [self](GesturePhase phase, QPointF at, QPointF translation) {
        if (!self || self->footer_.trimActive) return;
        auto& v = *self;
        if (phase == GesturePhase::began) {
            if (v.canBeginPan()) v.beginZoomGesture(ZoomGestureSource::pan, at);
            v.lastDragPanTranslation_ = QPointF();
            return;
        }
        if (v.gestureSource_ != ZoomGestureSource::pan || !v.gesture_) return;
        if (phase == GesturePhase::changed) {
            const QPointF change = translation - v.lastDragPanTranslation_;
            v.lastDragPanTranslation_ = translation;
            v.panBy(change);
        } else {
            v.commitZoomGesture();
        }
    };
}

void RecordingViewer::beginCtrlScrollZoom() {
    if (!video_ || footer_.trimActive || !video_->window()) return;
    const QPointF at = video_->mapFromGlobal(QCursor::pos());
    if (!QRectF(video_->rect()).contains(at)) return;
    if (gesture_ && gestureSource_ != ZoomGestureSource::cmdScroll) commitZoomGesture();
    if (gesture_) return;
    beginZoomGesture(ZoomGestureSource::cmdScroll, at);
    cmdScrollMultiplier_ = 1;
}

// A drag of `delta` view points moves the picture with the pointer (y down in the view, up in the focus).
void RecordingViewer::panBy(QPointF delta) {
    if (!gesture_ || !video_) return;
    const QRectF r = video_->videoBounds();
    if (!(r.width() > 0) || !(r.height() > 0)) return;
    gesture_->panDelta.x -= delta.x() / r.width();
    gesture_->panDelta.y += delta.y() / r.height();
    applyZoomTransform(gesture_->currentState());
}

bool RecordingViewer::canBeginPan() const {
    if (gesture_) return true;
    if (!descriptor_ || !player_) return false;
    const auto s = ZoomSegment::active(player_->currentTime(), descriptor_->zoomEdits);
    return s && s->scale > 1;
}

void RecordingViewer::beginZoomGesture(ZoomGestureSource source, QPointF at) {
    if (gesture_ || !video_ || !player_ || !descriptor_) return;
    player_->pause();
    const QRectF r = video_->videoBounds();
    if (!(r.width() > 0) || !(r.height() > 0)) return;
    const double t = player_->currentTime();
    gestureBeginPlayhead_ = t;
    const ZoomPoint cursor{std::clamp((at.x() - r.left()) / r.width(), 0.0, 1.0),
                           std::clamp(1 - (at.y() - r.top()) / r.height(), 0.0, 1.0)};
    gesture_.emplace(cursor, t, sourceShortEdgePx_ ? double(*sourceShortEdgePx_) : 1080.0, descriptor_->duration,
                     descriptor_->zoomEdits);
    gestureSource_ = source;
}

std::optional<double> RecordingViewer::zoomCommitSnapTime(const ZoomSegment& s, double b) const {
    if (!(s.endSeconds > s.startSeconds)) return std::nullopt;
    const double r = std::min(s.rampDuration, (s.endSeconds - s.startSeconds) / 2);
    if (!(r > 0)) return std::nullopt;
    if (b >= s.startSeconds && b < s.startSeconds + r) return s.startSeconds + r;
    if (b > s.endSeconds - r && b < s.endSeconds) return s.endSeconds - r;
    return std::nullopt;
}

void RecordingViewer::commitZoomGesture() {
    if (!gesture_) return;
    const ZoomGestureController g = *gesture_;
    gesture_.reset();
    gestureSource_.reset();
    cmdScrollMultiplier_ = 1;
    panIdleTimer_.stop();
    const std::optional<double> begin = gestureBeginPlayhead_;
    gestureBeginPlayhead_.reset();
    const auto commit = g.commit();
    if (!commit) {
        updateZoomPreview(player_ ? player_->currentTime() : 0);
        return;
    }
    applyZoomCommit(commit->segment, commit->replacing);
    const auto snap = begin ? zoomCommitSnapTime(commit->segment, *begin) : std::nullopt;
    if (snap && player_) {
        anchorClock(false, true, *snap - trimStart());
        player_->seek(*snap);
        updateZoomPreview(*snap);
    } else {
        updateZoomPreview(player_ ? player_->currentTime() : 0);
    }
}

void RecordingViewer::updateZoomPreview(double t) {
    if (gesture_ || !descriptor_) return;
    std::vector<ZoomSegment> segments = descriptor_->zoomEdits;
    if (segmentDragPreview_)
        for (auto& s : segments)
            if (s.id == segmentDragPreview_->id) s = *segmentDragPreview_;
    applyZoomTransform(ZoomState::evaluate(segments, t));
}

void RecordingViewer::replaceZoomObserver(bool recordingActive) {
    if (zoomObserverForActive_ == recordingActive) return; // the same value again changes nothing
    zoomObserverForActive_ = recordingActive;
    const bool running = zoomObserver_.isActive();
    zoomObserver_.stop();
    zoomObserver_.setInterval(recordingActive ? 34 : 17); // never faster than 30 or 60 a second
    if (running) zoomObserver_.start();
}

void RecordingViewer::applyZoomTransform(const ZoomState& state) {
    if (video_) video_->setZoom(state.scale, state.focusX, state.focusY);
}

// ---- full screen and sidebar ----------------------------------------------------------------------

void RecordingViewer::setVideoOnlyChrome(bool hidden) {
    if (editBar_) editBar_->setVisible(!hidden);
    if (auto* window = qobject_cast<QMainWindow*>(container_ ? container_->window() : nullptr)) {
        const auto bars = window->findChildren<QToolBar*>(QString(), Qt::FindDirectChildrenOnly);
        if (hidden) {
            if (!savedToolbarVisible_ && !bars.isEmpty()) savedToolbarVisible_ = bars.front()->isVisible();
            for (auto* b : bars) b->hide();
        } else if (savedToolbarVisible_) {
            for (auto* b : bars) b->setVisible(*savedToolbarVisible_);
            savedToolbarVisible_.reset();
        }
    }
    if (container_) container_->setUsesFullBoundsForVideo(hidden);
}

void RecordingViewer::toggleVideoOnlyFullScreen() {
    QWidget* window = container_ ? container_->window() : nullptr;
    if (!window || !player_) return;
    if (!window->isFullScreen()) {
        videoOnlyFullscreen_ = true;
        setVideoOnlyChrome(true);
        window->showFullScreen();
    } else if (videoOnlyFullscreen_) {
        setVideoOnlyChrome(false);
        videoOnlyFullscreen_ = false;
        window->showNormal();
    } else {
        window->showNormal();
    }
}

void RecordingViewer::setScriptVisible(bool visible) {
    if (!hasTranscript_ || !container_ || visible == scriptVisible_) return;
    scriptVisible_ = visible;
    footer_.scriptVisible = visible;
    if (!spring_) {
        spring_.emplace();
        spring_->current = container_->sidebarWidth();
    }
    spring_->target = visible ? sidebarOpenWidth : 0;
    if (!springTimer_.isActive()) {
        spring_->start(nowSeconds());
        springTimer_.start();
    }
    if (editBar_) editBar_->refresh();
}

// ---- keys -----------------------------------------------------------------------------------------

bool RecordingViewer::handleKey(const QKeyEvent& event) {
    const int key = event.key();
    const auto mods = event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // "Ctrl only" means Ctrl and nothing else held or locked: no Shift, Alt, Super, keypad key or
    // Caps Lock (X11's Lock modifier), so Ctrl+T typed with Caps Lock on is not the trim key.
    const bool locked = (event.nativeModifiers() & 0x2) != 0 || (event.modifiers() & Qt::KeypadModifier);
    const bool ctrlOnly = mods == Qt::ControlModifier && !locked;
    const bool shiftCtrlOnly = mods == (Qt::ControlModifier | Qt::ShiftModifier) && !locked;
    const bool noModifiers = mods == Qt::NoModifier && !locked;
    if (footer_.trimActive) {
        if (key == Qt::Key_Escape) {
            endTrim(false);
            return true;
        }
        if (key == Qt::Key_Return && ctrlOnly) {
            endTrim(true);
            return true;
        }
    }
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        if (!bar_.selectedSegmentIds.empty()) {
            const std::set<QUuid> selected = bar_.selectedSegmentIds;
            deleteSelectedSegments(selected);
            return true;
        }
    } else if (key == Qt::Key_Escape && !bar_.selectedSegmentIds.empty()) {
        bar_.selectedSegmentIds.clear();
        if (editBar_) editBar_->refresh();
        return true;
    }
    QWidget* focus = QApplication::focusWidget();
    if (focus && (qobject_cast<QLineEdit*>(focus) || (qobject_cast<QTextEdit*>(focus) && !qobject_cast<QTextEdit*>(focus)->isReadOnly())))
        return false;
    if (key == Qt::Key_Z && (mods == Qt::ControlModifier || mods == (Qt::ControlModifier | Qt::ShiftModifier))) {
        undoEdit(mods & Qt::ShiftModifier);
        return true;
    }
    if (key == Qt::Key_Escape && videoOnlyFullscreen_) {
        toggleVideoOnlyFullScreen();
        return true;
    }
    if (key == Qt::Key_Right || key == Qt::Key_Left) {
        // A copy: paging replaces this viewer while the call runs.
        const std::function<void()> go = key == Qt::Key_Right ? onNavigateNext : onNavigatePrevious;
        if (go) go();
        return true;
    }
    if (key == Qt::Key_T && ctrlOnly) {
        footer_.trimActive ? endTrim(false) : beginTrim();
        return true;
    }
    if (key == Qt::Key_M) {
        toggleMute();
        return true;
    }
    if (key == Qt::Key_F && shiftCtrlOnly) {
        if (QWidget* w = container_ ? container_->window() : nullptr) w->isFullScreen() ? w->showNormal() : w->showFullScreen();
        return true;
    }
    if (key == Qt::Key_F && noModifiers) {
        toggleVideoOnlyFullScreen();
        return true;
    }
    return false;
}

bool RecordingViewer::eventFilter(QObject* watched, QEvent* event) {
    // However the window leaves full screen (keys, the app's menu, the window manager), the bars the
    // video-only full screen hid come back; a return to full screen hides them again.
    if (event->type() == QEvent::WindowStateChange && container_ && watched == container_->window() && videoOnlyFullscreen_) {
        if (container_->window()->isFullScreen()) {
            setVideoOnlyChrome(true);
        } else {
            setVideoOnlyChrome(false);
            videoOnlyFullscreen_ = false;
        }
    }
    // Ctrl going down begins a Ctrl-scroll zoom at the pointer over the video; the zoom is saved
    // when Ctrl comes up.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && container_) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Control && !key->isAutoRepeat() && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == container_->window()) {
            if (event->type() == QEvent::KeyPress) beginCtrlScrollZoom();
            else if (gestureSource_ == ZoomGestureSource::cmdScroll) commitZoomGesture();
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quillora::viewer

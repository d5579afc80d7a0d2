#include "quillora/recording/session/EngineRecorder.h"

#include "quillora/recordingcore/RecordingStroke.h"

#include <QImage>
#include <QPainter>

#include <algorithm>

namespace quillora::recording::session {

namespace rao = recordingcore::RecordingAnnotationOverlay;

namespace {

struct EnginePrewarmed final : SessionRecorder::Prewarmed {
    ScreenRecorder::PrewarmedSession session;
};

constexpr double strokeFadeSeconds = 2.5;

} // namespace

bool paintStrokes(const std::vector<Stroke>& strokes, QPainter& painter, const StrokeMapping& mapping, double now) {
    if (strokes.empty()) return false;
    auto* image = dynamic_cast<QImage*>(painter.device());
    if (!image) return true;
    // The engine's mapping is affine: read it off three points.
    const QPointF o = mapping.toImage({0, 0});
    const QPointF x = mapping.toImage({1, 0});
    const QPointF y = mapping.toImage({0, 1});
    rao::StrokeMapping m;
    m.viewToImage = QTransform(x.x() - o.x(), x.y() - o.y(), y.x() - o.x(), y.y() - o.y(), o.x(), o.y());
    m.scale = mapping.scale;
    // The frame's pixels seen as premultiplied ARGB (its padding byte is 0xFF, so opaque): the
    // stroke painter draws straight into the same memory the raster painter works on.
    QImage view(image->bits(), image->width(), image->height(), image->bytesPerLine(), QImage::Format_ARGB32_Premultiplied);
    rao::drawStrokes(strokes, view, now, strokeFadeSeconds, m);
    return true;
}

EngineRecorder::EngineRecorder(ScreenRecorder::Options options) : recorder_(std::move(options)) {
    recorder_.onVideoFrame = [this](const platform::x11::CapturedFrame& frame) {
        auto c = callbacks();
        if (!c->onVideoFrame) return;
        c->onVideoFrame(recordingcore::VideoSample{true, frame.owner, frame.data, frame.width, frame.height, frame.stride,
                                                   frame.captureTime / 1e9});
    };
    auto copyOf = [](const audio::AudioBuffer& buffer) {
        MicrophoneBuffer copy;
        copy.channels = buffer.channels;
        copy.sampleRate = buffer.sampleRate;
        copy.captureTimeNs = buffer.captureTime;
        copy.samples.assign(buffer.samples, buffer.samples + buffer.frames * buffer.channels);
        return copy;
    };
    recorder_.onMicrophoneAudio = [this, copyOf](const audio::AudioBuffer& buffer) {
        auto c = callbacks();
        if (!c->onMicrophoneAudio || !buffer.samples || buffer.frames <= 0) return;
        c->onMicrophoneAudio(copyOf(buffer));
    };
    recorder_.onRecordedMicrophoneAudio = [this, copyOf](const audio::AudioBuffer& buffer) {
        auto c = callbacks();
        if (!c->onRecordedMicrophoneAudio || !buffer.samples || buffer.frames <= 0) return;
        c->onRecordedMicrophoneAudio(copyOf(buffer));
    };
    recorder_.onStreamEnded = [this] {
        auto c = callbacks();
        if (c->onStreamEnded) c->onStreamEnded();
    };
    recorder_.onSoundLost = [this](const std::string& what) {
        soundLost_ = true;
        auto c = callbacks();
        if (c->onSoundLost) c->onSoundLost(what);
    };
    recorder_.hasStrokes = [this] {
        auto c = callbacks();
        return c->strokeProvider && !c->strokeProvider().empty();
    };
    recorder_.strokePainter = [this](QPainter& painter, const StrokeMapping& mapping, double now) {
        auto c = callbacks();
        return c->strokeProvider && paintStrokes(c->strokeProvider(), painter, mapping, now);
    };
    recorder_.blackOutRects = [this] {
        auto c = callbacks();
        return c->blackOutRects ? c->blackOutRects() : std::vector<QRectF>{};
    };
}

EngineRecorder::~EngineRecorder() = default;

std::unique_ptr<SessionRecorder::Prewarmed> EngineRecorder::prewarm(bool includeMicrophone, const Target& target,
                                                                    const std::vector<unsigned>& exceptedWindows) {
    ScreenRecorder::Target t;
    if (target.displayPoint)
        t.displayPoint = platform::x11::Point{int(target.displayPoint->x()), int(target.displayPoint->y())};
    t.window = target.window;
    t.overlay = OverlayPlacement{target.overlayScreen.topLeft(), target.overlayScreen.height(), target.overlayPointScale};
    soundLost_ = false;
    auto prepared = std::make_unique<EnginePrewarmed>();
    prepared->session = recorder_.prewarm(includeMicrophone, t, exceptedWindows);
    prepared->microphone = prepared->session.microphone;
    return prepared;
}

std::filesystem::path EngineRecorder::commit(Prewarmed& session, std::int64_t zero) {
    return recorder_.commit(static_cast<EnginePrewarmed&>(session).session, zero);
}

void EngineRecorder::cancelPrewarm(std::unique_ptr<Prewarmed> session) {
    if (session) recorder_.cancelPrewarm(static_cast<EnginePrewarmed&>(*session).session);
}

void EngineRecorder::togglePause() { recorder_.togglePause(); }

bool EngineRecorder::isPaused() const { return recorder_.state() == ScreenRecorder::State::paused; }

void EngineRecorder::stop() { recorder_.stop(); }

void EngineRecorder::stopNow() { recorder_.stop(media::FinishMode::coded); }

void EngineRecorder::hurryStop() { recorder_.hurryStop(); }

bool EngineRecorder::recordsMicrophone() const {
    const auto tracks = recorder_.summary().audioTracks;
    return std::find(tracks.begin(), tracks.end(), "microphone") != tracks.end();
}

std::vector<recordingcore::PausePeriod> EngineRecorder::pausePeriods() const {
    std::vector<recordingcore::PausePeriod> out;
    for (const auto& p : recorder_.pausePeriods()) out.push_back({p.start, p.end});
    return out;
}

std::optional<QByteArray> EngineRecorder::posterJPEGData(double quality) const { return recorder_.posterJPEGData(quality); }

void EngineRecorder::dropLivePoster() { recorder_.dropLivePoster(); }

std::optional<double> EngineRecorder::movieTime(double captureSeconds) const {
    const auto start = recorder_.summary().sessionStart;
    if (!start) return std::nullopt;
    return std::max(0.0, captureSeconds - *start / 1e9);
}

} // namespace quillora::recording::session

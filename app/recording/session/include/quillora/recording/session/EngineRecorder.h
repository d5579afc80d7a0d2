#pragma once
// The session's recorder over the capture engine: frames, microphone buffers and the end of the
// stream go to the session's callbacks; window recordings get the drawing overlay's strokes burnt
// in by the shared stroke painter.
#include "quillora/recording/ScreenRecorder.h"
#include "quillora/recording/WindowAnnotationCompositor.h"
#include "quillora/recording/session/SessionPorts.h"

#include <atomic>

namespace quillora::recording::session {

// Paints `strokes` faded for `now` onto the image the painter draws on, through the engine's
// overlay-to-frame mapping; answers whether there were strokes.
bool paintStrokes(const std::vector<Stroke>& strokes, QPainter& painter, const StrokeMapping& mapping, double now);

class EngineRecorder final : public SessionRecorder {
public:
    explicit EngineRecorder(ScreenRecorder::Options options);
    ~EngineRecorder() override;

    std::unique_ptr<Prewarmed> prewarm(bool includeMicrophone, const Target& target,
                                       const std::vector<unsigned>& exceptedWindows) override;
    std::filesystem::path commit(Prewarmed& session, std::int64_t zero) override;
    void cancelPrewarm(std::unique_ptr<Prewarmed> session) override;
    void interruptPrewarm() override { recorder_.interruptPrewarm(); }
    void togglePause() override;
    bool isPaused() const override;
    void stop() override;
    void stopNow() override;
    void hurryStop() override;
    bool recordsMicrophone() const override;
    bool soundLostSincePrewarm() const override { return soundLost_; }
    std::vector<recordingcore::PausePeriod> pausePeriods() const override;
    std::optional<QByteArray> posterJPEGData(double quality) const override;
    void dropLivePoster() override;
    std::optional<double> movieTime(double captureSeconds) const override;

private:
    // Set from a capture thread when the sound goes; cleared by the next prewarm.
    std::atomic<bool> soundLost_{false};
    ScreenRecorder recorder_;
};

} // namespace quillora::recording::session

#include "quillora/recording/session/RealSession.h"

#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Settings.h"
#include "quillora/recording/RecogniserProcess.h"
#include "quillora/recording/SpeechAssets.h"
#include "quillora/recording/VoiceTranscriber.h"
#include "quillora/recording/session/ContextSampler.h"
#include "quillora/recording/session/DrawingOverlay.h"
#include "quillora/recording/session/EngineRecorder.h"
#include "quillora/recording/session/FnLaser.h"
#include "quillora/recording/session/SensitiveFieldBlur.h"
#include "quillora/recording/session/SessionPanels.h"
#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/recordingcore/VideoBackdrop.h"

#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>

namespace quillora::recording::session {

namespace {

class NarrationTranscriber final : public SessionTranscriber {
public:
    // The recogniser runs in a child of this very program (see RecogniserProcess.h): a quit during
    // its model's load ends the child instead of waiting for the load.
    NarrationTranscriber()
        : assets_(SpeechAssets::shared()),
          processes_("/proc/self/exe", [] { return SpeechAssets::modelDirectory(platform::Settings::standard()); }),
          transcriber_(assets_, processes_.factory(), std::make_shared<narration::SpeechAssetPreparation>(assets_)) {}
    void beginRecording(std::int64_t zero) override { transcriber_.beginRecording(zero); }
    void prepare() override { processes_.prepare(); }
    void discardPreparation() override { processes_.discard(); }
    void start() override { transcriber_.start(); }
    void stop(std::function<void()> done) override { transcriber_.stop(std::move(done)); }
    void appendAudio(const MicrophoneBuffer& buffer) override { transcriber_.appendAudio(buffer); }
    std::vector<recordingcore::TranscriptSegment> segments() const override { return transcriber_.segments(); }

private:
    std::shared_ptr<SpeechAssets> assets_;
    // Before the transcriber: its runs, which may hold a stream from here, go first.
    RecogniserProcesses processes_;
    VoiceTranscriber transcriber_;
};

} // namespace

std::unique_ptr<SessionCoordinator> makeSessionCoordinator(platform::Settings& settings,
                                                           std::shared_ptr<RecordingHandOff> handOff,
                                                           std::shared_ptr<platform::OwnedThreads> reaper) {
    SessionParts parts;
    ScreenRecorder::Options options;
    options.recordingsRoot = std::filesystem::path(QDir::homePath().toStdString()) / ".quillora" / "recordings";
    platform::Settings* store = &settings;
    options.recordAt60fps = [store] { return store->boolValue("recordAt60fps", false); };
    parts.recorder = std::make_unique<EngineRecorder>(options);
    parts.transcriber = std::make_unique<NarrationTranscriber>();
    parts.chooser = std::make_unique<ModeChooser>();
    parts.makePicker = makeWindowPicker;
    parts.indicator = std::make_unique<TargetIndicator>();
    parts.overlay = std::make_unique<DrawingOverlay>();
    parts.context = makeContextSampler();
    auto blur = std::make_unique<SensitiveFieldBlur>(SensitiveFieldBlur::Scan{}, std::move(reaper));
    // A page that reloads is without its password field in the accessibility tree for a moment.
    blur->setLostFieldGrace(3.0);
    parts.blur = std::move(blur);
    parts.handOff = handOff ? std::move(handOff) : std::make_shared<UnavailableRecordingHandOff>();
    parts.schedule = [](double seconds, std::function<void()> fire) {
        QTimer::singleShot(int(seconds * 1000), qApp, std::move(fire));
    };
    parts.escTap = [](std::function<void()> pressed) -> std::shared_ptr<void> {
        auto tap = SessionKeyTap::install({keyCodeEscape}, [pressed](int) { pressed(); });
        return tap->installed() ? tap : nullptr;
    };
    parts.clock.repeat = [](double seconds, std::function<void()> fire) -> std::shared_ptr<void> {
        auto* timer = new QTimer();
        timer->setInterval(int(seconds * 1000));
        QObject::connect(timer, &QTimer::timeout, timer, std::move(fire));
        timer->start();
        return std::shared_ptr<void>(timer, [](void* t) { static_cast<QTimer*>(t)->deleteLater(); });
    };
    parts.copyFileToClipboard = [](const std::filesystem::path& movie) {
        auto* data = new QMimeData();
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString(movie.string()))});
        platform::Clipboard::writeMimeData(data);
    };
    parts.libraryFolder = std::filesystem::path(QDir::homePath().toStdString()) / ".quillora" / "images";
    parts.recordingsRoot = std::filesystem::path(QDir::homePath().toStdString()) / ".quillora" / "recordings";
    parts.screenAt = [](std::optional<QPointF> point) -> QScreen* {
        if (point)
            for (QScreen* s : QGuiApplication::screens())
                if (s->geometry().contains(point->toPoint())) return s;
        return QGuiApplication::primaryScreen();
    };
    parts.screenFrame = [](QScreen* s) { return QRectF(s->geometry()); };
    parts.screenScale = [](QScreen* s) { return s->devicePixelRatio(); };
    parts.backdropForNewRecording = [store] { return recordingcore::BackdropMemory(*store).backdropForNewRecording(); };
    // Microphone permission: this system has no per-application gate; the sound server decides.
    parts.microphoneDenied = [] { return false; };
    parts.trackWindows = true;
    parts.sampleWindowCorner = [](unsigned window) {
        // A connection of its own: this runs on a worker thread.
        platform::x11::X11Connection connection;
        const auto row = platform::x11::windowTopRowAlpha(connection, window);
        return SessionParts::CornerSample{row.width, row.height, row.alpha};
    };
    return std::make_unique<SessionCoordinator>(std::move(parts));
}

std::unique_ptr<FnLaserController> makeLaserController() { return std::make_unique<FnLaser>(); }

std::unique_ptr<RecordingWidget> makeSessionWidget(RecordingCoordinator& coordinator) {
    if (auto* session = dynamic_cast<SessionCoordinator*>(&coordinator)) return std::make_unique<SessionWidget>(*session);
    return std::make_unique<NullRecordingWidget>();
}

} // namespace quillora::recording::session

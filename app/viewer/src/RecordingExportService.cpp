#include "quillora/viewer/RecordingExportService.h"

#include "quillora/common/FailureSentences.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/recordingcore/ExportPlan.h"
#include "quillora/recordingcore/RenderFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace quillora::viewer {

namespace fs = std::filesystem;
using recordingcore::ExportPlan;
using recordingcore::RecordingManifestReader;

namespace {

const platform::Logger& serviceLog() {
    static const platform::Logger logger("com.quillora.recording", "export-service");
    return logger;
}

// The shortest text that reads back to the same double, always with a fraction or an exponent.
std::string number(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string str(const QString& text) { return text.toStdString(); }

// A drag's data: the file list of a recording is made only when the drop asks for it.
class RecordingDragData final : public QMimeData {
public:
    RecordingDragData(RecordingExportService* service, library::ImageEntry entry)
        : state_(std::make_shared<State>(State{service, std::move(entry), nullptr, std::nullopt})) {}

    QStringList formats() const override { return {QStringLiteral("text/uri-list")}; }
    bool hasFormat(const QString& mime) const override { return mime == QLatin1String("text/uri-list"); }

protected:
    QVariant retrieveData(const QString& mime, QMetaType type) const override {
        if (mime != QLatin1String("text/uri-list")) return {};
        // The wait below runs the event loop: the drag (and this object with it) may go meanwhile,
        // so the wait works on a state of its own and touches nothing of this object afterwards.
        const auto state = state_;
        QPointer<QMimeData> alive(const_cast<RecordingDragData*>(this));
        if (!state->link) {
            auto link = makeLink(state);
            if (!state->link) state->link = std::move(link); // a request asked meanwhile may have made it
        }
        if (!alive || !state->link || state->link->isEmpty()) return {};
        const QUrl url = QUrl::fromLocalFile(*state->link);
        if (type.id() == QMetaType::QByteArray) return QByteArray(url.toEncoded() + "\r\n");
        return QVariant(QList<QVariant>{url});
    }

private:
    // The answer of the render this drag asked for, and the waits for it.
    struct Pending {
        std::optional<RecordingExportService::Result> result;
        std::vector<QPointer<QEventLoop>> waiting;
    };
    struct State {
        QPointer<RecordingExportService> service;
        library::ImageEntry entry;
        std::shared_ptr<Pending> pending;
        std::optional<QString> link;
    };

    // The drop target asks on X11 synchronously, on the GUI thread. While the render (started when
    // the drag began) runs, the answer waits for it in a loop of its own: the app goes on handling
    // its events, the render's end is heard, and the wait is bounded by the target's patience. A
    // render that outlasts the wait gives nothing now; asked again later, the same drag answers
    // with the file.
    static std::optional<QString> makeLink(const std::shared_ptr<State>& state) {
        if (!state->service) return QString();
        if (!state->pending) {
            // The answer lands in a holder of its own, however late it comes.
            auto pending = std::make_shared<Pending>();
            state->pending = pending;
            state->service->exportedFile(state->entry, [pending](RecordingExportService::Result r) {
                pending->result = std::move(r);
                for (const auto& loop : pending->waiting)
                    if (loop) loop->quit();
            });
        }
        const auto pending = state->pending;
        if (!pending->result && state->service->dropWaitMs() > 0) {
            QEventLoop loop;
            pending->waiting.push_back(&loop);
            QTimer bound;
            bound.setSingleShot(true);
            QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
            QObject::connect(state->service.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
            bound.start(state->service->dropWaitMs());
            serviceLog().info("Drop asked while its render runs; waiting for it");
            loop.exec();
            std::erase_if(pending->waiting, [&](const QPointer<QEventLoop>& l) { return l == &loop || !l; });
        }
        if (!state->service) return QString();
        if (state->link) return state->link; // answered meanwhile, to a request made during the wait
        const auto& outcome = pending->result;
        if (!outcome) {
            serviceLog().error("The render outlasted the drop's wait; it gets no file");
            return std::nullopt;
        }
        if (auto* error = std::get_if<library::ServiceError>(&*outcome)) {
            serviceLog().error("Drop failed: " + platform::Logger::redact({str(error->message())}));
            return QString();
        }
        try {
            return state->service->makeDragCopy(std::get<QString>(*outcome), state->entry.suggestedFileName());
        } catch (const std::exception& e) {
            serviceLog().error("Drag copy failed: " + platform::Logger::redact({e.what()}));
            return QString();
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace

RecordingExportService::RecordingExportService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    workFolder_ = options_.workFolder;
    if (!options_.failureWording)
        options_.failureWording = [](std::exception_ptr) { return std::string(common::tryAgainSentence); };
    if (!options_.exporter)
        options_.exporter = [](const exporting::ExportRequest& r) { return exporting::RecordingExporter::exportRecording(r); };
}

RecordingExportService::~RecordingExportService() {
    // The running renders see the stop; the registry joins their threads as it goes.
    stopping_ = true;
}

std::string RecordingExportService::editSignature(const RecordingManifestReader::Manifest& manifest) {
    std::vector<std::string> parts;
    if (manifest.trim && (manifest.trim->startOffset > 0 || manifest.trim->endOffset > 0))
        parts.push_back("trim:" + number(manifest.trim->startOffset) + "," + number(manifest.trim->endOffset));
    parts.push_back(std::string("muted:") + (manifest.audioMuted ? "true" : "false"));
    std::vector<recordingcore::ZoomSegment> zooms = manifest.zoomEdits.value_or(std::vector<recordingcore::ZoomSegment>{});
    auto idText = [](const recordingcore::ZoomSegment& s) { return s.id.toString(QUuid::WithoutBraces).toUpper().toStdString(); };
    std::sort(zooms.begin(), zooms.end(), [&](const auto& a, const auto& b) { return idText(a) < idText(b); });
    for (const auto& z : zooms)
        parts.push_back("z:" + idText(z) + "," + number(z.startSeconds) + "," + number(z.endSeconds) + "," + number(z.scale) +
                        "," + number(z.focusX) + "," + number(z.focusY) + "," + number(z.rampDuration));
    if (manifest.backdrop) {
        nlohmann::json backdrop = *manifest.backdrop; // keys sorted, every field written
        parts.push_back("backdrop:" + backdrop.dump());
    }
    std::string signature;
    for (size_t i = 0; i < parts.size(); ++i) signature += (i ? "|" : "") + parts[i];
    return signature;
}

std::optional<RecordingExportService::CacheKey> RecordingExportService::cacheKey(const library::ImageEntry& entry) const {
    if (!entry.hasRecordingSidecar()) return std::nullopt;
    const QFileInfo info(entry.path);
    const fs::path descriptor = fs::path(str(info.absolutePath())) / (str(library::stemOf(entry.filename)) + ".recording.json");
    auto reader = RecordingManifestReader::read(descriptor);
    if (!reader) return std::nullopt;
    return CacheKey{entry.id, editSignature(reader->manifest())};
}

std::optional<QString> RecordingExportService::cachedFile(const CacheKey& key) const {
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void RecordingExportService::exportedFile(const library::ImageEntry& entry, Done done) {
    if (auto key = cacheKey(entry)) {
        if (auto p = prewarms_.find(*key); p != prewarms_.end()) {
            p->second.push_back(std::move(done));
            return;
        }
    }
    render(entry, std::move(done));
}

void RecordingExportService::prewarm(const library::ImageEntry& entry) {
    if (!entry.hasRecordingSidecar()) return;
    auto key = cacheKey(entry);
    if (!key) return;
    if (auto c = cache_.find(*key); c != cache_.end() && QFileInfo::exists(c->second)) return;
    if (prewarms_.count(*key)) return;
    prewarms_[*key];
    QPointer<RecordingExportService> self(this);
    render(entry, [self, key = *key](Result result) {
        if (!self) return;
        auto node = self->prewarms_.extract(key);
        if (node.empty()) return;
        for (auto& done : node.mapped()) done(result);
    });
}

void RecordingExportService::render(const library::ImageEntry& entry, Done done) {
    const QString source = entry.mediaURL();
    if (!entry.hasRecordingSidecar()) return done(source);
    const QString stem = library::stemOf(entry.filename);
    const fs::path descriptor = fs::path(str(QFileInfo(entry.path).absolutePath())) / (str(stem) + ".recording.json");
    auto reader = RecordingManifestReader::read(descriptor);
    if (!reader) {
        serviceLog().notice("Manifest unreadable for " + platform::Logger::redact({str(stem)}) + "; shipping source as passthrough");
        return done(source);
    }
    const RecordingManifestReader::Manifest manifest = reader->manifest();
    const ExportPlan plan = ExportPlan::fromManifest(manifest);
    if (!plan.needsProcessing()) return done(source);

    const CacheKey key{entry.id, editSignature(manifest)};
    if (auto c = cache_.find(key); c != cache_.end()) {
        if (QFileInfo::exists(c->second)) return done(c->second);
    }
    // Keyed by the movie alone: a request that arrives while a render of it runs awaits that render;
    // when that render was made with other edits (muted since, say), this request renders again.
    auto exporter = options_.exporter;
    const Registry::Task task = registry_.task(str(source), [this, source, manifest, plan, exporter, signature = key.signature] {
        ++rendersStarted_;
        exporting::ExportRequest request;
        request.source = str(source);
        request.manifest = manifest;
        request.plan = plan;
        request.destination = makeExportURL();
        request.cancelled = &stopping_;
        return Rendered{exporter(request).output, signature};
    });
    QPointer<RecordingExportService> self(this);
    task.whenDone([self, this, entry, key, stem, done = std::move(done)](const Registry::Outcome& outcome) {
        // Back on the GUI thread; dropped when the service has gone meanwhile.
        QMetaObject::invokeMethod(
            this,
            [self, entry, key, stem, done, outcome] {
                if (self) self->finishRender(entry, key, outcome, stem, done);
            },
            Qt::QueuedConnection);
    });
}

void RecordingExportService::finishRender(const library::ImageEntry& entry, const CacheKey& key, const Registry::Outcome& outcome,
                                          const QString& stem, const Done& done) {
    if (outcome.value) {
        const QString file = QString::fromStdString(outcome.value->file.string());
        if (outcome.value->signature != key.signature && !stopping_) {
            // Another request's render, with other edits: this one needs its own.
            cache_[CacheKey{key.entryID, outcome.value->signature}] = file;
            return render(entry, done);
        }
        cache_[key] = file;
        return done(file);
    }
    std::string what = "unknown error";
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    serviceLog().error("Render failed for " + platform::Logger::redact({str(stem)}) + ": " + platform::Logger::redact({what}));
    done(library::ServiceError{library::ServiceError::Case::render, QString::fromStdString(options_.failureWording(outcome.error))});
}

fs::path RecordingExportService::makeExportURL() const {
    fs::path folder;
    try {
        folder = (workFolder_.empty() ? recordingcore::RenderFolder::ensure() : workFolder_) / "quillora-exports";
        platform::createPrivateDirectory(folder);
    } catch (const std::exception&) {
        // The exporter's write then fails, and the render reports that.
        if (folder.empty()) folder = recordingcore::RenderFolder::location() / "quillora-exports";
    }
    return folder / (QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".mp4");
}

QString RecordingExportService::makeDragCopy(const QString& file, const QString& name) {
    const fs::path base = workFolder_.empty() ? recordingcore::RenderFolder::ensure() : workFolder_;
    const fs::path folder = base / ("quillora-drag-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    platform::createPrivateDirectory(folder);
    const fs::path link = folder / str(QFileInfo(name).fileName());
    if (::link(file.toLocal8Bit().constData(), link.c_str()) != 0)
        throw std::runtime_error("cannot link the rendered file: " + std::string(std::strerror(errno)));
    const QString doomed = QString::fromStdString(folder.string());
    QTimer::singleShot(options_.dragLinkLifetimeMs, qApp, [doomed] { QDir(doomed).removeRecursively(); });
    return QString::fromStdString(link.string());
}

QMimeData* RecordingExportService::dragData(const library::ImageEntry& entry) {
    if (!entry.hasRecordingSidecar()) {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(entry.mediaURL())});
        return data;
    }
    // The render runs while the user is still dragging.
    QPointer<RecordingExportService> self(this);
    QTimer::singleShot(0, this, [self, entry] {
        if (self) self->prewarm(entry);
    });
    return new RecordingDragData(this, entry);
}

void RecordingExportService::removePreviousRunFiles(const fs::path& workFolder) {
    const fs::path base = workFolder.empty() ? recordingcore::RenderFolder::location() : workFolder;
    std::error_code ec;
    fs::remove_all(base / "quillora-exports", ec);
    for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("quillora-drag-", 0) == 0 && !it->is_symlink()) fs::remove_all(it->path(), ec);
    }
}

RecordingExportService& sharedRecordingExportService(RecordingExportService::Options options) {
    static QPointer<RecordingExportService> shared;
    // Owned by the application object, so its renders are stopped and joined when the app ends.
    if (!shared) {
        // A previous run's rendered copies and drag links are of no use to this one.
        RecordingExportService::removePreviousRunFiles(options.workFolder);
        shared = new RecordingExportService(std::move(options), QCoreApplication::instance());
    }
    return *shared;
}

} // namespace quillora::viewer

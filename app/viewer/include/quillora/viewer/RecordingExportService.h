#pragma once
// The file that leaves the app when a gallery recording is copied, downloaded or dragged: the movie
// rendered with the recording's saved edits (trim, mute, zoom edits, backdrop). Each rendered file
// is kept for reuse while the app runs, keyed by the gallery entry and a signature of the edits; a
// render is shared by every request for the same movie while it runs; a drag starts the render
// at once and hands the drop a short-lived hard link of the result, also a drop made before the
// render ended: the drop waits for it (bounded, the event loop running meanwhile). A capture that
// is not a recording, an unreadable descriptor and edits that change nothing hand out the source
// file itself.
#include "quillora/export/RecordingExporter.h"
#include "quillora/library/ImageEntry.h"
#include "quillora/library/ImageStore.h"
#include "quillora/recordingcore/PerURLTaskRegistry.h"
#include "quillora/recordingcore/RecordingManifestReader.h"

#include <QObject>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QMimeData;

namespace quillora::viewer {

class RecordingExportService final : public QObject {
public:
    using Result = library::Result<QString, library::ServiceError>;
    using Done = std::function<void(Result)>;

    struct Options {
        // Folder of the rendered copies and drag links; empty: the private render folder.
        std::filesystem::path workFolder;
        // The one-line text for a render failure; default: the retry sentence.
        std::function<std::string(std::exception_ptr)> failureWording;
        // Runs one render (on a worker thread); default: the recording exporter.
        std::function<exporting::ExportResult(const exporting::ExportRequest&)> exporter;
        // How long a drop's hard link lives.
        int dragLinkLifetimeMs = 300'000;
        // How long a drop made while its render runs waits for the render. The drop target asks
        // synchronously and gives up after a while of its own (half a minute for the common file
        // managers), so a longer wait would hand a file to no one.
        int dropWaitMs = 25'000;
    };

    struct CacheKey {
        QString entryID;
        std::string signature;
        bool operator==(const CacheKey&) const = default;
        bool operator<(const CacheKey& other) const {
            return entryID != other.entryID ? entryID < other.entryID : signature < other.signature;
        }
    };

    explicit RecordingExportService(Options options, QObject* parent = nullptr);
    RecordingExportService() : RecordingExportService(Options{}) {}
    // Stops the renders still running (their partial files are removed) and joins their threads.
    ~RecordingExportService() override;

    // The file for the entry, with its saved edits applied; `done` is called on the GUI thread,
    // possibly before this returns.
    void exportedFile(const library::ImageEntry& entry, Done done);
    // Starts the entry's render ahead of need (a drag began); nothing when it is cached or running.
    void prewarm(const library::ImageEntry& entry);
    // The data a drag of the entry carries. A recording's "text/uri-list" is asked synchronously by
    // the drop target: while the render (started when the drag began) still runs, the answer waits
    // for it up to `dropWaitMs`, with the event loop running (the app stays responsive, the render's
    // end is heard), and is a hard link in a "quillora-drag-" folder that goes after a while; a render
    // that outlasts the wait answers nothing, and the same drag answers with the file when asked
    // again later. Another capture carries its own file.
    QMimeData* dragData(const library::ImageEntry& entry);
    int dropWaitMs() const { return options_.dropWaitMs; }
    // A hard link of `file` named `name` in a new "quillora-drag-<UUID>" folder, removed later.
    // Throws std::runtime_error when the folder or the link cannot be made.
    QString makeDragCopy(const QString& file, const QString& name);

    // The edit signature of a manifest: equal exactly when the saved edits a rendered copy applies
    // are equal (trim, mute, zoom edits in id order, backdrop).
    static std::string editSignature(const recordingcore::RecordingManifestReader::Manifest& manifest);
    std::optional<CacheKey> cacheKey(const library::ImageEntry& entry) const;
    // The cached file of a key, when there is one (tests).
    std::optional<QString> cachedFile(const CacheKey& key) const;
    // How many renders were started (tests).
    int rendersStarted() const { return rendersStarted_.load(); }
    const std::filesystem::path& workFolder() const { return workFolder_; }

    // Removes a previous run's rendered copies and drag folders (called once at launch).
    static void removePreviousRunFiles(const std::filesystem::path& workFolder = {});

private:
    // A finished render: its file and the edits it was made with, so that a request that awaited
    // another request's render of the same movie keeps the file only when the edits are the same.
    struct Rendered {
        std::filesystem::path file;
        std::string signature;
    };
    using Registry = recordingcore::PerURLTaskRegistry<Rendered>;
    void render(const library::ImageEntry& entry, Done done);
    void finishRender(const library::ImageEntry& entry, const CacheKey& key, const Registry::Outcome& outcome, const QString& stem,
                      const Done& done);
    std::filesystem::path makeExportURL() const;

    Options options_;
    std::filesystem::path workFolder_;
    std::map<CacheKey, QString> cache_;
    std::map<CacheKey, std::vector<Done>> prewarms_;
    std::atomic<int> rendersStarted_{0};
    std::atomic<bool> stopping_{false};
    // At most one render per movie; every request for it while it runs awaits that render, whatever
    // edits it was started with. Last: its threads are joined before the fields above go.
    Registry registry_;
};

// The shell's instance (one per process), made on first use.
// `options` count only at the first call.
RecordingExportService& sharedRecordingExportService(RecordingExportService::Options options = {});

} // namespace quillora::viewer

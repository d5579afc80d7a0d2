#include "quillora/capture/ScreenCaptureManager.h"

#include "quillora/capture/CaptureFileName.h"
#include "quillora/capture/DisplayGrab.h"
#include "quillora/capture/Downsampling.h"
#include "quillora/capture/ImageEncoding.h"
#include "quillora/capture/ServiceTimeLimit.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/x11/Displays.h"
#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/X11Connection.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <system_error>
#include <malloc.h>
#include <cmath>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <xcb/xcb.h>

namespace quillora::capture {
namespace fs = std::filesystem;
namespace x11 = platform::x11;

namespace {

// A QImage over the grab's own memory; the grab lives as long as the image does. The memory is
// read-only (see the grabber), so the image is too: whoever paints on it paints on its own copy.
QImage imageOfGrab(std::shared_ptr<x11::Grab> grab) {
    auto* keep = new std::shared_ptr<x11::Grab>(grab);
    return QImage(grab->data(), grab->width(), grab->height(), static_cast<qsizetype>(grab->stride()),
                  QImage::Format_RGB32, [](void* p) { delete static_cast<std::shared_ptr<x11::Grab>*>(p); }, keep);
}

// The grab memory and the PNG encoder's scratch kept for the next capture, and malloc's free
// pages, are returned once captures have stopped for half a minute: a single-shot timer per capture, so nothing runs while
// the app is idle.
void releaseCaptureMemoryWhenIdle() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [] {
            QTimer::singleShot(std::chrono::seconds(31), qApp,
                               [] {
                                   const bool grab = x11::releaseIdleGrabMemory(std::chrono::seconds(30));
                                   const bool scratch = platform::releaseIdlePngScratch(std::chrono::seconds(30));
                                   // What the captures freed inside malloc's heaps (their
                                   // encoded files, clipboard copies, cards) goes back with them.
                                   if (grab || scratch) ::malloc_trim(0);
                               });
        },
        Qt::QueuedConnection);
}

// A capture is waited on and comes in bursts: the encoder spends its effort where it pays most
// for the time, and keeps its scratch for the next capture (freed as above).
constexpr platform::PngEncodeOptions kCaptureEncode{.effort = platform::PngEffort::quick, .keepScratch = true};

template <class F>
auto onGuiThread(F&& f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return f();
    decltype(f()) result{};
    QMetaObject::invokeMethod(app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

// With QUILLORA_MEMORY_LOG=1, every full-screen capture logs what malloc holds and what the
// encoder keeps, so a growth over a run of captures can be told apart from the outside.
void logCaptureMemory() {
    static const bool enabled = qEnvironmentVariable("QUILLORA_MEMORY_LOG") == QLatin1String("1");
    if (!enabled) return;
    static const platform::Logger log("com.quillora.capture", "memory");
    const struct mallinfo2 m = ::mallinfo2();
    log.info("capture_memory heap_in_use_kb=" + std::to_string(m.uordblks / 1024) +
             " heap_free_kb=" + std::to_string(m.fordblks / 1024) + " mmapped_kb=" + std::to_string(m.hblkhd / 1024) +
             " png_scratch_kb=" + std::to_string(platform::keptPngScratchBytes() / 1024));
}

// With QUILLORA_CAPTURE_TIMING_LOG=1, every full-screen capture logs the milliseconds of each
// step of its way from the shortcut to the file and on to the clipboard and the card, so the step
// that costs the time between a key press and the file can be told from the outside.
class StepTimes {
public:
    StepTimes() : enabled_(qEnvironmentVariable("QUILLORA_CAPTURE_TIMING_LOG") == QLatin1String("1")) {}
    void step(const char* name) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        char part[64];
        std::snprintf(part, sizeof part, " %s_ms=%.2f", name, std::chrono::duration<double, std::milli>(now - last_).count());
        line_ += part;
        last_ = now;
    }
    ~StepTimes() {
        if (!enabled_) return;
        static const platform::Logger log("com.quillora.capture", "capture");
        log.info("capture_timing" + line_);
    }

private:
    bool enabled_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::string line_;
};

bool writePngToClipboard(const QImage& image, const std::vector<std::uint8_t>& png) {
    QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
    return platform::Clipboard::writeImage(image, bytes);
}

// A folder as people know it: the home folder written as "~".
std::string folderInWords(const fs::path& folder) {
    const fs::path home = platform::homeFolder();
    const fs::path inside = folder.lexically_relative(home);
    if (!home.empty() && !inside.empty() && *inside.begin() != "..") return inside == "." ? "~" : (fs::path("~") / inside).string();
    return folder.string();
}

std::string notSavedText(const fs::path& folder, int errorNumber, bool copied) {
    const std::string reason = errorNumber ? std::generic_category().message(errorNumber) : std::string("the file could not be written");
    return std::string(copied ? "Copied to clipboard, but not saved in " : "Not saved in ") + folderInWords(folder) + ": " + reason + ".";
}

} // namespace

CaptureNotSavedError::CaptureNotSavedError(fs::path folder, int errorNumber, bool copied)
    : std::runtime_error(notSavedText(folder, errorNumber, copied)), folder_(std::move(folder)), errorNumber_(errorNumber),
      copied_(copied), text_(notSavedText(folder_, errorNumber, copied)) {}

bool screenCaptureAccess() {
    // The app's own display connection answers without asking the server: a new connection to
    // find out would be a wait on the display at every capture key (on the GUI thread).
    if (auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr; x && x->connection())
        return xcb_connection_has_error(x->connection()) == 0;
    return x11::displayAvailable();
}

double backingScaleAtPoint(QPoint point) {
    if (!qGuiApp) return 1.0;
    for (QScreen* s : QGuiApplication::screens())
        if (s->geometry().contains(point)) return s->devicePixelRatio();
    if (QScreen* primary = QGuiApplication::primaryScreen()) return primary->devicePixelRatio();
    return 2.0;
}

ScreenCaptureManager::ScreenCaptureManager(std::optional<fs::path> dir)
    : imagesDir(dir.value_or(platform::captureLibraryFolder())) {
    try {
        platform::createPrivateDirectory(imagesDir);
    } catch (const platform::FileWriteError&) {
        // Later writes fail and report their own error.
    }
}

QImage ScreenCaptureManager::captureFullScreen(bool /*showCursor: no caller shows the pointer*/) {
    releaseCaptureMemoryWhenIdle();
    return imageOfGrab(grabDisplayUnderPointer());
}

QImage ScreenCaptureManager::captureWindowImage(std::uint32_t windowNumber, std::optional<QRect> crop) const {
    std::optional<x11::Rect> area;
    if (crop) area = x11::Rect{crop->x(), crop->y(), crop->width(), crop->height()};
    releaseCaptureMemoryWhenIdle();
    return imageOfGrab(grabWindow(windowNumber, area));
}

void ScreenCaptureManager::recreateImagesDirIfMissing() const {
    std::error_code ec;
    if (fs::exists(imagesDir, ec) || ec) return;
    try {
        platform::createPrivateDirectory(imagesDir);
    } catch (const platform::FileWriteError&) {
    }
}

void ScreenCaptureManager::checkImagesDirWritable() const {
    std::string probe = (imagesDir / ".write-check.XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        const int error = errno;
        throw platform::FileWriteError("cannot write in " + imagesDir.string(), error);
    }
    ::close(fd);
    ::unlink(probe.c_str());
}

fs::path ScreenCaptureManager::reserveAndWrite(const std::vector<std::uint8_t>& bytes) {
    recreateImagesDirIfMissing();
    // The name is reserved by an exclusive create, so a writer that chose the same name in the
    // same millisecond makes this one move on to the next free name instead of overwriting.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fs::path url = imagesDir / uniqueCaptureFileName(imagesDir, "Quillora", "png", now());
        try {
            platform::writeFileAtomically(url, std::as_bytes(std::span(bytes.data(), bytes.size())),
                                          {.mode = 0600, .exclusive = true});
            return url;
        } catch (const platform::FileWriteError& e) {
            if (e.code() != EEXIST) throw;
        }
    }
    throw CaptureError(CaptureError::Code::saveFailed);
}

fs::path ScreenCaptureManager::saveToImages(const QImage& image, const DocumentWriter& documentWriter,
                                            bool documentHasAnnotations) {
    fs::path url = writeToImages(image, documentWriter);
    countSavedCapture(bool(documentWriter), documentHasAnnotations);
    return url;
}

fs::path ScreenCaptureManager::writeToImages(const QImage& image, const DocumentWriter& documentWriter) {
    if (!documentWriter) {
        fs::path url = reserveAndWrite(encodePngImage(image, kCaptureEncode));
        releaseCaptureMemoryWhenIdle();
        return url;
    }
    // Reserve the name first so that the document store writes under a name nobody else holds.
    const std::vector<std::uint8_t> empty;
    fs::path url = reserveAndWrite(empty);
    try {
        documentWriter(image, url);
    } catch (...) {
        std::error_code ec;
        fs::remove(url, ec);
        throw;
    }
    return url;
}

void ScreenCaptureManager::countSavedCapture(bool withDocument, bool documentHasAnnotations) {
    if (!recordUsage) return;
    recordUsage("captures");
    if (withDocument && documentHasAnnotations) recordUsage("annotationSaves");
}

fs::path ScreenCaptureManager::savePNGData(const std::vector<std::uint8_t>& png) {
    fs::path url = reserveAndWrite(png);
    if (recordUsage) recordUsage("captures");
    return url;
}

ScreenCaptureManager::SavedCapture ScreenCaptureManager::saveWindowImage(const QImage& image) {
    fs::path url = saveToImages(image);
    return SavedCapture{url, image, [image] { return copyImageToPasteboard(image); }};
}

std::pair<fs::path, QImage> ScreenCaptureManager::captureAndSaveFullScreen(const std::function<void()>& whenScreenReady) {
    StepTimes times;
    releaseCaptureMemoryWhenIdle();
    QImage image = imageOfGrab(grabDisplayUnderPointer([&] {
        times.step("find");
        if (whenScreenReady) whenScreenReady();
        times.step("ready");
    }));
    times.step("grab");
    // Encoded once: the same bytes go to the file and to the clipboard.
    const std::vector<std::uint8_t> png = encodePngImage(image, kCaptureEncode);
    times.step("encode");
    fs::path url;
    try {
        url = reserveAndWrite(png);
    } catch (const platform::FileWriteError& error) {
        // The library cannot take it (read-only, missing, full): the capture still goes to the
        // clipboard, and the person learns where and why it was not saved.
        const bool copied = onGuiThread([&] { return writePngToClipboard(image, png); });
        throw CaptureNotSavedError(imagesDir, error.code(), copied);
    }
    times.step("write");
    if (recordUsage) recordUsage("captures");
    const bool copied = onGuiThread([&] { return writePngToClipboard(image, png); });
    if (!copied) throw CaptureError(CaptureError::Code::clipboardFailed);
    times.step("clipboard");
    std::optional<QImage> thumb = downsampleImage(image, url);
    if (!thumb) thumb = loadThumbnail(url).get();
    times.step("thumbnail");
    logCaptureMemory();
    if (thumb) return {url, *thumb};
    return {url, image};
}

bool copyImageToPasteboard(const QImage& image, std::optional<double> /*scale*/) {
    // X11 clipboards carry pixels only; the point size a scale would give has no meaning there.
    // A long capture goes as its reduced copy, which other programs can paste.
    if (auto reduced = pasteableCopyOf(image)) return writePngToClipboard(reduced->image, reduced->png);
    return writePngToClipboard(image, encodePngImage(image));
}

std::vector<QRect> ScreenCaptureManager::activeDisplayBounds() {
    try {
        x11::X11Connection connection;
        std::vector<QRect> out;
        for (const auto& d : x11::activeDisplays(connection)) out.emplace_back(d.frame.x, d.frame.y, d.frame.width, d.frame.height);
        return out;
    } catch (const x11::X11Error&) {
        return {};
    }
}

bool ScreenCaptureManager::isVolumeLowOnSpace(const fs::path& file) {
    struct statvfs st {};
    fs::path probe = file;
    while (!probe.empty() && ::statvfs(probe.c_str(), &st) != 0) {
        if (probe == probe.parent_path()) return false;
        probe = probe.parent_path();
    }
    if (probe.empty()) return false;
    const unsigned long long available = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return isLowAvailableCapacity(available);
}

} // namespace quillora::capture

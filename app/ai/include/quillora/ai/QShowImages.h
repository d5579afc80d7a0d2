#pragma once
// The bundle's images: one frame per second (one decode pass over the movie), close-ups around
// the marks at full resolution, red boxes drawn into the marked frames, and the grids composed
// from the frames. JPEG through libjpeg-turbo, drawing by QPainter.
#include "quillora/ai/QShowBundleBuilder.h"
#include "quillora/recordingcore/QShowBundle.h"

#include <QImage>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::ai {

class QShowCancelled : public std::runtime_error {
public:
    QShowCancelled() : std::runtime_error("cancelled") {}
};

class QShowExtractError : public std::runtime_error {
public:
    enum class Kind { unreadableSource, zeroDuration, writeFailed, folder };
    QShowExtractError(Kind k, const std::string& what) : std::runtime_error(what), kind(k) {}
    Kind kind;
};

struct QShowFrameConfig {
    int longEdgePixels = 1440;
    float jpegQuality = 0.85f;
};
struct QShowCropConfig {
    float jpegQuality = 0.92f;
    double minPaddingPx = 60;
    double paddingFraction = 0.5;
};
struct QShowCropResult {
    std::string eventID;
    std::string filename; // "crops/<id>.jpg"
    bool operator==(const QShowCropResult&) const = default;
};
struct QShowRenderedGrid {
    std::string filename;
    std::vector<unsigned char> jpeg;
    std::vector<int> tileSeconds;
};

QShowFrameResult extractQShowFrames(const std::filesystem::path& movie, const std::filesystem::path& framesDir,
                                    const QShowFrameConfig& config, const std::atomic<bool>& cancelled,
                                    const std::function<void(int)>& onFrame = {});
std::vector<QShowCropResult> extractQShowCrops(const std::vector<recordingcore::QShowEvent>& events,
                                               const std::filesystem::path& movie,
                                               const std::filesystem::path& cropsDir, const QShowCropConfig& config,
                                               const std::atomic<bool>& cancelled);
void renderQShowOverlays(const std::vector<recordingcore::QShowEvent>& events, const std::filesystem::path& framesDir,
                         float jpegQuality);
std::optional<QShowRenderedGrid> renderQShowGrid(const recordingcore::QShowGridLayout::Grid& grid,
                                                 const std::filesystem::path& framesDir, float jpegQuality);
std::vector<QShowRenderedGrid> renderQShowGrids(const recordingcore::QShowGridLayout& layout,
                                                const std::filesystem::path& framesDir, float jpegQuality);

// Pure helpers.
QImage scaledToLongEdge(const QImage& image, int length);
std::optional<QImage> cropQShowImage(const QImage& image, const std::vector<double>& bboxPct, double minPaddingPx,
                                     double paddingFraction);
// Whether an event id may name a file: 1 to 128 characters, no NUL, slash or backslash, not "." or
// "..", not starting with "." or a space, not ending with a space.
bool isSafeEventFileName(const std::string& id);

std::optional<std::vector<unsigned char>> encodeQShowJpeg(const QImage& image, float quality);
std::optional<QImage> readQShowJpeg(const std::filesystem::path& file);

} // namespace quillora::ai

#include "quillora/ai/QShowImages.h"

#include "quillora/media/MovieReader.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/ImageCodec.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMutex>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <system_error>

namespace quillora::ai {

namespace fs = std::filesystem;
using recordingcore::QShowEvent;

namespace {

platform::RgbaImage toRgba(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    platform::RgbaImage out(rgba.width(), rgba.height());
    for (int y = 0; y < rgba.height(); ++y)
        std::copy_n(rgba.constScanLine(y), out.stride(), out.row(y));
    return out;
}

QImage fromRgba(const platform::RgbaImage& image) {
    QImage out(image.width, image.height, QImage::Format_RGBA8888);
    for (int y = 0; y < image.height; ++y) std::copy_n(image.row(y), image.stride(), out.scanLine(y));
    return out;
}

std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool nonEmptyFile(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && fs::file_size(file, ec) >= 1 && !ec;
}

void writeBytes(const fs::path& file, const std::vector<unsigned char>& bytes) {
    platform::writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void createFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw QShowExtractError(QShowExtractError::Kind::folder, "cannot create " + folder.string() + ": " + ec.message());
}

double movieDuration(media::MovieReader& reader) {
    const double d = reader.duration();
    if (!(d > 0) || !std::isfinite(d)) throw QShowExtractError(QShowExtractError::Kind::zeroDuration, "zero duration");
    return d;
}

std::unique_ptr<media::MovieReader> openMovie(const fs::path& movie) {
    try {
        return std::make_unique<media::MovieReader>(movie);
    } catch (const std::exception& e) {
        throw QShowExtractError(QShowExtractError::Kind::unreadableSource, e.what());
    }
}

// The bundled face, so labels look the same on every machine.
QFont labelFont() {
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/ai/fonts/DejaVuSans.ttf"));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QStringLiteral("DejaVu Sans") : families.first();
    }();
    QFont font(family);
    font.setPixelSize(22);
    return font;
}

QColor rgbaF(double r, double g, double b, double a) { return QColor::fromRgbF(float(r), float(g), float(b), float(a)); }

} // namespace

std::optional<std::vector<unsigned char>> encodeQShowJpeg(const QImage& image, float quality) {
    if (image.isNull()) return std::nullopt;
    const int q = std::clamp(static_cast<int>(std::lround(quality * 100.0f)), 1, 100);
    auto bytes = platform::encodeJpeg(toRgba(image), q);
    if (!bytes) return std::nullopt;
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

std::optional<QImage> readQShowJpeg(const fs::path& file) {
    const std::string bytes = readBytes(file);
    if (bytes.empty()) return std::nullopt;
    auto image = platform::decodeImage(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!image) return std::nullopt;
    return fromRgba(*image);
}

QImage scaledToLongEdge(const QImage& image, int length) {
    const int m = std::max(image.width(), image.height());
    if (length >= m || m <= 0) return image;
    const double factor = double(length) / m;
    const int w = std::max(1, static_cast<int>(std::lround(factor * image.width())));
    const int h = std::max(1, static_cast<int>(std::lround(factor * image.height())));
    return image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QShowFrameResult extractQShowFrames(const fs::path& movie, const fs::path& framesDir, const QShowFrameConfig& config,
                                    const std::atomic<bool>& cancelled, const std::function<void(int)>& onFrame) {
    auto reader = openMovie(movie);
    const double duration = movieDuration(*reader);
    createFolder(framesDir);
    const long long last = std::max(0LL, static_cast<long long>(std::floor(duration)));

    // Seconds whose file is missing or empty are made in one decode pass; the others are kept.
    std::vector<char> have(static_cast<size_t>(last + 1), 0);
    long long missing = 0;
    for (long long s = 0; s <= last; ++s) {
        have[size_t(s)] = nonEmptyFile(framesDir / recordingcore::qshowFrameFileName(s)) ? 1 : 0;
        if (!have[size_t(s)]) ++missing;
    }
    std::vector<char> written = have;
    std::optional<QShowExtractError> writeError;
    if (missing > 0) {
        long long next = 0;
        auto skipHad = [&] {
            while (next <= last && have[size_t(next)]) ++next;
        };
        skipHad();
        reader->forEachVideoFrame([&](const QImage& frame, double t) {
            if (cancelled.load()) return false;
            // A frame counts for second s when it lies at s or up to half a second after it.
            while (next <= last && t > double(next) + 0.5) {
                ++next;
                skipHad();
            }
            if (next > last) return false;
            if (t + 1e-3 < double(next)) return true;
            const fs::path file = framesDir / recordingcore::qshowFrameFileName(next);
            auto jpeg = encodeQShowJpeg(scaledToLongEdge(frame, config.longEdgePixels), config.jpegQuality);
            try {
                if (!jpeg) throw std::runtime_error("encoding failed");
                writeBytes(file, *jpeg);
            } catch (const std::exception& e) {
                writeError.emplace(QShowExtractError::Kind::writeFailed, file.string() + ": " + e.what());
                return false;
            }
            written[size_t(next)] = 1;
            if (onFrame) onFrame(static_cast<int>(next));
            ++next;
            skipHad();
            return next <= last;
        });
    }
    if (cancelled.load()) throw QShowCancelled();
    if (writeError) throw *writeError;
    QShowFrameResult result;
    result.durationS = duration;
    for (long long s = 0; s <= last; ++s)
        if (written[size_t(s)]) result.frameURLs.push_back(framesDir / recordingcore::qshowFrameFileName(s));
    result.frameCount = static_cast<int>(result.frameURLs.size());
    return result;
}

bool isSafeEventFileName(const std::string& id) {
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    if (id.front() == '.' || id.front() == ' ' || id.back() == ' ') return false;
    return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::optional<QImage> cropQShowImage(const QImage& image, const std::vector<double>& box, double minPaddingPx,
                                     double paddingFraction) {
    const double W = image.width(), H = image.height();
    if (!(W > 0) || !(H > 0) || box.size() != 4) return std::nullopt;
    for (double v : box)
        if (!std::isfinite(v)) return std::nullopt;
    const double left = box[0] / 100 * W, top = box[1] / 100 * H, bw = box[2] / 100 * W, bh = box[3] / 100 * H;
    const double padX = std::max(bw * paddingFraction, minPaddingPx), padY = std::max(bh * paddingFraction, minPaddingPx);
    const double l = std::max(left - padX, 0.0), t = std::max(top - padY, 0.0);
    const double r = std::min(W, left + bw + padX), b = std::min(H, top + bh + padY);
    if (!(r - l > 0) || !(b - t > 0)) return std::nullopt;
    // The whole pixels that cover the rectangle.
    const int x0 = static_cast<int>(std::floor(l)), y0 = static_cast<int>(std::floor(t));
    const int x1 = static_cast<int>(std::ceil(r)), y1 = static_cast<int>(std::ceil(b));
    return image.copy(x0, y0, x1 - x0, y1 - y0);
}

std::vector<QShowCropResult> extractQShowCrops(const std::vector<QShowEvent>& events, const fs::path& movie,
                                               const fs::path& cropsDir, const QShowCropConfig& config,
                                               const std::atomic<bool>& cancelled) {
    std::vector<const QShowEvent*> boxed;
    for (const auto& e : events)
        if (e.bboxPct) boxed.push_back(&e);
    if (boxed.empty()) return {};
    auto reader = openMovie(movie);
    movieDuration(*reader);
    createFolder(cropsDir);
    std::vector<QShowCropResult> results;
    for (const QShowEvent* e : boxed) {
        if (cancelled.load()) throw QShowCancelled();
        if (e->bboxPct->size() != 4) continue;
        auto frame = reader->frameNear(double(e->tMs) / 1000.0, 0.05);
        if (!frame) continue;
        auto crop = cropQShowImage(*frame, *e->bboxPct, config.minPaddingPx, config.paddingFraction);
        if (!crop || !isSafeEventFileName(e->id)) continue;
        auto jpeg = encodeQShowJpeg(*crop, config.jpegQuality);
        if (!jpeg) continue;
        try {
            writeBytes(cropsDir / (e->id + ".jpg"), *jpeg);
        } catch (const std::exception&) {
            continue;
        }
        results.push_back({e->id, recordingcore::qshowCropPath(e->id)});
    }
    return results;
}

void renderQShowOverlays(const std::vector<QShowEvent>& events, const fs::path& framesDir, float jpegQuality) {
    std::map<std::int64_t, std::vector<const QShowEvent*>> bySecond;
    for (const auto& e : events)
        if (e.bboxPct) bySecond[e.tMs / 1000].push_back(&e);
    const QColor colour = rgbaF(0.96, 0.27, 0.27, 0.95);
    for (const auto& [second, list] : bySecond) {
        const fs::path file = framesDir / recordingcore::qshowFrameFileName(second);
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        auto image = readQShowJpeg(file);
        if (!image) continue;
        QImage canvas = image->convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        const double W = canvas.width(), H = canvas.height();
        {
            QPainter p(&canvas);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(colour, 6));
            p.setBrush(Qt::NoBrush);
            for (const QShowEvent* e : list) {
                const auto& b = *e->bboxPct;
                if (b.size() != 4) continue;
                const double o = std::max(W, H) * 0.005;
                p.drawRect(QRectF(b[0] / 100 * W - o, b[1] / 100 * H - o, b[2] / 100 * W + 2 * o, b[3] / 100 * H + 2 * o));
            }
        }
        auto jpeg = encodeQShowJpeg(canvas, jpegQuality);
        if (!jpeg) continue;
        try {
            writeBytes(file, *jpeg);
        } catch (const std::exception&) {
            // The frame stays as it was.
        }
    }
}

std::optional<QShowRenderedGrid> renderQShowGrid(const recordingcore::QShowGridLayout::Grid& grid,
                                                 const fs::path& framesDir, float jpegQuality) {
    constexpr int tileW = 640, tileH = 360, band = 32, inset = 4, labelX = 14;
    if (grid.columns <= 0 || grid.rows <= 0 || grid.tileSeconds.empty()) return std::nullopt;
    QImage canvas(grid.columns * tileW, grid.rows * tileH, QImage::Format_RGBA8888_Premultiplied);
    if (canvas.isNull()) return std::nullopt;
    canvas.fill(rgbaF(0.04, 0.04, 0.05, 1));
    {
        QPainter p(&canvas);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QFont font = labelFont();
        p.setFont(font);
        const QFontMetrics metrics(font);
        for (size_t i = 0; i < grid.tileSeconds.size(); ++i) {
            const int s = grid.tileSeconds[i];
            const int cx = int(i % size_t(grid.columns)) * tileW, cy = int(i / size_t(grid.columns)) * tileH;
            if (auto frame = readQShowJpeg(framesDir / recordingcore::qshowFrameFileName(s))) {
                const QRectF area(cx + inset, cy + inset, tileW - 2 * inset, tileH - band - 2 * inset);
                const double scale = std::min(area.width() / frame->width(), area.height() / frame->height());
                const QSizeF fitted(frame->width() * scale, frame->height() * scale);
                const QRectF target(area.center().x() - fitted.width() / 2, area.center().y() - fitted.height() / 2,
                                    fitted.width(), fitted.height());
                p.drawImage(target, *frame);
                if (std::find(grid.eventIndices.begin(), grid.eventIndices.end(), int(i)) != grid.eventIndices.end()) {
                    p.setPen(QPen(rgbaF(0.96, 0.27, 0.27, 0.9), 6));
                    p.setBrush(Qt::NoBrush);
                    p.drawRect(area);
                }
            }
            const QRect bandRect(cx, cy + tileH - band, tileW, band);
            p.fillRect(bandRect, rgbaF(0.02, 0.02, 0.03, 1));
            const QString label = QStringLiteral("@%1s").arg(s);
            const QRect glyphs = metrics.tightBoundingRect(label);
            const double baseline = bandRect.top() + (band - glyphs.height()) / 2.0 - glyphs.top();
            p.setPen(QColor(255, 255, 255));
            p.drawText(QPointF(cx + labelX, baseline), label);
        }
    }
    auto jpeg = encodeQShowJpeg(canvas, jpegQuality);
    if (!jpeg) return std::nullopt;
    return QShowRenderedGrid{grid.filename, std::move(*jpeg), grid.tileSeconds};
}

std::vector<QShowRenderedGrid> renderQShowGrids(const recordingcore::QShowGridLayout& layout, const fs::path& framesDir,
                                                float jpegQuality) {
    std::vector<QShowRenderedGrid> out;
    for (const auto& g : layout.grids)
        if (auto r = renderQShowGrid(g, framesDir, jpegQuality)) out.push_back(std::move(*r));
    return out;
}

} // namespace quillora::ai

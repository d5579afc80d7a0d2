#include "quillora/ai/QShowImages.h"

#include "quillora/media/FrameScaling.h"
#include "quillora/media/MovieReader.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/ImageCodec.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMutex>
#include <QPainter>
#include <QPen>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

namespace {

std::string avText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct FrameJob {
    AVFrame* frame = nullptr;
    long long second = 0;
};

// Scales, encodes and writes the chosen frames on a few threads while the decoder goes on. Once
// the extraction is cancelled the frames still queued are dropped unwritten, so a stopped
// extraction leaves at most the frames being written at that moment past the stop.
class FrameWriters {
public:
    FrameWriters(const fs::path& framesDir, const QShowFrameConfig& config, int workers, size_t capacity,
                 const std::atomic<bool>& cancelled)
        : dir_(framesDir), config_(config), capacity_(capacity), cancelled_(cancelled) {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    }
    ~FrameWriters() { finish(); }

    // Blocks while the queue is full; false once a write failed.
    bool push(AVFrame* frame, long long second) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < capacity_ || failed_; });
        if (failed_) {
            av_frame_free(&frame);
            return false;
        }
        queue_.push_back({frame, second});
        work_.notify_one();
        return true;
    }

    // The seconds written since the last call, in the order they were finished.
    std::vector<long long> takeDone() {
        std::lock_guard lock(mutex_);
        return std::exchange(done_, {});
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        for (auto& job : queue_) av_frame_free(&job.frame);
        queue_.clear();
    }

    std::optional<QShowExtractError> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    void run() {
        SwsContext* sws = nullptr;
        media::ScaleScratch scratch;
        for (;;) {
            FrameJob job;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return !queue_.empty() || closing_; });
                if (queue_.empty()) break;
                job = queue_.front();
                queue_.pop_front();
            }
            room_.notify_one();
            if (cancelled_.load()) {
                av_frame_free(&job.frame);
                continue;
            }
            const fs::path file = dir_ / recordingcore::qshowFrameFileName(job.second);
            std::string failure;
            try {
                auto jpeg = encode(job.frame, sws, scratch);
                if (!jpeg) throw std::runtime_error("encoding failed");
                platform::writeFileAtomically(
                    file, std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
            } catch (const std::exception& e) {
                failure = e.what();
            }
            av_frame_free(&job.frame);
            std::lock_guard lock(mutex_);
            if (failure.empty()) {
                done_.push_back(job.second);
            } else if (!error_) {
                error_.emplace(QShowExtractError::Kind::writeFailed, file.string() + ": " + failure);
                failed_ = true;
                room_.notify_all();
            }
        }
        sws_freeContext(sws);
    }

    // One step from the decoder's pixels to RGBA at the frame size (long edge at most the
    // configured length), with an area filter and the matrix the file is tagged with.
    std::optional<std::vector<std::uint8_t>> encode(const AVFrame* f, SwsContext*& sws, media::ScaleScratch& scratch) const {
        if (f->width <= 0 || f->height <= 0) return std::nullopt;
        int w = f->width, h = f->height;
        const int longEdge = std::max(w, h);
        if (config_.longEdgePixels < longEdge) {
            const double factor = double(config_.longEdgePixels) / longEdge;
            w = std::max(1, static_cast<int>(std::lround(factor * f->width)));
            h = std::max(1, static_cast<int>(std::lround(factor * f->height)));
        }
        sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                   AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr);
        if (!sws) return std::nullopt;
        const int space = f->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
        const int* coefficients = sws_getCoefficients(space);
        sws_setColorspaceDetails(sws, coefficients, f->color_range == AVCOL_RANGE_JPEG, coefficients, 1, 0, 1 << 16,
                                 1 << 16);
        platform::RgbaImage rgba(w, h);
        uint8_t* dst[1] = {rgba.pixels.data()};
        int dstStride[1] = {static_cast<int>(rgba.stride())};
        if (!media::scaleFrameInto(sws, f, w, h, AV_PIX_FMT_RGBA, scratch, dst, dstStride)) return std::nullopt;
        const int q = std::clamp(static_cast<int>(std::lround(config_.jpegQuality * 100.0f)), 1, 100);
        return platform::encodeJpeg(rgba, q);
    }

    fs::path dir_;
    QShowFrameConfig config_;
    size_t capacity_;
    const std::atomic<bool>& cancelled_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<FrameJob> queue_;
    std::vector<long long> done_;
    std::optional<QShowExtractError> error_;
    bool failed_ = false;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

struct MovieInput {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::deque<AVPacket*> ahead;
    ~MovieInput() {
        for (AVPacket* p : ahead) av_packet_free(&p);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        if (format) avformat_close_input(&format);
    }
};

// How many packets are read ahead of the decoder: more than any stream reorders frames by, so the
// earliest frame of a second's window is known before its packet goes in.
constexpr size_t lookahead = 16;

} // namespace

// One pass over the movie: a frame counts for second s when it lies at s or up to half a second
// after it, and the first such frame is kept. Frames that no other frame refers to are decoded
// only when they are that first frame; every other one still goes through the decoder (threaded)
// so the pictures stay exact.
QShowFrameResult extractQShowFrames(const fs::path& movie, const fs::path& framesDir, const QShowFrameConfig& config,
                                    const std::atomic<bool>& cancelled, const std::function<void(int)>& onFrame) {
    av_log_set_level(AV_LOG_ERROR);
    MovieInput in;
    int rc = avformat_open_input(&in.format, movie.c_str(), nullptr, nullptr);
    if (rc < 0) throw QShowExtractError(QShowExtractError::Kind::unreadableSource, "cannot open the movie: " + avText(rc));
    if ((rc = avformat_find_stream_info(in.format, nullptr)) < 0)
        throw QShowExtractError(QShowExtractError::Kind::unreadableSource, "cannot read the movie: " + avText(rc));
    const double duration = in.format->duration > 0 ? in.format->duration / double(AV_TIME_BASE) : 0.0;
    if (!(duration > 0) || !std::isfinite(duration))
        throw QShowExtractError(QShowExtractError::Kind::zeroDuration, "zero duration");
    createFolder(framesDir);
    const long long last = std::max(0LL, static_cast<long long>(std::floor(duration)));

    // Seconds whose file is missing or empty are made; the others are kept.
    std::vector<char> have(static_cast<size_t>(last + 1), 0);
    long long missing = 0;
    for (long long s = 0; s <= last; ++s) {
        have[size_t(s)] = nonEmptyFile(framesDir / recordingcore::qshowFrameFileName(s)) ? 1 : 0;
        if (!have[size_t(s)]) ++missing;
    }
    std::vector<char> written = have;
    const int videoIndex = av_find_best_stream(in.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    std::optional<QShowExtractError> writeError;
    if (missing > 0 && videoIndex >= 0) {
        AVStream* stream = in.format->streams[videoIndex];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        in.decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!in.decoder) throw QShowExtractError(QShowExtractError::Kind::unreadableSource, "no decoder for the video");
        avcodec_parameters_to_context(in.decoder, stream->codecpar);
        in.decoder->pkt_timebase = stream->time_base;
        in.decoder->thread_count = 0; // one per core
        in.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        if ((rc = avcodec_open2(in.decoder, codec, nullptr)) < 0)
            throw QShowExtractError(QShowExtractError::Kind::unreadableSource, "cannot open the decoder: " + avText(rc));
        in.packet = av_packet_alloc();
        in.frame = av_frame_alloc();
        const double timeBase = av_q2d(stream->time_base);

        // The second whose window [s - 1 ms, s + 0.5 s] holds `t`, or -1.
        auto windowOf = [&](double t) -> long long {
            const long long s = static_cast<long long>(std::floor(t + 1e-3));
            return s >= 0 && s <= last && t <= double(s) + 0.5 ? s : -1;
        };
        auto packetTime = [&](const AVPacket* p, bool& known) {
            const std::int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
            known = ts != AV_NOPTS_VALUE;
            return known ? ts * timeBase : 0.0;
        };
        std::vector<double> earliest(static_cast<size_t>(last + 1), std::numeric_limits<double>::infinity());

        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const int workers = static_cast<int>(std::clamp(cores / 2, 1u, 4u));
        FrameWriters writers(framesDir, config, workers, size_t(workers) * 2, cancelled);
        auto report = [&] {
            for (long long s : writers.takeDone()) {
                written[size_t(s)] = 1;
                if (onFrame) onFrame(static_cast<int>(s));
            }
        };

        long long next = 0;
        auto skipHad = [&] {
            while (next <= last && have[size_t(next)]) ++next;
        };
        skipHad();
        bool stop = false;
        // The last frame decoded, for the seconds that have none of their own.
        std::unique_ptr<AVFrame, void (*)(AVFrame*)> previous(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
        if (!previous) throw QShowExtractError(QShowExtractError::Kind::unreadableSource, "out of memory");
        bool havePrevious = false;
        double previousTime = 0;
        auto pushCopy = [&](const AVFrame* frame, long long second) {
            AVFrame* keep = av_frame_clone(frame);
            return keep && writers.push(keep, second);
        };
        auto receive = [&] {
            while (!stop && avcodec_receive_frame(in.decoder, in.frame) == 0) {
                const std::int64_t ts = in.frame->best_effort_timestamp != AV_NOPTS_VALUE ? in.frame->best_effort_timestamp
                                                                                          : in.frame->pts;
                const double t = ts == AV_NOPTS_VALUE ? 0.0 : ts * timeBase;
                while (!stop && next <= last && t > double(next) + 0.5) {
                    // A gap in the video: no frame in this second's half second. The nearer of
                    // the frames either side of it stands in, so no tile of the grid stays blank.
                    const bool before = havePrevious && double(next) - previousTime <= t - double(next);
                    if (!pushCopy(before ? previous.get() : in.frame, next)) stop = true;
                    ++next;
                    skipHad();
                }
                if (stop) {
                    av_frame_unref(in.frame);
                    break;
                }
                if (next > last) {
                    stop = true;
                } else if (t + 1e-3 >= double(next)) {
                    if (!pushCopy(in.frame, next)) stop = true;
                    ++next;
                    skipHad();
                    if (next > last) stop = true;
                }
                av_frame_unref(previous.get());
                havePrevious = av_frame_ref(previous.get(), in.frame) == 0;
                previousTime = t;
                av_frame_unref(in.frame);
            }
        };
        bool endOfFile = false;
        while (!stop) {
            if (cancelled.load()) break;
            while (!endOfFile && in.ahead.size() < lookahead) {
                if (av_read_frame(in.format, in.packet) < 0) {
                    endOfFile = true;
                    break;
                }
                if (in.packet->stream_index != videoIndex) {
                    av_packet_unref(in.packet);
                    continue;
                }
                bool known = false;
                const double t = packetTime(in.packet, known);
                const long long s = known ? windowOf(t) : -1;
                if (s >= 0) earliest[size_t(s)] = std::min(earliest[size_t(s)], t);
                in.ahead.push_back(av_packet_clone(in.packet));
                av_packet_unref(in.packet);
                if (!in.ahead.back()) throw QShowExtractError(QShowExtractError::Kind::unreadableSource, "out of memory");
            }
            if (in.ahead.empty()) break;
            AVPacket* p = in.ahead.front();
            in.ahead.pop_front();
            bool known = false;
            const double t = packetTime(p, known);
            const long long s = known ? windowOf(t) : -1;
            const bool wanted = !known || (s >= next && !have[size_t(s)] && t <= earliest[size_t(s)]);
            in.decoder->skip_frame = wanted ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
            avcodec_send_packet(in.decoder, p);
            av_packet_free(&p);
            receive();
            report();
        }
        if (!stop && !cancelled.load()) {
            in.decoder->skip_frame = AVDISCARD_DEFAULT;
            avcodec_send_packet(in.decoder, nullptr);
            receive();
            // Seconds past the last frame (a video that ends before the movie does) show it.
            while (!stop && havePrevious && next <= last && !cancelled.load()) {
                if (!pushCopy(previous.get(), next)) stop = true;
                ++next;
                skipHad();
            }
        }
        writers.finish();
        report();
        writeError = writers.error();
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

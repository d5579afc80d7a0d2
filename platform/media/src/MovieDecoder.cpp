#include "quillora/media/MovieDecoder.h"

#include "quillora/media/FrameScaling.h"

#include <QTransform>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quillora::media {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// An exact seek decodes every frame from the key frame before its target, up to a whole key-frame
// group (4 s): frame threads decode several of those frames at once. The frames stay exact; only a
// few more are in flight, so the target comes out a few packets later.
int videoThreads() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

// `threads` 0: the codec's own single thread (sound).
AVCodecContext* openDecoder(AVStream* stream, int threads = 0) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    avcodec_parameters_to_context(context, stream->codecpar);
    context->pkt_timebase = stream->time_base;
    if (threads > 0) {
        context->thread_count = threads;
        context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    return context;
}

constexpr long long lagLimit = MovieDecoder::sampleRate; // a track that lags 1 s counts as silent

} // namespace

struct MovieDecoder::Impl {
    struct AudioTrack {
        int index = -1;
        AVCodecContext* decoder = nullptr;
        SwrContext* swr = nullptr;
        std::vector<float> pending; // interleaved stereo
        long long pendingStart = 0; // sample position of pending[0]
        long long nextPosition = -1; // where the next converted chunk goes; -1: from its own stamp
        bool hasData = false;
        long long end() const { return pendingStart + static_cast<long long>(pending.size() / channels); }
    };

    AVFormatContext* format = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;     // scratch for audio
    AVFrame* picture = nullptr;   // the last video frame handed out
    int videoIndex = -1;
    int rotation = 0; // clockwise degrees the frames are turned for showing
    AVCodecContext* video = nullptr;
    SwsContext* sws = nullptr;
    ScaleScratch scratch;
    std::vector<AudioTrack> tracks;
    long long mixPosition = -1;
    bool endOfFile = false;
    bool drained = false;

    ~Impl() {
        for (auto& t : tracks) {
            swr_free(&t.swr);
            avcodec_free_context(&t.decoder);
        }
        avcodec_free_context(&video);
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_frame_free(&picture);
        av_packet_free(&packet);
        if (format) avformat_close_input(&format);
    }

    double seconds(const AVFrame* f, const AVStream* stream) const {
        const std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        return ts == AV_NOPTS_VALUE ? 0.0 : ts * av_q2d(stream->time_base);
    }

    void resetAudio() {
        for (auto& t : tracks) {
            t.pending.clear();
            t.hasData = false;
            t.nextPosition = -1;
            if (t.swr) {
                swr_close(t.swr);
                swr_init(t.swr);
            }
        }
        mixPosition = -1;
    }

    // Converts one decoded audio frame of `t` into its pending samples.
    void takeAudio(AudioTrack& t) {
        const AVStream* stream = format->streams[t.index];
        const int room = swr_get_out_samples(t.swr, frame->nb_samples);
        if (room <= 0) return;
        std::vector<float> out(static_cast<size_t>(room) * channels);
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out.data())};
        const int got = swr_convert(t.swr, outPlanes, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (got <= 0) return;
        out.resize(static_cast<size_t>(got) * channels);
        long long position = t.nextPosition;
        if (position < 0) position = std::llround(std::max(0.0, seconds(frame, stream)) * sampleRate);
        if (!t.hasData) {
            t.pendingStart = position;
            t.hasData = true;
        } else if (position > t.end()) {
            t.pending.resize(t.pending.size() + static_cast<size_t>(position - t.end()) * channels, 0.0f);
        }
        t.pending.insert(t.pending.end(), out.begin(), out.end());
        t.nextPosition = t.end();
    }

    // Mixes what every track has up to the point all of them reached (a track that lags a second
    // or has ended counts as silent); false when nothing is ready.
    bool mixReady(bool everything, double& time, std::vector<float>& samples) {
        long long lowest = std::numeric_limits<long long>::max(), highest = -1, firstStart = std::numeric_limits<long long>::max();
        for (const auto& t : tracks) {
            if (!t.hasData) {
                lowest = std::min(lowest, mixPosition < 0 ? 0LL : mixPosition);
                continue;
            }
            lowest = std::min(lowest, t.end());
            highest = std::max(highest, t.end());
            firstStart = std::min(firstStart, t.pendingStart);
        }
        if (highest < 0) return false;
        if (mixPosition < 0) mixPosition = firstStart;
        long long readyEnd = everything ? highest : std::max(lowest, highest - lagLimit);
        if (readyEnd <= mixPosition) return false;
        const long long count = readyEnd - mixPosition;
        samples.assign(static_cast<size_t>(count) * channels, 0.0f);
        for (auto& t : tracks) {
            if (!t.hasData) continue;
            const long long from = std::max(mixPosition, t.pendingStart), to = std::min(readyEnd, t.end());
            for (long long p = from; p < to; ++p)
                for (int c = 0; c < channels; ++c)
                    samples[static_cast<size_t>(p - mixPosition) * channels + c] +=
                        t.pending[static_cast<size_t>(p - t.pendingStart) * channels + c];
            // Drop what was mixed.
            const long long drop = std::clamp(readyEnd - t.pendingStart, 0LL, static_cast<long long>(t.pending.size() / channels));
            t.pending.erase(t.pending.begin(), t.pending.begin() + static_cast<std::ptrdiff_t>(drop * channels));
            t.pendingStart += drop;
        }
        if (tracks.size() > 1)
            for (float& s : samples) s = std::clamp(s, -1.0f, 1.0f);
        time = mixPosition / double(sampleRate);
        mixPosition = readyEnd;
        return true;
    }
};

MovieDecoder::MovieDecoder(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    av_log_set_level(AV_LOG_ERROR);
    Impl& m = *impl_;
    int rc = avformat_open_input(&m.format, path.c_str(), nullptr, nullptr);
    if (rc < 0) throw MediaError("cannot open the movie: " + avError(rc));
    if ((rc = avformat_find_stream_info(m.format, nullptr)) < 0) throw MediaError("cannot read the movie: " + avError(rc));
    for (unsigned i = 0; i < m.format->nb_streams; ++i) {
        AVStream* stream = m.format->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && m.videoIndex < 0) {
            if ((m.video = openDecoder(stream, videoThreads()))) {
                m.videoIndex = static_cast<int>(i);
                m.rotation = displayRotation(stream);
            }
        } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            Impl::AudioTrack t;
            t.index = static_cast<int>(i);
            t.decoder = openDecoder(stream);
            if (!t.decoder) continue;
            AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            if (swr_alloc_set_opts2(&t.swr, &stereo, AV_SAMPLE_FMT_FLT, sampleRate, &t.decoder->ch_layout,
                                    t.decoder->sample_fmt, t.decoder->sample_rate, 0, nullptr) < 0 ||
                swr_init(t.swr) < 0) {
                swr_free(&t.swr);
                avcodec_free_context(&t.decoder);
                continue;
            }
            m.tracks.push_back(t);
        }
    }
    if (m.videoIndex < 0 && m.tracks.empty()) throw MediaError("the movie has neither video nor sound");
    m.packet = av_packet_alloc();
    m.frame = av_frame_alloc();
    m.picture = av_frame_alloc();
}

MovieDecoder::~MovieDecoder() = default;

double MovieDecoder::duration() const {
    return impl_->format->duration > 0 ? impl_->format->duration / double(AV_TIME_BASE) : 0.0;
}
bool MovieDecoder::hasVideo() const { return impl_->videoIndex >= 0; }
bool MovieDecoder::hasAudio() const { return !impl_->tracks.empty(); }

QSize MovieDecoder::videoSize() const {
    if (impl_->videoIndex < 0) return {};
    const AVCodecParameters* p = impl_->format->streams[impl_->videoIndex]->codecpar;
    return impl_->rotation % 180 ? QSize(p->height, p->width) : QSize(p->width, p->height);
}

int MovieDecoder::rotation() const { return impl_->rotation; }

int displayRotation(const AVStream* stream) {
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t)) return 0;
    // The matrix turns counter-clockwise; a mirrored or sheared one gives no finite angle here.
    const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (!std::isfinite(counterClockwise)) return 0;
    const int quarter = static_cast<int>(std::lround(-counterClockwise / 90.0));
    return ((quarter % 4) + 4) % 4 * 90;
}

double MovieDecoder::frameDuration() const {
    if (impl_->videoIndex < 0) return 1.0 / 30;
    const AVRational r = impl_->format->streams[impl_->videoIndex]->avg_frame_rate;
    return r.num > 0 && r.den > 0 ? r.den / double(r.num) : 1.0 / 30;
}

double MovieDecoder::keyFrameBefore(double seconds) const {
    const Impl& m = *impl_;
    if (m.videoIndex < 0) return -1;
    AVStream* stream = m.format->streams[m.videoIndex];
    const auto ts = static_cast<std::int64_t>(std::floor(std::max(0.0, seconds) / av_q2d(stream->time_base)));
    const int at = av_index_search_timestamp(stream, ts, AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* entry = at >= 0 ? avformat_index_get_entry(stream, at) : nullptr;
    return entry ? entry->timestamp * av_q2d(stream->time_base) : -1;
}

void MovieDecoder::seekBefore(double seconds) {
    Impl& m = *impl_;
    const std::int64_t target = static_cast<std::int64_t>(std::max(0.0, seconds) * AV_TIME_BASE);
    // The key frame of the video stream decides; the sound follows from the same file position.
    avformat_seek_file(m.format, -1, std::numeric_limits<std::int64_t>::min(), target, target, 0);
    if (m.video) avcodec_flush_buffers(m.video);
    for (auto& t : m.tracks) avcodec_flush_buffers(t.decoder);
    m.resetAudio();
    m.endOfFile = false;
    m.drained = false;
}

MovieDecoder::Item MovieDecoder::next(double& time, std::vector<float>& samples) {
    Impl& m = *impl_;
    for (;;) {
        if (m.video && avcodec_receive_frame(m.video, m.frame) == 0) {
            // Kept past failed receives, so the last frame of the file stays available.
            av_frame_unref(m.picture);
            av_frame_move_ref(m.picture, m.frame);
            time = m.seconds(m.picture, m.format->streams[m.videoIndex]);
            return Item::video;
        }
        for (auto& t : m.tracks)
            while (avcodec_receive_frame(t.decoder, m.frame) == 0) {
                m.takeAudio(t);
                av_frame_unref(m.frame);
            }
        if (m.mixReady(m.drained, time, samples)) return Item::audio;
        if (m.drained) return Item::end;
        if (m.endOfFile) {
            // Everything read: the decoders give out what they still hold, then the rest of the mix.
            if (m.video) avcodec_send_packet(m.video, nullptr);
            for (auto& t : m.tracks) avcodec_send_packet(t.decoder, nullptr);
            m.drained = true;
            continue;
        }
        const int rc = av_read_frame(m.format, m.packet);
        if (rc == AVERROR_EOF) {
            m.endOfFile = true;
            continue;
        }
        if (rc < 0) throw MediaError("cannot read the movie: " + avError(rc));
        if (m.packet->stream_index == m.videoIndex && m.video) {
            avcodec_send_packet(m.video, m.packet);
        } else {
            for (auto& t : m.tracks)
                if (t.index == m.packet->stream_index) avcodec_send_packet(t.decoder, m.packet);
        }
        av_packet_unref(m.packet);
    }
}

QImage MovieDecoder::videoImage() {
    Impl& m = *impl_;
    AVFrame* f = m.picture;
    if (!f || f->width <= 0 || f->height <= 0) return {};
    m.sws = sws_getCachedContext(m.sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                 AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (!m.sws) return {};
    QImage image(f->width, f->height, QImage::Format_RGB32);
    if (image.isNull()) return {};
    const int space = f->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const int* coefficients = sws_getCoefficients(space);
    sws_setColorspaceDetails(m.sws, coefficients, f->color_range == AVCOL_RANGE_JPEG, coefficients, 1, 0, 1 << 16, 1 << 16);
    uint8_t* dst[1] = {image.bits()};
    int dstStride[1] = {static_cast<int>(image.bytesPerLine())};
    if (!scaleFrameInto(m.sws, f, f->width, f->height, AV_PIX_FMT_BGRA, m.scratch, dst, dstStride)) return {};
    if (m.rotation) return image.transformed(QTransform().rotate(m.rotation));
    return image;
}

} // namespace quillora::media

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

namespace quillora::media {

struct AudioTempo::Impl {
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    AVFrame* frame = nullptr;
    std::int64_t pts = 0;
    ~Impl() {
        av_frame_free(&frame);
        avfilter_graph_free(&graph);
    }
};

AudioTempo::AudioTempo(double rate) : impl_(std::make_unique<Impl>()), rate_(std::clamp(rate, 0.5, 2.0)) {
    Impl& m = *impl_;
    m.graph = avfilter_graph_alloc();
    m.frame = av_frame_alloc();
    if (!m.graph || !m.frame) throw MediaError("cannot make the tempo filter");
    char args[160];
    std::snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=flt:channel_layout=stereo:time_base=1/%d",
                  MovieDecoder::sampleRate, MovieDecoder::sampleRate);
    AVFilterContext* tempo = nullptr;
    char tempoArgs[32];
    std::snprintf(tempoArgs, sizeof tempoArgs, "tempo=%.4f", rate_);
    if (avfilter_graph_create_filter(&m.source, avfilter_get_by_name("abuffer"), "in", args, nullptr, m.graph) < 0 ||
        avfilter_graph_create_filter(&tempo, avfilter_get_by_name("atempo"), "tempo", tempoArgs, nullptr, m.graph) < 0 ||
        avfilter_graph_create_filter(&m.sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, m.graph) < 0)
        throw MediaError("cannot make the tempo filter");
    const AVSampleFormat formats[] = {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE};
    av_opt_set_int_list(m.sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    if (avfilter_link(m.source, 0, tempo, 0) < 0 || avfilter_link(tempo, 0, m.sink, 0) < 0 ||
        avfilter_graph_config(m.graph, nullptr) < 0)
        throw MediaError("cannot make the tempo filter");
}

AudioTempo::~AudioTempo() = default;

std::vector<float> AudioTempo::process(const std::vector<float>& samples) {
    Impl& m = *impl_;
    std::vector<float> out;
    const int count = static_cast<int>(samples.size() / MovieDecoder::channels);
    if (count > 0) {
        AVFrame* in = av_frame_alloc();
        in->format = AV_SAMPLE_FMT_FLT;
        in->sample_rate = MovieDecoder::sampleRate;
        av_channel_layout_default(&in->ch_layout, MovieDecoder::channels);
        in->nb_samples = count;
        in->pts = m.pts;
        m.pts += count;
        if (av_frame_get_buffer(in, 0) == 0) {
            std::copy(samples.begin(), samples.end(), reinterpret_cast<float*>(in->data[0]));
            // The filter takes the frame's reference; samples it refuses (out of memory) are left
            // out, and the tempo filter carries on with the next ones.
            if (av_buffersrc_add_frame(m.source, in) < 0) av_frame_unref(in);
        }
        av_frame_free(&in);
    }
    while (av_buffersink_get_frame(m.sink, m.frame) >= 0) {
        const float* data = reinterpret_cast<const float*>(m.frame->data[0]);
        out.insert(out.end(), data, data + static_cast<size_t>(m.frame->nb_samples) * MovieDecoder::channels);
        av_frame_unref(m.frame);
    }
    return out;
}

} // namespace quillora::media

#include "quillora/media/MovieReader.h"

#include "quillora/media/FrameScaling.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::media {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct CodecContext {
    AVCodecContext* context = nullptr;
    ~CodecContext() { avcodec_free_context(&context); }
};

void openDecoder(CodecContext& out, AVStream* stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) throw MediaError("no decoder for the stream");
    out.context = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(out.context, stream->codecpar);
    out.context->pkt_timebase = stream->time_base;
    int rc = avcodec_open2(out.context, decoder, nullptr);
    if (rc < 0) throw MediaError("cannot open the decoder: " + avError(rc));
}

} // namespace

struct MovieReader::Impl {
    std::filesystem::path path;
    AVFormatContext* format = nullptr;
    std::vector<StreamFacts> facts;
    int videoIndex = -1;

    ~Impl() {
        if (format) avformat_close_input(&format);
    }

    void reopen() {
        if (format) avformat_close_input(&format);
        int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
        if (rc < 0) throw MediaError("cannot open the movie: " + avError(rc));
        if ((rc = avformat_find_stream_info(format, nullptr)) < 0) throw MediaError("cannot read the movie: " + avError(rc));
    }

    // Decodes video packets from the current position; `visit` gets each frame as RGB32 with its time.
    void decodeVideo(const std::function<bool(const QImage&, double)>& visit) {
        if (videoIndex < 0) return;
        AVStream* stream = format->streams[videoIndex];
        CodecContext decoder;
        openDecoder(decoder, stream);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        SwsContext* sws = nullptr;
        ScaleScratch scratch;
        bool more = true;
        auto receive = [&] {
            while (more && avcodec_receive_frame(decoder.context, frame) == 0) {
                sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                           frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                           nullptr);
                QImage image(frame->width, frame->height, QImage::Format_RGB32);
                if (sws && !image.isNull()) {
                    // Decode with the matrix the file is tagged with (our files: BT.709).
                    const int space = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
                    const int* coefficients = sws_getCoefficients(space);
                    sws_setColorspaceDetails(sws, coefficients, frame->color_range == AVCOL_RANGE_JPEG, coefficients, 1,
                                             0, 1 << 16, 1 << 16);
                    uint8_t* dst[1] = {image.bits()};
                    int dstStride[1] = {static_cast<int>(image.bytesPerLine())};
                    scaleFrameInto(sws, frame, frame->width, frame->height, AV_PIX_FMT_BGRA, scratch, dst, dstStride);
                    const std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
                    const double start = stream->start_time != AV_NOPTS_VALUE ? 0.0 : 0.0;
                    const double seconds = ts == AV_NOPTS_VALUE ? 0.0 : ts * av_q2d(stream->time_base) - start;
                    if (!visit(image, seconds)) more = false;
                }
                av_frame_unref(frame);
            }
        };
        while (more && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == videoIndex) {
                if (avcodec_send_packet(decoder.context, packet) >= 0) receive();
            }
            av_packet_unref(packet);
        }
        if (more) {
            avcodec_send_packet(decoder.context, nullptr);
            receive();
        }
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

MovieReader::MovieReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    av_log_set_level(AV_LOG_ERROR);
    impl_->path = path;
    impl_->reopen();
    for (unsigned i = 0; i < impl_->format->nb_streams; ++i) {
        const AVCodecParameters* p = impl_->format->streams[i]->codecpar;
        StreamFacts f;
        f.codec = avcodec_get_name(p->codec_id);
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            f.kind = StreamFacts::Kind::video;
            f.width = p->width;
            f.height = p->height;
            if (impl_->videoIndex < 0) impl_->videoIndex = static_cast<int>(i);
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            f.kind = StreamFacts::Kind::audio;
            f.sampleRate = p->sample_rate;
            f.channels = p->ch_layout.nb_channels;
        }
        impl_->facts.push_back(f);
    }
}

MovieReader::~MovieReader() = default;

const std::vector<StreamFacts>& MovieReader::streams() const { return impl_->facts; }

int MovieReader::videoTrackCount() const {
    return static_cast<int>(std::count_if(impl_->facts.begin(), impl_->facts.end(),
                                          [](const StreamFacts& f) { return f.kind == StreamFacts::Kind::video; }));
}

int MovieReader::audioTrackCount() const {
    return static_cast<int>(std::count_if(impl_->facts.begin(), impl_->facts.end(),
                                          [](const StreamFacts& f) { return f.kind == StreamFacts::Kind::audio; }));
}

double MovieReader::duration() const {
    return impl_->format->duration > 0 ? impl_->format->duration / double(AV_TIME_BASE) : 0.0;
}

std::optional<QImage> MovieReader::frameNear(double seconds, double tolerance) {
    if (impl_->videoIndex < 0 || !std::isfinite(seconds)) return std::nullopt;
    impl_->reopen();
    AVStream* stream = impl_->format->streams[impl_->videoIndex];
    const double from = std::max(0.0, seconds - tolerance);
    const std::int64_t target = static_cast<std::int64_t>(from / av_q2d(stream->time_base));
    av_seek_frame(impl_->format, impl_->videoIndex, target, AVSEEK_FLAG_BACKWARD);
    std::optional<QImage> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    impl_->decodeVideo([&](const QImage& image, double t) {
        const double d = std::abs(t - seconds);
        if (d <= tolerance && d < bestDistance) {
            bestDistance = d;
            best = image.copy();
        }
        return t <= seconds + tolerance && !(t >= seconds && best);
    });
    return best;
}

void MovieReader::forEachVideoFrame(const std::function<bool(const QImage&, double)>& visit) {
    impl_->reopen();
    impl_->decodeVideo(visit);
}

std::vector<float> MovieReader::mixedAudio(int sampleRate, const std::function<bool()>& shouldStop) {
    std::vector<float> mix;
    if (sampleRate <= 0) return mix;
    for (unsigned index = 0; index < impl_->format->nb_streams; ++index) {
        if (impl_->format->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        impl_->reopen();
        AVStream* stream = impl_->format->streams[index];
        CodecContext decoder;
        openDecoder(decoder, stream);
        SwrContext* swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, sampleRate, &decoder.context->ch_layout,
                                decoder.context->sample_fmt, decoder.context->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            throw MediaError("cannot resample the sound");
        }
        std::vector<float> track;
        track.reserve(2'000'000);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        auto convert = [&](const uint8_t** input, int count) {
            const int room = swr_get_out_samples(swr, count);
            if (room <= 0) return;
            const size_t at = track.size();
            track.resize(at + room);
            uint8_t* out[1] = {reinterpret_cast<uint8_t*>(track.data() + at)};
            const int got = swr_convert(swr, out, room, input, count);
            track.resize(at + std::max(0, got));
        };
        auto receive = [&] {
            while (avcodec_receive_frame(decoder.context, frame) == 0) {
                convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
                av_frame_unref(frame);
            }
        };
        bool stopped = false;
        while (av_read_frame(impl_->format, packet) >= 0) {
            if (shouldStop && shouldStop()) {
                stopped = true;
                av_packet_unref(packet);
                break;
            }
            if (packet->stream_index == static_cast<int>(index) && avcodec_send_packet(decoder.context, packet) >= 0)
                receive();
            av_packet_unref(packet);
        }
        if (!stopped) {
            avcodec_send_packet(decoder.context, nullptr);
            receive();
            convert(nullptr, 0);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        if (stopped) throw MediaError("cancelled");
        if (mix.size() < track.size()) mix.resize(track.size(), 0.0f);
        for (size_t i = 0; i < track.size(); ++i) mix[i] += track[i];
    }
    for (float& s : mix) s = std::clamp(s, -1.0f, 1.0f);
    return mix;
}

} // namespace quillora::media

#include "quillora/media/MovieEditing.h"

#include "quillora/media/AssetWriter.h"
#include "quillora/media/FrameScaling.h"
#include "quillora/media/MovieHeaderPlacement.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

namespace quillora::media {

void YuvPicture::allocate(int w, int h) {
    width = w;
    height = h;
    y.resize(size_t(w) * h);
    u.resize(size_t(w / 2) * (h / 2));
    v.resize(size_t(w / 2) * (h / 2));
}

namespace {

constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
constexpr int kAudioBitRate = 128000;
// Frame times are compared with this slack: far below a frame, far above rounding of seconds.
constexpr double kTimeSlack = 1e-4;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The system's error behind a library code: the library gives the system's errors as their negated
// numbers, its own as four-letter tags far outside that range.
std::error_code systemCode(int rc) {
    return rc < 0 && -rc < 4096 ? std::error_code(-rc, std::generic_category()) : std::error_code();
}

void check(int rc, const std::string& what) {
    if (rc < 0) throw MediaError(what + ": " + avError(rc), systemCode(rc));
}

// Runs `step`; a media failure in it that names no side yet is named `side`, its text and the
// system's error beneath kept. A cancellation is no failure of either side.
template <class Step>
decltype(auto) onSide(MediaError::Side side, Step&& step) {
    try {
        return step();
    } catch (const MediaError& e) {
        if (e.side() != MediaError::Side::unknown || std::string_view(e.what()) == "cancelled") throw;
        throw MediaError(e.what(), e.code(), side);
    }
}

struct FormatInput {
    AVFormatContext* ctx = nullptr;
    explicit FormatInput(const std::filesystem::path& path) {
        check(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), "cannot open the movie");
        int rc = avformat_find_stream_info(ctx, nullptr);
        if (rc < 0) {
            avformat_close_input(&ctx);
            check(rc, "cannot read the movie");
        }
    }
    ~FormatInput() { avformat_close_input(&ctx); }
    FormatInput(const FormatInput&) = delete;
    FormatInput& operator=(const FormatInput&) = delete;
    int videoIndex() const { return av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0); }
};

struct Codec {
    AVCodecContext* ctx = nullptr;
    Codec() = default;
    ~Codec() { avcodec_free_context(&ctx); }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
};

struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    Packet() = default;
};

struct Frame {
    AVFrame* f = av_frame_alloc();
    ~Frame() { av_frame_free(&f); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    Frame() = default;
};

void openVideoDecoder(Codec& out, AVStream* stream, int threads) {
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) throw MediaError("no decoder for the video stream");
    out.ctx = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(out.ctx, stream->codecpar);
    out.ctx->pkt_timebase = stream->time_base;
    out.ctx->thread_count = threads;
    out.ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    check(avcodec_open2(out.ctx, decoder, nullptr), "cannot open the video decoder");
}

// ---- HEVC stream descriptions ------------------------------------------------------------------

using Nal = std::vector<std::uint8_t>;

int nalType(const Nal& nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3f; }

std::vector<Nal> splitAnnexB(const std::uint8_t* data, size_t size) {
    std::vector<Nal> out;
    size_t i = 0, start = std::string::npos;
    auto flush = [&](size_t end) {
        if (start == std::string::npos) return;
        while (end > start && data[end - 1] == 0) --end; // trailing zero bytes belong to the next start code
        if (end > start) out.emplace_back(data + start, data + end);
    };
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            flush(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    flush(size);
    return out;
}

bool isAnnexB(const std::uint8_t* data, size_t size) {
    return size >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1));
}

// NAL units of an hvcC record (ISO/IEC 14496-15), in their stored order.
std::vector<Nal> hvccNals(const std::uint8_t* data, size_t size) {
    std::vector<Nal> out;
    if (size < 23) return out;
    size_t pos = 22;
    const int arrays = data[pos++];
    for (int a = 0; a < arrays && pos + 3 <= size; ++a) {
        pos += 1;
        const int count = (data[pos] << 8) | data[pos + 1];
        pos += 2;
        for (int n = 0; n < count && pos + 2 <= size; ++n) {
            const size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (pos + length > size) return out;
            out.emplace_back(data + pos, data + pos + length);
            pos += length;
        }
    }
    return out;
}

std::vector<Nal> parameterSetsOf(const std::uint8_t* data, size_t size) {
    const auto nals = isAnnexB(data, size) ? splitAnnexB(data, size) : hvccNals(data, size);
    std::vector<Nal> sets;
    for (int type : {32, 33, 34})
        for (const auto& nal : nals)
            if (nalType(nal) == type) sets.push_back(nal);
    return sets;
}

int hvccLengthSize(const AVCodecParameters* par) {
    if (!par->extradata || par->extradata_size < 23 || isAnnexB(par->extradata, par->extradata_size)) return 4;
    return (par->extradata[21] & 3) + 1;
}

// An encoder's Annex B access unit as length-prefixed NAL units without parameter sets, the form
// the copied samples of the track have.
std::vector<std::uint8_t> toLengthPrefixed(const AVPacket* packet, int lengthSize) {
    std::vector<std::uint8_t> out;
    if (!isAnnexB(packet->data, packet->size)) return {packet->data, packet->data + packet->size};
    for (const auto& nal : splitAnnexB(packet->data, packet->size)) {
        const int type = nalType(nal);
        if (type >= 32 && type <= 35) continue; // VPS, SPS, PPS, access unit delimiter
        for (int b = lengthSize - 1; b >= 0; --b) out.push_back(std::uint8_t((nal.size() >> (8 * b)) & 0xff));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// ---- the video encoder -------------------------------------------------------------------------

struct EncoderSetup {
    int width = 0, height = 0;
    AVRational framerate{30, 1};
    AVRational timeBase{1, 30};
    AVRational sampleAspect{0, 1};
    AVColorPrimaries primaries = AVCOL_PRI_BT709;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_BT709;
    AVColorSpace matrix = AVCOL_SPC_BT709;
    AVColorRange range = AVCOL_RANGE_MPEG;
};

void openEncoder(Codec& out, const EncoderOptions& options, const EncoderSetup& setup, int threads) {
    const AVCodec* hevc = avcodec_find_encoder_by_name("libx265");
    if (!hevc) throw MediaError("the HEVC encoder libx265 is not available");
    out.ctx = avcodec_alloc_context3(hevc);
    auto* c = out.ctx;
    c->width = setup.width;
    c->height = setup.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = setup.timeBase;
    c->framerate = setup.framerate;
    c->sample_aspect_ratio = setup.sampleAspect;
    c->max_b_frames = 0;
    c->color_primaries = setup.primaries;
    c->color_trc = setup.transfer;
    c->colorspace = setup.matrix;
    c->color_range = setup.range;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // libx265 takes the codec's thread count as the number of frames encoded at once. Left at the
    // library's default of one, only the rows of one frame ran in parallel and the worker pool sat
    // idle between frames; zero lets libx265 choose, as for the pool. Each frame in flight holds
    // its own buffers: beyond six (the most libx265 picks itself, on 32 cores) memory grows and
    // speed does not.
    c->thread_count = std::clamp(threads, 0, 6);
    av_opt_set(c->priv_data, "preset", options.preset.c_str(), 0);
    av_opt_set_double(c->priv_data, "crf", options.crf, 0);
    std::string params = options.x265Params;
    // Worker pools do not change the stream, only how fast it is made.
    if (threads > 0 && params.find("pools=") == std::string::npos)
        params += (params.empty() ? "" : ":") + std::string("pools=") + std::to_string(threads);
    if (!params.empty()) av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
    check(avcodec_open2(c, hevc, nullptr), "cannot open the HEVC encoder");
}

// ---- sound -------------------------------------------------------------------------------------

// Encoded sound handed, packet by packet, from the thread that makes it to the writer, which
// interleaves it with the video as it goes instead of waiting for the whole sound first.
struct EncodedAudio {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AVPacket*> packets;           // time base 1/48000
    AVCodecParameters* parameters = nullptr;  // set with `described`; null: no sound
    bool described = false;
    bool finished = false;
    std::exception_ptr error;

    EncodedAudio() = default;
    EncodedAudio(const EncodedAudio&) = delete;
    EncodedAudio& operator=(const EncodedAudio&) = delete;
    ~EncodedAudio() {
        for (auto* p : packets) av_packet_free(&p);
        avcodec_parameters_free(&parameters);
    }
    void describe(AVCodecParameters* par) {
        std::lock_guard lock(mutex);
        parameters = par;
        described = true;
        changed.notify_all();
    }
    void add(AVPacket* packet) {
        std::lock_guard lock(mutex);
        packets.push_back(packet);
        changed.notify_all();
    }
    void end(std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        error = failure;
        finished = true;
        described = true;
        changed.notify_all();
    }
    // Whether there is sound, once that is known; rethrows a failure of the sound's thread.
    bool waitDescribed() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return described || error; });
        if (error) std::rethrow_exception(error);
        return parameters != nullptr;
    }
    // The packet at `index`, waiting for it; null once the sound ended before it.
    AVPacket* at(size_t index) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return index < packets.size() || finished; });
        if (error) std::rethrow_exception(error);
        return index < packets.size() ? packets[index] : nullptr;
    }
};

// A sample clamped to full scale and rounded to the nearest 16-bit step. Decoded AAC carries a
// residue far below 16-bit resolution in bands the recording never had; the AAC coder searches
// those bands as if they held sound (on steady tones this doubled its time), while 128 kb/s AAC
// keeps nothing near -96 dB, so rounding it away changes nothing that can be heard.
float toSixteenBitSteps(float sample) {
    return std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * 32767.0f) * (1.0f / 32767.0f);
}

void openAacEncoder(Codec& codec) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) throw MediaError("the AAC encoder is not available");
    codec.ctx = avcodec_alloc_context3(aac);
    auto* c = codec.ctx;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = kAudioRate;
    c->bit_rate = kAudioBitRate;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&c->ch_layout, &stereo);
    c->time_base = AVRational{1, kAudioRate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The fast coder takes a fraction of the two-loop search's time at 128 kb/s stereo on speech,
    // where the difference is not heard; the sound is otherwise the longest part of a smart cut.
    av_opt_set(c->priv_data, "aac_coder", "fast", 0);
    check(avcodec_open2(c, aac, nullptr), "cannot open the AAC encoder");
}

// Sound is encoded in blocks of this many AAC frames, several blocks at once. Each block's encoder
// also hears the frames just before and after its block, so its first and last frames are coded as
// one encoder running through would code them (window shapes, overlap), and only the block's own
// packets are kept; the joined packets decode without a seam.
constexpr long long kAacFrame = 1024;
constexpr long long kBlockSamples = 240 * kAacFrame; // about 5 s
constexpr long long kLeadSamples = 4 * kAacFrame;
constexpr long long kTailSamples = 2 * kAacFrame;

// Encodes interleaved stereo `samples` that start at output sample `start` (a multiple of the AAC
// frame) and keeps the packets for output samples [keepFrom, keepTo); pts in samples.
std::vector<AVPacket*> encodeAacBlock(const std::vector<float>& samples, long long start, long long keepFrom,
                                      long long keepTo) {
    Codec codec;
    openAacEncoder(codec);
    std::vector<AVPacket*> kept;
    struct Guard {
        std::vector<AVPacket*>& packets;
        bool released = false;
        ~Guard() {
            if (!released)
                for (auto* p : packets) av_packet_free(&p);
        }
    } guard{kept};
    Packet packet;
    auto drain = [&] {
        while (avcodec_receive_packet(codec.ctx, packet.p) == 0) {
            if (packet.p->pts >= keepFrom && packet.p->pts < keepTo) kept.push_back(av_packet_clone(packet.p));
            av_packet_unref(packet.p);
        }
    };
    const int frameSize = codec.ctx->frame_size > 0 ? codec.ctx->frame_size : int(kAacFrame);
    const long long total = (long long)(samples.size() / kAudioChannels);
    for (long long at = 0; at < total; at += frameSize) {
        const int n = int(std::min<long long>(frameSize, total - at));
        Frame frame;
        frame.f->format = AV_SAMPLE_FMT_FLTP;
        frame.f->sample_rate = kAudioRate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&frame.f->ch_layout, &stereo);
        frame.f->nb_samples = n;
        frame.f->pts = start + at;
        if (av_frame_get_buffer(frame.f, 0) < 0) throw MediaError("out of memory");
        auto* left = reinterpret_cast<float*>(frame.f->data[0]);
        auto* right = reinterpret_cast<float*>(frame.f->data[1]);
        const float* in = samples.data() + size_t(at) * kAudioChannels;
        for (int k = 0; k < n; ++k) {
            left[k] = toSixteenBitSteps(in[2 * k]);
            right[k] = toSixteenBitSteps(in[2 * k + 1]);
        }
        check(avcodec_send_frame(codec.ctx, frame.f), "audio encoding failed");
        drain();
    }
    check(avcodec_send_frame(codec.ctx, nullptr), "audio encoding failed");
    drain();
    guard.released = true;
    return kept;
}

// The kept sound, streamed: source samples arrive in order, the kept ranges' samples are laid at
// their places on the output timeline, sped up with the pitch kept when asked, and encoded as AAC
// 1024 samples at a time. Only the encoded packets are held, never the whole decoded sound.
class AudioPipeline {
public:
    AudioPipeline(const AudioPlan& plan, EncodedAudio& sink, int threads) : tempo_(plan.tempo), result_(sink) {
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        maxJobs_ = size_t(std::clamp<long long>(threads > 0 ? threads : hardware, 1, 4));
        double outputStart = 0;
        for (const auto& [start, end] : plan.ranges) {
            if (!(end > start)) continue;
            Range r;
            r.from = std::llround(start * kAudioRate);
            r.to = std::llround(end * kAudioRate);
            r.at = std::llround(outputStart * kAudioRate);
            ranges_.push_back(r);
            outputStart += end - start;
        }
        openEncoder();
        if (tempo_ != 1) openTempo();
    }
    ~AudioPipeline() {
        for (auto& job : jobs_) job->thread.join();
        avfilter_graph_free(&graph_);
    }
    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;

    bool empty() const { return ranges_.empty(); }
    // The next source samples (interleaved stereo), starting at sample position `pos`.
    void pushSource(const float* samples, long long pos, long long frames) {
        for (const auto& r : ranges_) {
            const long long from = std::max(pos, r.from), to = std::min(pos + frames, r.to);
            if (from >= to) continue;
            long long outAt = r.at + (from - r.from);
            long long skip = 0;
            if (outAt < joined_) skip = joined_ - outAt, outAt = joined_;
            if (outAt > joined_) silence(outAt - joined_);
            if (to - from > skip) joinedOut(samples + (from - pos + skip) * kAudioChannels, to - from - skip);
        }
    }
    void finish() {
        if (!ranges_.empty()) {
            const long long total = ranges_.back().at + (ranges_.back().to - ranges_.back().from);
            if (total > joined_) silence(total - joined_);
        }
        if (graph_) {
            check(av_buffersrc_add_frame(source_, nullptr), "tempo change failed");
            pullTempo();
        }
        const long long end = pendingStart_ + (long long)(pending_.size() / kAudioChannels);
        if (end > 0) launch(nextBlock_, end, true);
        while (!jobs_.empty()) publishFront();
    }

private:
    struct Range {
        long long from = 0, to = 0, at = 0;
    };

    void silence(long long frames) {
        std::vector<float> zeros(size_t(std::min<long long>(frames, 48000)) * kAudioChannels, 0.0f);
        while (frames > 0) {
            const long long n = std::min<long long>(frames, 48000);
            joinedOut(zeros.data(), n);
            frames -= n;
        }
    }
    void joinedOut(const float* samples, long long frames) {
        joined_ += frames;
        if (!graph_) return encoderIn(samples, frames);
        AVFrame* f = av_frame_alloc();
        f->format = AV_SAMPLE_FMT_FLT;
        f->sample_rate = kAudioRate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&f->ch_layout, &stereo);
        f->nb_samples = int(frames);
        f->pts = joined_ - frames;
        if (av_frame_get_buffer(f, 0) < 0) {
            av_frame_free(&f);
            throw MediaError("out of memory");
        }
        std::memcpy(f->data[0], samples, sizeof(float) * size_t(frames) * kAudioChannels);
        const int rc = av_buffersrc_add_frame(source_, f);
        av_frame_free(&f);
        check(rc, "tempo change failed");
        pullTempo();
    }
    void pullTempo() {
        Frame frame;
        while (av_buffersink_get_frame(sink_, frame.f) >= 0) {
            encoderIn(reinterpret_cast<const float*>(frame.f->data[0]), frame.f->nb_samples);
            av_frame_unref(frame.f);
        }
    }
    void encoderIn(const float* samples, long long frames) {
        pending_.insert(pending_.end(), samples, samples + size_t(frames) * kAudioChannels);
        const long long end = pendingStart_ + (long long)(pending_.size() / kAudioChannels);
        while (end >= nextBlock_ + kBlockSamples + kTailSamples) launch(nextBlock_, nextBlock_ + kBlockSamples, false);
        // The writer interleaves sound with the video as it comes: hand over what is done.
        while (!jobs_.empty() && jobs_.front()->done) publishFront();
    }
    // Starts encoding output samples [from, to) (to the end of the sound when `last`) from the
    // samples held, with the lead and tail around them; publishes finished blocks in order.
    void launch(long long from, long long to, bool last) {
        const long long inputFrom = std::max(pendingStart_, from - kLeadSamples);
        const long long inputTo = last ? pendingStart_ + (long long)(pending_.size() / kAudioChannels) : to + kTailSamples;
        auto job = std::make_unique<Job>();
        job->input.assign(pending_.begin() + std::ptrdiff_t((inputFrom - pendingStart_) * kAudioChannels),
                          pending_.begin() + std::ptrdiff_t((inputTo - pendingStart_) * kAudioChannels));
        const long long keepFrom = from == 0 ? std::numeric_limits<long long>::min() : from;
        const long long keepTo = last ? std::numeric_limits<long long>::max() : to;
        Job* j = job.get();
        while (jobs_.size() >= maxJobs_) publishFront();
        j->thread = std::thread([j, inputFrom, keepFrom, keepTo] {
            try {
                j->packets = encodeAacBlock(j->input, inputFrom, keepFrom, keepTo);
            } catch (...) {
                j->error = std::current_exception();
            }
            j->input = {};
            j->done = true;
        });
        jobs_.push_back(std::move(job));
        nextBlock_ = to;
        // Keep only what the next block's lead needs.
        const long long keepFromSample = std::max(pendingStart_, nextBlock_ - kLeadSamples);
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t((keepFromSample - pendingStart_) * kAudioChannels));
        pendingStart_ = keepFromSample;
    }
    void publishFront() {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        job->thread.join();
        if (job->error) std::rethrow_exception(job->error);
        for (auto*& p : job->packets) {
            result_.add(p);
            p = nullptr;
        }
    }
    void openEncoder() {
        Codec codec;
        openAacEncoder(codec);
        AVCodecParameters* par = avcodec_parameters_alloc();
        if (!par) throw MediaError("out of memory");
        avcodec_parameters_from_context(par, codec.ctx);
        result_.describe(par);
    }
    void openTempo() {
        graph_ = avfilter_graph_alloc();
        if (!graph_) throw MediaError("out of memory");
        char args[256];
        std::snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=flt:channel_layout=stereo:time_base=1/%d", kAudioRate,
                      kAudioRate);
        AVFilterContext* atempo = nullptr;
        check(avfilter_graph_create_filter(&source_, avfilter_get_by_name("abuffer"), "in", args, nullptr, graph_),
              "cannot set up the tempo change");
        check(avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph_),
              "cannot set up the tempo change");
        char tempoArgs[64];
        std::snprintf(tempoArgs, sizeof tempoArgs, "tempo=%.6f", tempo_);
        check(avfilter_graph_create_filter(&atempo, avfilter_get_by_name("atempo"), "tempo", tempoArgs, nullptr, graph_),
              "cannot set up the tempo change");
        check(avfilter_link(source_, 0, atempo, 0), "cannot set up the tempo change");
        check(avfilter_link(atempo, 0, sink_, 0), "cannot set up the tempo change");
        check(avfilter_graph_config(graph_, nullptr), "cannot set up the tempo change");
    }

    double tempo_ = 1;
    std::vector<Range> ranges_;
    long long joined_ = 0;  // samples laid on the joined timeline so far
    struct Job {
        std::vector<float> input;
        std::vector<AVPacket*> packets;
        std::exception_ptr error;
        std::atomic<bool> done{false};
        std::thread thread;
        Job() = default;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;
        ~Job() {
            for (auto* p : packets) av_packet_free(&p);
        }
    };
    std::vector<float> pending_;  // encoder input from output sample `pendingStart_` on
    long long pendingStart_ = 0;
    long long nextBlock_ = 0;     // the first output sample not yet given to a block
    size_t maxJobs_ = 1;
    std::deque<std::unique_ptr<Job>> jobs_; // in output order
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    EncodedAudio& result_;
};

// Every audio track decoded to 48 kHz stereo float and summed; the mixed samples go to the pipeline
// as soon as every track has passed them, so only a short window of decoded sound is held.
void prepareAudio(const std::filesystem::path& path, const AudioPlan& plan, const std::function<bool()>& cancelled,
                  int threads, EncodedAudio& sink) {
    if (!plan.keep) return;
    bool anyRange = false;
    for (const auto& [start, end] : plan.ranges) anyRange = anyRange || end > start;
    if (!anyRange) return;
    FormatInput in = onSide(MediaError::Side::readerSetup, [&] { return FormatInput(path); });
    struct Track {
        int index;
        Codec codec;
        SwrContext* swr = nullptr;
        long long next = -1;
        bool ended = false;
        ~Track() { swr_free(&swr); }
    };
    std::vector<std::unique_ptr<Track>> tracks;
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        AVStream* s = in.ctx->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            s->discard = AVDISCARD_ALL;
            continue;
        }
        const AVCodec* dec = avcodec_find_decoder(s->codecpar->codec_id);
        if (!dec) continue;
        auto t = std::make_unique<Track>();
        t->index = int(i);
        t->codec.ctx = avcodec_alloc_context3(dec);
        avcodec_parameters_to_context(t->codec.ctx, s->codecpar);
        t->codec.ctx->pkt_timebase = s->time_base;
        if (avcodec_open2(t->codec.ctx, dec, nullptr) < 0) continue;
        tracks.push_back(std::move(t));
    }
    if (tracks.empty()) return;
    AudioPipeline pipeline = onSide(MediaError::Side::writerSetup, [&] { return AudioPipeline(plan, sink, threads); });
    std::vector<float> mix; // interleaved stereo from sample position `base`
    long long base = 0;
    std::vector<float> converted;
    Frame frame;
    auto flushUpTo = [&](long long position) {
        const long long n = std::min<long long>(position - base, (long long)(mix.size() / kAudioChannels));
        if (n <= 0) return;
        onSide(MediaError::Side::writer, [&] { pipeline.pushSource(mix.data(), base, n); });
        mix.erase(mix.begin(), mix.begin() + std::ptrdiff_t(n * kAudioChannels));
        base += n;
    };
    auto drain = [&](Track& t) {
        while (avcodec_receive_frame(t.codec.ctx, frame.f) == 0) {
            if (!t.swr) {
                AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
                swr_alloc_set_opts2(&t.swr, &stereo, AV_SAMPLE_FMT_FLT, kAudioRate, &frame.f->ch_layout,
                                    static_cast<AVSampleFormat>(frame.f->format), frame.f->sample_rate, 0, nullptr);
                if (!t.swr || swr_init(t.swr) < 0) throw MediaError("cannot convert the sound", {}, MediaError::Side::reader);
            }
            if (t.next < 0) {
                const AVStream* s = in.ctx->streams[t.index];
                const int64_t pts = frame.f->best_effort_timestamp;
                const double seconds = pts == AV_NOPTS_VALUE ? 0 : pts * av_q2d(s->time_base);
                t.next = std::max<long long>(base, std::llround(seconds * kAudioRate));
            }
            const int capacity = swr_get_out_samples(t.swr, frame.f->nb_samples) + 32;
            converted.resize(size_t(capacity) * kAudioChannels);
            std::uint8_t* outPlanes[1] = {reinterpret_cast<std::uint8_t*>(converted.data())};
            const int got = swr_convert(t.swr, outPlanes, capacity,
                                        const_cast<const std::uint8_t**>(frame.f->extended_data), frame.f->nb_samples);
            av_frame_unref(frame.f);
            if (got <= 0) continue;
            const long long at = std::max(t.next, base);
            const long long skip = at - t.next;
            if (got > skip) {
                const size_t end = size_t(at - base + got - skip) * kAudioChannels;
                if (mix.size() < end) mix.resize(end, 0.0f);
                float* dst = mix.data() + size_t(at - base) * kAudioChannels;
                for (long long k = 0; k < (got - skip) * kAudioChannels; ++k) dst[k] += converted[size_t(skip * kAudioChannels + k)];
            }
            t.next += got;
        }
    };
    auto safePosition = [&] {
        long long safe = std::numeric_limits<long long>::max();
        for (const auto& t : tracks)
            if (!t->ended) safe = std::min(safe, t->next < 0 ? base : t->next);
        return safe;
    };
    Packet packet;
    while (av_read_frame(in.ctx, packet.p) >= 0) {
        if (cancelled && cancelled()) throw MediaError("cancelled");
        for (auto& t : tracks)
            if (t->index == packet.p->stream_index && avcodec_send_packet(t->codec.ctx, packet.p) >= 0) drain(*t);
        av_packet_unref(packet.p);
        flushUpTo(safePosition());
    }
    for (auto& t : tracks) {
        avcodec_send_packet(t->codec.ctx, nullptr);
        drain(*t);
        t->ended = true;
    }
    flushUpTo(std::numeric_limits<long long>::max());
    onSide(MediaError::Side::writer, [&] { pipeline.finish(); });
}

// Makes the kept sound on its own thread while the video is made; the writer takes its packets
// as they come. Stops and joins the thread when it goes, on every path.
class SoundThread {
public:
    SoundThread(const std::filesystem::path& path, const AudioPlan& plan, const std::function<bool()>& cancelled,
                int threads) {
        thread_ = std::thread([this, path, plan, cancelled, threads] {
            std::exception_ptr failure;
            try {
                prepareAudio(path, plan, [&] { return stop_.load() || (cancelled && cancelled()); }, threads, sound_);
            } catch (...) {
                failure = std::current_exception();
            }
            sound_.end(failure);
        });
    }
    ~SoundThread() {
        stop_ = true;
        thread_.join();
    }
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;
    // The sound once its description is known, null when there is none.
    EncodedAudio* sound() { return sound_.waitDescribed() ? &sound_ : nullptr; }

private:
    EncodedAudio sound_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the output file ---------------------------------------------------------------------------

struct Output {
    AVFormatContext* ctx = nullptr;
    AVStream* video = nullptr;
    AVStream* audio = nullptr;
    EncodedAudio* sound = nullptr;
    size_t nextSound = 0;
    bool headerWritten = false;
    bool finished = false;
    long long videoPackets = 0;
    std::int64_t lastVideoPts = AV_NOPTS_VALUE;

    std::filesystem::path path;

    explicit Output(const std::filesystem::path& path) : ctx(makeAssetWriter(path, FileType::mpeg4)) {}
    ~Output() {
        if (!ctx) return;
        if (ctx->pb) avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // `source`: the stream whose display matrix (a phone's portrait turn) the output keeps.
    void addVideo(const AVCodecParameters* par, AVRational timeBase, const AVStream* source) {
        video = avformat_new_stream(ctx, nullptr);
        avcodec_parameters_copy(video->codecpar, par);
        video->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        video->time_base = timeBase;
        size_t size = 0;
        if (const uint8_t* matrix = av_stream_get_side_data(source, AV_PKT_DATA_DISPLAYMATRIX, &size); matrix && size > 0)
            if (uint8_t* copy = av_stream_new_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, size)) std::memcpy(copy, matrix, size);
    }
    void addAudio(EncodedAudio* encoded) {
        if (!encoded) return;
        std::lock_guard lock(encoded->mutex);
        sound = encoded;
        audio = avformat_new_stream(ctx, nullptr);
        avcodec_parameters_copy(audio->codecpar, encoded->parameters);
        audio->codecpar->codec_tag = 0;
        audio->time_base = AVRational{1, kAudioRate};
    }
    // The movie header goes at the head of the file. The muxer's own way writes it at the end and
    // then copies the whole file behind it, a second pass over every byte of a long export; instead
    // a "free" box keeps `seconds` of output's worth of room at the head, the muxer writes the media
    // data behind it with absolute offsets and `finish` moves only the header into the room.
    void open(const std::filesystem::path& path, double seconds, int fps) {
        this->path = path;
        check(avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE), "cannot create " + path.filename().string());
        const std::size_t space = movieHeaderSpace(seconds, fps, audio ? 1 : 0, kAudioRate);
        avio_wb32(ctx->pb, unsigned(space));
        avio_write(ctx->pb, reinterpret_cast<const unsigned char*>("free"), 4);
        const std::vector<unsigned char> zeros(space - 8, 0);
        avio_write(ctx->pb, zeros.data(), int(zeros.size()));
        check(avformat_write_header(ctx, nullptr), "cannot write the movie header");
        // On disk now, not when the first pictures fill the buffer: a file that cannot take even
        // its head (a full disk, a size limit) fails here, as the writer's set-up.
        avio_flush(ctx->pb);
        check(ctx->pb->error, "cannot write the movie header");
        headerWritten = true;
    }
    void writeSoundUntil(double seconds) {
        if (!sound) return;
        while (AVPacket* p = sound->at(nextSound)) {
            if (seconds >= 0 && p->pts * (1.0 / kAudioRate) > seconds) break;
            AVPacket* copy = av_packet_clone(p);
            copy->stream_index = audio->index;
            av_packet_rescale_ts(copy, AVRational{1, kAudioRate}, audio->time_base);
            const int rc = av_interleaved_write_frame(ctx, copy);
            av_packet_free(&copy);
            check(rc, "cannot write the movie");
            ++nextSound;
        }
    }
    // `packet` in `timeBase`; pts rising.
    void writeVideo(AVPacket* packet, AVRational timeBase) {
        av_packet_rescale_ts(packet, timeBase, video->time_base);
        if (lastVideoPts != AV_NOPTS_VALUE && packet->pts <= lastVideoPts) packet->pts = lastVideoPts + 1;
        packet->dts = packet->pts;
        lastVideoPts = packet->pts;
        packet->stream_index = video->index;
        const double seconds = packet->pts * av_q2d(video->time_base);
        writeSoundUntil(seconds);
        check(av_interleaved_write_frame(ctx, packet), "cannot write the movie");
        ++videoPackets;
    }
    void finish() {
        writeSoundUntil(-1);
        check(av_write_trailer(ctx), "cannot complete the movie");
        check(avio_closep(&ctx->pb), "cannot complete the movie");
        placeMovieHeaderFirst(path);
        finished = true;
    }
};

// ---- the source's video ------------------------------------------------------------------------

struct SourceFrame {
    std::int64_t pts = 0;
    std::int64_t duration = 0;
    bool key = false;
};

struct SourceVideo {
    FormatInput input;
    int index = -1;
    AVStream* stream = nullptr;
    std::vector<SourceFrame> frames; // by time
    explicit SourceVideo(const std::filesystem::path& path) : input(path) {
        index = input.videoIndex();
        if (index < 0) throw MediaError("the movie has no video track");
        stream = input.ctx->streams[index];
        const int count = avformat_index_get_entries_count(stream);
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(stream, i);
            if (!e || (e->flags & AVINDEX_DISCARD_FRAME)) continue;
            frames.push_back({e->timestamp, 0, (e->flags & AVINDEX_KEYFRAME) != 0});
        }
        if (frames.empty()) { // containers without an index: one pass over the packets
            Packet p;
            while (av_read_frame(input.ctx, p.p) >= 0) {
                if (p.p->stream_index == index && p.p->pts != AV_NOPTS_VALUE)
                    frames.push_back({p.p->pts, p.p->duration, (p.p->flags & AV_PKT_FLAG_KEY) != 0});
                av_packet_unref(p.p);
            }
        }
        std::sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.pts < b.pts; });
        for (size_t i = 0; i + 1 < frames.size(); ++i) frames[i].duration = frames[i + 1].pts - frames[i].pts;
        if (!frames.empty()) {
            const std::int64_t fallback = frames.size() > 1 ? frames[frames.size() - 2].duration : 1;
            frames.back().duration = std::max<std::int64_t>(1, fallback);
        }
    }
    double seconds(std::int64_t pts) const { return (pts - startPts()) * av_q2d(stream->time_base); }
    std::int64_t startPts() const { return stream->start_time == AV_NOPTS_VALUE ? 0 : std::min<std::int64_t>(0, stream->start_time); }
    // Frames [first, last) with start <= t < end.
    std::pair<size_t, size_t> framesIn(double start, double end) const {
        size_t first = 0;
        while (first < frames.size() && seconds(frames[first].pts) < start - kTimeSlack) ++first;
        size_t last = first;
        while (last < frames.size() && seconds(frames[last].pts) < end - kTimeSlack) ++last;
        return {first, last};
    }
    size_t keyAtOrBefore(size_t i) const {
        while (i > 0 && !frames[i].key) --i;
        return i;
    }
};

void seekTo(AVFormatContext* ctx, int index, std::int64_t pts) {
    check(av_seek_frame(ctx, index, pts, AVSEEK_FLAG_BACKWARD), "cannot seek in the movie");
}

void toPicture(const AVFrame* f, YuvPicture& out, SwsContext*& sws, ScaleScratch& scratch) {
    out.allocate(f->width, f->height);
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
        av_image_copy_plane(out.y.data(), f->width, f->data[0], f->linesize[0], f->width, f->height);
        av_image_copy_plane(out.u.data(), f->width / 2, f->data[1], f->linesize[1], f->width / 2, f->height / 2);
        av_image_copy_plane(out.v.data(), f->width / 2, f->data[2], f->linesize[2], f->width / 2, f->height / 2);
        return;
    }
    sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) throw MediaError("cannot convert a frame");
    std::uint8_t* planes[3] = {out.y.data(), out.u.data(), out.v.data()};
    int strides[3] = {f->width, f->width / 2, f->width / 2};
    if (!scaleFrameInto(sws, f, f->width, f->height, AV_PIX_FMT_YUV420P, scratch, planes, strides))
        throw MediaError("out of memory");
}

void fromPicture(const YuvPicture& p, AVFrame* f) {
    f->format = AV_PIX_FMT_YUV420P;
    f->width = p.width;
    f->height = p.height;
    if (av_frame_get_buffer(f, 0) < 0) throw MediaError("out of memory");
    av_image_copy_plane(f->data[0], f->linesize[0], p.y.data(), p.width, p.width, p.height);
    av_image_copy_plane(f->data[1], f->linesize[1], p.u.data(), p.width / 2, p.width / 2, p.height / 2);
    av_image_copy_plane(f->data[2], f->linesize[2], p.v.data(), p.width / 2, p.width / 2, p.height / 2);
}

// Frames made (decoded, composed) on one thread and encoded on the calling thread, the maker
// running a few frames ahead, so that making a frame and handing the one before to the encoder
// overlap instead of taking turns. The maker's thread is stopped and joined when this returns, on
// failure too; a failure on either side reaches the caller.
class FrameHandoff {
public:
    using Put = std::function<bool(Frame&)>; // false: the taker stopped, make no more
    FrameHandoff(std::function<void(const Put&)> make, size_t depth) : depth_(depth) {
        maker_ = std::thread([this, make = std::move(make)] {
            std::exception_ptr failure;
            try {
                make([this](Frame& frame) { return put(frame); });
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            error_ = failure;
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~FrameHandoff() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            changed_.notify_all();
        }
        maker_.join();
        for (auto* f : frames_) av_frame_free(&f);
    }
    FrameHandoff(const FrameHandoff&) = delete;
    FrameHandoff& operator=(const FrameHandoff&) = delete;
    // The next frame (the caller frees it), null once the maker is done; rethrows its failure.
    AVFrame* take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !frames_.empty() || ended_; });
        if (!frames_.empty()) {
            AVFrame* f = frames_.front();
            frames_.pop_front();
            changed_.notify_all();
            return f;
        }
        if (error_) std::rethrow_exception(error_);
        return nullptr;
    }

private:
    bool put(Frame& frame) {
        AVFrame* moved = av_frame_alloc();
        if (!moved) throw MediaError("out of memory");
        av_frame_move_ref(moved, frame.f);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return frames_.size() < depth_ || stopped_; });
        if (stopped_) {
            av_frame_free(&moved);
            return false;
        }
        frames_.push_back(moved);
        changed_.notify_all();
        return true;
    }

    size_t depth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AVFrame*> frames_;
    std::exception_ptr error_;
    bool ended_ = false;
    bool stopped_ = false;
    std::thread maker_;
};

// Frames handed to the encoder ahead of time: enough to cover a slow frame on either side.
constexpr size_t kHandoffDepth = 4;

// Decodes the video frames [first, last) of `video` in order, starting from the key frame before.
class FrameDecoder {
public:
    FrameDecoder(const std::filesystem::path& path, int threads) : input_(path) {
        index_ = input_.videoIndex();
        if (index_ < 0) throw MediaError("the movie has no video track");
        for (unsigned i = 0; i < input_.ctx->nb_streams; ++i)
            if (int(i) != index_) input_.ctx->streams[i]->discard = AVDISCARD_ALL;
        openVideoDecoder(codec_, input_.ctx->streams[index_], threads);
    }
    AVCodecContext* codec() const { return codec_.ctx; }
    AVStream* stream() const { return input_.ctx->streams[index_]; }

    void seek(std::int64_t keyPts) {
        seekTo(input_.ctx, index_, keyPts);
        avcodec_flush_buffers(codec_.ctx);
        ended_ = false;
        pending_.clear();
    }
    // The next decoded frame in order, or null at the end.
    AVFrame* next() {
        while (pending_.empty()) {
            if (ended_) return nullptr;
            if (av_read_frame(input_.ctx, packet_.p) < 0) {
                avcodec_send_packet(codec_.ctx, nullptr);
                ended_ = true;
            } else {
                if (packet_.p->stream_index == index_) {
                    const int rc = avcodec_send_packet(codec_.ctx, packet_.p);
                    if (rc < 0 && rc != AVERROR(EAGAIN)) {
                        av_packet_unref(packet_.p);
                        check(rc, "cannot decode the video");
                    }
                }
                av_packet_unref(packet_.p);
            }
            while (true) {
                AVFrame* f = av_frame_alloc();
                if (avcodec_receive_frame(codec_.ctx, f) != 0) {
                    av_frame_free(&f);
                    break;
                }
                pending_.emplace_back(f);
            }
        }
        current_.reset(pending_.front().release());
        pending_.pop_front();
        return current_.get();
    }

private:
    struct FrameFree {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    FormatInput input_;
    int index_ = -1;
    Codec codec_;
    Packet packet_;
    bool ended_ = false;
    std::deque<std::unique_ptr<AVFrame, FrameFree>> pending_;
    std::unique_ptr<AVFrame, FrameFree> current_;
};

EncoderSetup setupFromDecoder(const AVCodecContext* decoder, const AVStream* stream) {
    EncoderSetup s;
    s.width = decoder->width;
    s.height = decoder->height;
    s.framerate = decoder->framerate.num > 0 && decoder->framerate.den > 0 ? decoder->framerate
                  : stream->avg_frame_rate.num > 0                       ? stream->avg_frame_rate
                                                                         : AVRational{30, 1};
    s.timeBase = stream->time_base;
    s.sampleAspect = decoder->sample_aspect_ratio;
    s.primaries = decoder->color_primaries;
    s.transfer = decoder->color_trc;
    s.matrix = decoder->colorspace;
    s.range = decoder->color_range;
    return s;
}

std::vector<Nal> setsOfEncoder(const Codec& encoder) {
    return parameterSetsOf(encoder.ctx->extradata, size_t(std::max(0, encoder.ctx->extradata_size)));
}

} // namespace

void quietCodecLogs() { av_log_set_level(AV_LOG_ERROR); }

std::vector<std::vector<std::uint8_t>> hevcParameterSets(const std::vector<std::uint8_t>& extradata) {
    return parameterSetsOf(extradata.data(), extradata.size());
}

std::vector<std::vector<std::uint8_t>> encoderParameterSets(const EncoderOptions& options, int width, int height,
                                                            int fpsNum, int fpsDen) {
    EncoderSetup s;
    s.width = width;
    s.height = height;
    s.framerate = AVRational{fpsNum, fpsDen};
    s.timeBase = av_inv_q(s.framerate);
    Codec encoder;
    openEncoder(encoder, options, s, 0);
    return setsOfEncoder(encoder);
}

std::vector<std::vector<std::uint8_t>> movieParameterSets(const std::filesystem::path& path) {
    FormatInput in(path);
    const int index = in.videoIndex();
    if (index < 0) return {};
    const auto* par = in.ctx->streams[index]->codecpar;
    return parameterSetsOf(par->extradata, size_t(std::max(0, par->extradata_size)));
}

MovieFacts probeMovie(const std::filesystem::path& path) {
    FormatInput in(path);
    MovieFacts facts;
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i)
        if (in.ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++facts.audioTracks;
    if (in.ctx->duration != AV_NOPTS_VALUE) facts.duration = in.ctx->duration / double(AV_TIME_BASE);
    const int index = in.videoIndex();
    if (index < 0) return facts;
    AVStream* s = in.ctx->streams[index];
    facts.hasVideo = true;
    facts.width = s->codecpar->width;
    facts.height = s->codecpar->height;
    facts.videoCodec = avcodec_get_name(s->codecpar->codec_id);
    facts.videoFrames = s->nb_frames;
    AVRational rate = s->avg_frame_rate;
    Codec decoder;
    try {
        openVideoDecoder(decoder, s, 1);
        if (decoder.ctx->framerate.num > 0 && decoder.ctx->framerate.den > 0) rate = decoder.ctx->framerate;
    } catch (const MediaError&) {
    }
    if (rate.num <= 0 || rate.den <= 0) rate = s->r_frame_rate;
    facts.fpsNum = rate.num;
    facts.fpsDen = rate.den > 0 ? rate.den : 1;
    return facts;
}

namespace {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using OwnedPacket = std::unique_ptr<AVPacket, PacketFree>;

// One stretch of frames [first, last) of a piece that is encoded rather than copied.
struct Stretch {
    size_t piece = 0;
    size_t first = 0;
    size_t last = 0;
    std::int64_t offset = 0; // output pts = source pts + offset
    FrameComposer render;    // empty: frames unchanged
    // Where the stretch goes on into the next piece's encoded frames (a zoomed slice and the frames
    // before the following slice's key frame): from frame `thenFrom` on, `thenRender` applies.
    size_t thenFrom = std::numeric_limits<size_t>::max();
    FrameComposer thenRender;
};

// Encoder choices that only change how hard libx265 searches, never a parameter set: one merge
// candidate instead of two, mode decisions from prediction costs without coding each candidate
// (rate-distortion level 1), a short diamond search and early skips. Frames before a copied key
// frame are at most one key-frame group; at the same CRF they come out a few per cent larger and
// take a tenth to a sixth less encoder time. Used only where the parameter sets stay the source's.
constexpr const char* kQuickSearch =
    "rd=1:max-merge=1:me=dia:subme=0:merange=16:early-skip=1:fast-intra=1:rskip=1:tskip-fast=1:psy-rd=0";

// Decodes and encodes one stretch on its own decoder and encoder; `sink` gets each packet in the
// track's sample form (length-prefixed NAL units), pts in the source's time base.
void encodeStretch(const SmartCutOptions& options, const EncoderOptions& encoderOptions, const SourceVideo& source,
                   const EncoderSetup& setup, int lengthSize, const Stretch& stretch, int threads,
                   const std::function<void(OwnedPacket)>& sink, long long& encoded) {
    FrameDecoder decoder(options.source, threads);
    Codec encoder;
    openEncoder(encoder, encoderOptions, setup, threads);
    Packet packet;
    SwsContext* sws = nullptr;
    ScaleScratch scratch;
    struct SwsGuard {
        SwsContext*& s;
        ~SwsGuard() { sws_freeContext(s); }
    } swsGuard{sws};
    YuvPicture picture, composed;
    auto drain = [&] {
        while (avcodec_receive_packet(encoder.ctx, packet.p) == 0) {
            const auto data = toLengthPrefixed(packet.p, lengthSize);
            OwnedPacket out(av_packet_alloc());
            if (!out || av_new_packet(out.get(), int(data.size())) < 0) throw MediaError("out of memory");
            std::memcpy(out->data, data.data(), data.size());
            out->pts = packet.p->pts;
            out->flags = packet.p->flags & AV_PKT_FLAG_KEY;
            av_packet_unref(packet.p);
            sink(std::move(out));
            ++encoded;
        }
    };
    decoder.seek(source.frames[source.keyAtOrBefore(stretch.first)].pts);
    {
        FrameHandoff frames(
            [&](const FrameHandoff::Put& put) {
                size_t wanted = stretch.first;
                while (wanted < stretch.last) {
                    AVFrame* f = decoder.next();
                    if (!f) break;
                    const std::int64_t pts = f->best_effort_timestamp;
                    if (pts < source.frames[wanted].pts) continue;
                    if (options.cancelled && options.cancelled()) throw MediaError("cancelled");
                    Frame input;
                    const FrameComposer& render = wanted < stretch.thenFrom ? stretch.render : stretch.thenRender;
                    if (render) {
                        toPicture(f, picture, sws, scratch);
                        composed.allocate(picture.width, picture.height);
                        render(picture, composed, source.seconds(pts));
                        fromPicture(composed, input.f);
                    } else {
                        av_frame_ref(input.f, f);
                    }
                    input.f->pts = pts + stretch.offset;
                    input.f->pict_type = AV_PICTURE_TYPE_NONE;
                    if (!put(input)) return;
                    ++wanted;
                }
            },
            kHandoffDepth);
        while (AVFrame* f = frames.take()) {
            const int rc = avcodec_send_frame(encoder.ctx, f);
            av_frame_free(&f);
            check(rc, "encoding failed");
            drain();
        }
    }
    check(avcodec_send_frame(encoder.ctx, nullptr), "encoding failed");
    drain();
}

} // namespace

EncoderOptions quickSearchOptions(const EncoderOptions& options) {
    EncoderOptions quick = options;
    quick.x265Params += (quick.x265Params.empty() ? "" : ":") + std::string(kQuickSearch);
    return quick;
}

namespace {

// Stretches up to this many frames are encoded ahead, several at once, and held in memory.
constexpr size_t kAheadFrames = 600;

} // namespace

EditResult smartCut(const SmartCutOptions& options) {
    SourceVideo source(options.source);
    EncoderSetup setup;
    {
        FrameDecoder decoder(options.source, 1);
        setup = setupFromDecoder(decoder.codec(), source.stream);
    }
    const AVCodecParameters* par = source.stream->codecpar;
    if (par->codec_id != AV_CODEC_ID_HEVC) throw ParameterSetMismatch("the source video is not HEVC");
    if (par->video_delay > 0) throw ParameterSetMismatch("the source reorders frames");
    const auto theirs = parameterSetsOf(par->extradata, size_t(std::max(0, par->extradata_size)));
    auto setsMatch = [&](const EncoderOptions& encoder) {
        Codec probe;
        openEncoder(probe, encoder, setup, 1);
        const auto ours = setsOfEncoder(probe);
        return !ours.empty() && ours == theirs;
    };
    if (!setsMatch(options.encoder)) throw ParameterSetMismatch("the encoder's parameter sets differ from the source's");
    // Frames that are only carried to the next key frame unchanged take the quick search when the
    // installed libx265 still writes the source's parameter sets with it.
    const EncoderOptions quick = quickSearchOptions(options.encoder);
    const EncoderOptions& headOptions = setsMatch(quick) ? quick : options.encoder;
    auto optionsFor = [&](const Stretch& stretch) -> const EncoderOptions& {
        return stretch.render || stretch.thenRender ? options.encoder : headOptions;
    };
    const int lengthSize = hvccLengthSize(par);
    const AVRational tb = source.stream->time_base;

    // Which frames of each piece are encoded and which copied.
    struct Plan {
        size_t first = 0, copyFrom = 0, last = 0;
        std::int64_t offset = 0;
    };
    std::vector<Plan> plans;
    std::vector<Stretch> stretches;
    for (size_t k = 0; k < options.pieces.size(); ++k) {
        const auto& piece = options.pieces[k];
        const auto [first, last] = source.framesIn(piece.sourceStart, piece.sourceEnd);
        Plan plan{first, last, last, std::llround((piece.outputStart - piece.sourceStart) / av_q2d(tb)) - source.startPts()};
        if (first < last && !piece.render) {
            plan.copyFrom = first;
            while (plan.copyFrom < last && !source.frames[plan.copyFrom].key) ++plan.copyFrom;
        }
        if (first < plan.copyFrom) {
            // Frames that follow the previous stretch's in the source and in the output are encoded
            // with it: one decoding pass from the key frame before, one encoder.
            Stretch* previous = stretches.empty() ? nullptr : &stretches.back();
            if (previous && previous->last == first && previous->offset == plan.offset &&
                previous->thenFrom == std::numeric_limits<size_t>::max()) {
                previous->last = plan.copyFrom;
                previous->thenFrom = first;
                previous->thenRender = piece.render;
            } else {
                stretches.push_back({k, first, plan.copyFrom, plan.offset, piece.render});
            }
        }
        plans.push_back(plan);
    }

    // Short stretches are encoded ahead on a few threads while the sound is made on another and the
    // writer copies what comes before them; the writer takes each stretch when it is done. The
    // guards stop and join every thread when this returns, on failure too.
    struct Ahead {
        std::vector<OwnedPacket> packets;
        long long encoded = 0;
        bool done = false;
    };
    std::vector<Ahead> ahead(stretches.size());
    std::vector<char> isAhead(stretches.size(), 0);
    std::vector<size_t> aheadList;
    for (size_t i = 0; i < stretches.size(); ++i)
        if (stretches[i].last - stretches[i].first <= kAheadFrames) isAhead[i] = 1, aheadList.push_back(i);
    std::mutex aheadMutex;
    std::condition_variable aheadChanged;
    std::exception_ptr aheadError;
    std::atomic<bool> abandon{false};
    SmartCutOptions workerOptions = options;
    workerOptions.cancelled = [&abandon, cancelled = options.cancelled] { return abandon.load() || (cancelled && cancelled()); };

    SoundThread soundThread(options.source, options.audio, workerOptions.cancelled, options.threads);
    struct Pool {
        std::atomic<bool>& abandon;
        std::vector<std::thread> threads;
        ~Pool() {
            abandon = true;
            for (auto& t : threads) t.join();
        }
    } pool{abandon, {}};
    {
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        const size_t workers = std::min<size_t>(aheadList.size(), std::max<size_t>(1, std::min<unsigned>(4, hardware / 2)));
        // Each stretch decodes a whole key-frame group before its frames: frame threads for the
        // decoder and a worker pool for the encoder, at least two each. The machine's cores are
        // shared out between the stretches made at once, never more than asked for one codec;
        // unasked, each encoder would start a pool as large as the machine and the stretches'
        // threads would crowd each other out.
        const int share = std::max(2, int(hardware) / int(std::max<size_t>(1, workers)));
        const int threadsEach = options.threads > 0 ? std::min(options.threads, share) : share;
        auto next = std::make_shared<std::atomic<size_t>>(0);
        for (size_t w = 0; w < workers; ++w)
            pool.threads.emplace_back([&, next, threadsEach] {
                try {
                    for (size_t n; (n = (*next)++) < aheadList.size();) {
                        const size_t i = aheadList[n];
                        Ahead made;
                        encodeStretch(workerOptions, optionsFor(stretches[i]), source, setup, lengthSize, stretches[i], threadsEach,
                                      [&made](OwnedPacket p) { made.packets.push_back(std::move(p)); }, made.encoded);
                        made.done = true;
                        std::lock_guard lock(aheadMutex);
                        ahead[i] = std::move(made);
                        aheadChanged.notify_all();
                    }
                } catch (...) {
                    std::lock_guard lock(aheadMutex);
                    if (!aheadError) aheadError = std::current_exception();
                    abandon = true;
                    aheadChanged.notify_all();
                }
            });
    }
    auto awaitAhead = [&](size_t i) {
        std::unique_lock lock(aheadMutex);
        aheadChanged.wait(lock, [&] { return ahead[i].done || aheadError; });
        if (aheadError) std::rethrow_exception(aheadError);
    };

    EncodedAudio* sound = soundThread.sound();
    Output out(options.destination);
    out.addVideo(par, tb, source.stream);
    out.addAudio(sound);
    double seconds = 0;
    for (const auto& piece : options.pieces) seconds += std::max(0.0, piece.sourceEnd - piece.sourceStart);
    out.open(options.destination, seconds, int(std::ceil(av_q2d(setup.framerate))));

    EditResult result;
    result.width = setup.width;
    result.height = setup.height;
    result.fpsNum = setup.framerate.num;
    result.fpsDen = setup.framerate.den;
    result.hasAudio = sound != nullptr;

    FormatInput copier(options.source);
    for (unsigned i = 0; i < copier.ctx->nb_streams; ++i)
        if (int(i) != source.index) copier.ctx->streams[i]->discard = AVDISCARD_ALL;
    Packet packet;
    size_t nextStretch = 0;
    for (size_t k = 0; k < options.pieces.size(); ++k) {
        if (options.cancelled && options.cancelled()) throw MediaError("cancelled");
        const auto& piece = options.pieces[k];
        const auto& plan = plans[k];
        if (plan.first >= plan.last) continue;
        if (nextStretch < stretches.size() && stretches[nextStretch].piece == k) {
            const size_t i = nextStretch++;
            if (isAhead[i]) {
                awaitAhead(i);
                for (auto& p : ahead[i].packets) out.writeVideo(p.get(), tb);
                ahead[i].packets.clear();
                result.framesEncoded += ahead[i].encoded;
            } else {
                encodeStretch(options, optionsFor(stretches[i]), source, setup, lengthSize, stretches[i], options.threads,
                              [&](OwnedPacket p) { out.writeVideo(p.get(), tb); }, result.framesEncoded);
            }
        }
        if (plan.copyFrom < plan.last) {
            seekTo(copier.ctx, source.index, source.frames[plan.copyFrom].pts);
            const std::int64_t pieceEndPts = std::llround(piece.sourceEnd / av_q2d(tb)) + source.startPts();
            size_t wanted = plan.copyFrom;
            while (wanted < plan.last && av_read_frame(copier.ctx, packet.p) >= 0) {
                if (packet.p->stream_index != source.index || packet.p->pts < source.frames[wanted].pts) {
                    av_packet_unref(packet.p);
                    continue;
                }
                packet.p->duration = std::min<std::int64_t>(source.frames[wanted].duration,
                                                            std::max<std::int64_t>(1, pieceEndPts - packet.p->pts));
                packet.p->pts += plan.offset;
                out.writeVideo(packet.p, tb);
                av_packet_unref(packet.p);
                ++result.framesCopied;
                ++wanted;
            }
        }
    }
    out.finish();
    result.framesWritten = out.videoPackets;
    return result;
}

EditResult renderMovie(const RenderOptions& options) {
    if (options.width <= 0 || options.height <= 0 || options.width % 2 || options.height % 2 || options.fps <= 0)
        throw MediaError("the output size must be positive and even");
    using Side = MediaError::Side;
    // Each failure names its side: the source's reading or the new file's writing, while they are
    // set up or once under way. The sound's own thread names the sides of its failures itself.
    SourceVideo source = onSide(Side::readerSetup, [&] { return SourceVideo(options.source); });
    FrameDecoder decoder = onSide(Side::readerSetup, [&] { return FrameDecoder(options.source, options.threads); });
    SoundThread soundThread(options.source, options.audio, options.cancelled, options.threads);
    EncodedAudio* sound = soundThread.sound();

    EncoderSetup setup;
    setup.width = options.width;
    setup.height = options.height;
    setup.framerate = AVRational{options.fps, 1};
    setup.timeBase = AVRational{1, options.fps};
    Codec encoder;
    Output out = onSide(Side::writerSetup, [&] {
        openEncoder(encoder, options.encoder, setup, options.threads);
        return Output(options.destination);
    });
    onSide(Side::writerSetup, [&] {
        AVCodecParameters* par = avcodec_parameters_alloc();
        avcodec_parameters_from_context(par, encoder.ctx);
        out.addVideo(par, setup.timeBase, source.stream);
        avcodec_parameters_free(&par);
        out.addAudio(sound);
        out.open(options.destination, double(options.frameCount) / options.fps, options.fps);
    });

    EditResult result;
    result.width = options.width;
    result.height = options.height;
    result.fpsNum = options.fps;
    result.hasAudio = sound != nullptr;

    Packet packet;
    auto drain = [&] {
        while (avcodec_receive_packet(encoder.ctx, packet.p) == 0) {
            // Every frame lasts one tick of the output rate, the last one too: without its length
            // the movie's track ends one frame early and its average rate reads above the rate
            // it was rendered at (100 frames at 60 read as 2000/33).
            if (packet.p->duration <= 0) packet.p->duration = 1;
            out.writeVideo(packet.p, setup.timeBase);
            av_packet_unref(packet.p);
            ++result.framesEncoded;
        }
    };
    SwsContext* sws = nullptr;
    ScaleScratch scratch;
    struct SwsGuard {
        SwsContext*& s;
        ~SwsGuard() { sws_freeContext(s); }
    } swsGuard{sws};
    YuvPicture held, composed;
    bool haveHeld = false;
    double heldSeconds = -1;
    AVFrame* lookahead = nullptr; // decoded but later than needed so far
    bool sourceEnded = false;
    bool started = false;

    {
        FrameHandoff frames(
            [&](const FrameHandoff::Put& put) {
                for (long long n = 0; n < options.frameCount; ++n) {
                    if (options.cancelled && options.cancelled()) throw MediaError("cancelled");
                    const double t = double(n) / options.fps;
                    double want = 0;
                    if (options.sourceTime)
                        if (auto s = options.sourceTime(t)) want = *s;
                    // A jump far ahead (a removed stretch) seeks instead of decoding what is skipped.
                    const bool jump = !started || (haveHeld && want - heldSeconds > 3.0);
                    if (jump) {
                        const auto [first, last] = source.framesIn(want, want + 1e9);
                        const size_t target = std::min(first, source.frames.empty() ? 0 : source.frames.size() - 1);
                        if (!source.frames.empty()) {
                            const size_t key = source.keyAtOrBefore(target);
                            if (!started || source.frames[key].pts > std::int64_t(std::llround(heldSeconds / av_q2d(source.stream->time_base)))) {
                                onSide(Side::reader, [&] { decoder.seek(source.frames[key].pts); });
                                lookahead = nullptr;
                                sourceEnded = false;
                            }
                        }
                        (void)last;
                        started = true;
                    }
                    // Advance to the last frame at or before `want`.
                    while (!sourceEnded) {
                        if (!lookahead) lookahead = onSide(Side::reader, [&] { return decoder.next(); });
                        if (!lookahead) {
                            sourceEnded = true;
                            break;
                        }
                        const double s = source.seconds(lookahead->best_effort_timestamp);
                        if (haveHeld && s > want + kTimeSlack) break;
                        onSide(Side::reader, [&] { toPicture(lookahead, held, sws, scratch); });
                        haveHeld = true;
                        heldSeconds = s;
                        lookahead = nullptr;
                        if (s > want + kTimeSlack) break; // the first frame lies after `want`: show it
                    }
                    if (!haveHeld) throw MediaError("the movie has no video frames", {}, Side::reader);
                    Frame frame;
                    if (options.compose) {
                        composed.allocate(options.width, options.height);
                        options.compose(held, composed, want);
                        fromPicture(composed, frame.f);
                    } else {
                        if (held.width != options.width || held.height != options.height)
                            throw MediaError("the output size differs from the source's");
                        fromPicture(held, frame.f);
                    }
                    frame.f->pts = n;
                    frame.f->color_primaries = AVCOL_PRI_BT709;
                    frame.f->color_trc = AVCOL_TRC_BT709;
                    frame.f->colorspace = AVCOL_SPC_BT709;
                    if (!put(frame)) return;
                }
            },
            kHandoffDepth);
        while (AVFrame* f = frames.take()) {
            onSide(Side::writer, [&] {
                const int rc = avcodec_send_frame(encoder.ctx, f);
                av_frame_free(&f);
                check(rc, "encoding failed");
                drain();
            });
        }
    }
    onSide(Side::writer, [&] {
        check(avcodec_send_frame(encoder.ctx, nullptr), "encoding failed");
        drain();
        out.finish();
    });
    result.framesWritten = out.videoPackets;
    return result;
}

} // namespace quillora::media

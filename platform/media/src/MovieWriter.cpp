#include "quillora/media/MovieWriter.h"

#include "BgraToYuv420.h"

#include "quillora/media/AssetWriter.h"
#include "quillora/media/MovieHeaderPlacement.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <sys/resource.h>
#include <unistd.h>

// libx265 lowers the priority of each worker of its thread pool by ten steps as the worker starts
// (nice(10)). Beside ordinary programs that keep the machine busy, such a worker gets about a tenth
// of their share, the picture rows it codes wait on it, and a live recording kept two frames a
// second while using half a core. Our threads keep the priority they were started with: the
// library's call is answered here (the programs export this symbol, see this library's link
// options), and raising one's own niceness is refused while lowering it behaves as the C
// library's nice() does. Nothing else in the app asks for a lower priority this way.
extern "C" __attribute__((visibility("default"))) int nice(int increment) noexcept {
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0); // this thread, on Linux
    if (current == -1 && errno != 0) return -1;
    if (increment >= 0) return current;
    const int wanted = std::max(-20, current + increment);
    if (setpriority(PRIO_PROCESS, 0, wanted) != 0) {
        if (errno == EACCES) errno = EPERM;
        return -1;
    }
    return wanted;
}

namespace quillora::media {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

constexpr AVRational kNanoseconds{1, 1'000'000'000};
// The video track's clock: fine enough for capture times, the MP4 timescale players expect.
constexpr AVRational kVideoTimeBase{1, 90000};

struct AudioTrack {
    AudioStreamOptions options;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    std::vector<std::vector<float>> pending; // planar samples waiting for a whole encoder frame
    long long pendingFrames = 0;
    long long nextSample = -1;               // sample position of the next pending sample
    long long written = 0;
    // Decodes the coded packets again for `options.onCodedSound`.
    AVCodecContext* decoder = nullptr;
    AVFrame* decoded = nullptr;
    long long leadIn = 0;       // the coder's priming samples, still to drop
    long long decodedSamples = 0; // movie samples handed over so far
};

struct VideoJob {
    VideoFrame frame;
    std::int64_t time;
};
struct AudioJob {
    int track;
    std::vector<float> samples;
    long long frames;
    std::int64_t time;
};
using Job = std::variant<VideoJob, AudioJob>;

} // namespace

struct MovieWriter::Impl {
    MovieWriterOptions options;
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVStream* videoStream = nullptr;
    AVFrame* yuv = nullptr;
    struct {
        std::weak_ptr<const void> owner;
        const std::uint8_t* data = nullptr;
    } lastConverted; // the source of the picture in `yuv`
    AVPacket* packet = nullptr;
    std::vector<AudioTrack> audio;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    size_t queuedVideo = 0;
    bool stopping = false;
    // A quit asked the finish to end as `coded` (see hurry).
    bool hurried = false;
    bool closed = false;
    std::thread worker;
    std::atomic<long long> framesWritten{0}, framesDropped{0}, audioFramesWritten{0};
    std::int64_t lastVideoPts = -1;
    // The next real picture starts the stream afresh (a key frame that refers to nothing before it):
    // set once warm-up pictures went through the encoder.
    bool keyFrameNext = false;
    std::string workerError;
    bool headerAtEnd = false; // written after the media data, moved to the head at finish
    MovieWriterStats finishTimes;

    ~Impl() { release(); }

    void release() {
        if (yuv) av_frame_free(&yuv);
        if (packet) av_packet_free(&packet);
        if (video) avcodec_free_context(&video);
        for (auto& t : audio) {
            if (t.codec) avcodec_free_context(&t.codec);
            if (t.decoder) avcodec_free_context(&t.decoder);
            if (t.decoded) av_frame_free(&t.decoded);
        }
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
            format = nullptr;
        }
    }

    void open() {
        const auto& v = options.video;
        if (v.width <= 0 || v.height <= 0 || (v.width % 2) || (v.height % 2))
            throw MediaError("the video size must be positive and even");
        format = makeAssetWriter(options.path, FileType::mpeg4);
        int rc = 0;

        const AVCodec* hevc = avcodec_find_encoder_by_name("libx265");
        if (!hevc) throw MediaError("the HEVC encoder libx265 is not available");
        video = avcodec_alloc_context3(hevc);
        video->width = v.width;
        video->height = v.height;
        video->pix_fmt = AV_PIX_FMT_YUV420P;
        video->time_base = kVideoTimeBase;
        video->framerate = AVRational{std::max(1, v.frameRate), 1};
        video->max_b_frames = 0;
        video->color_primaries = AVCOL_PRI_BT709;
        video->color_trc = AVCOL_TRC_BT709;
        video->colorspace = AVCOL_SPC_BT709;
        video->color_range = AVCOL_RANGE_MPEG;
        if (format->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(video->priv_data, "preset", v.preset.c_str(), 0);
        if (!v.tune.empty()) av_opt_set(video->priv_data, "tune", v.tune.c_str(), 0);
        av_opt_set_double(video->priv_data, "crf", v.crf, 0);
        if (!v.x265Params.empty()) av_opt_set(video->priv_data, "x265-params", v.x265Params.c_str(), 0);
        // A picture asked to be a key frame becomes one the decoder can start at (IDR), so the
        // movie can begin behind the warm-up pictures that are left out of it.
        if (options.warmUpPictures > 0) av_opt_set_int(video->priv_data, "forced-idr", 1, 0);
        if ((rc = avcodec_open2(video, hevc, nullptr)) < 0) throw MediaError("cannot open the HEVC encoder: " + avError(rc));
        videoStream = avformat_new_stream(format, nullptr);
        videoStream->time_base = kVideoTimeBase;
        avcodec_parameters_from_context(videoStream->codecpar, video);
        if (v.tagHvc1) videoStream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        for (const auto& a : options.audio) {
            if (!aac) throw MediaError("the AAC encoder is not available");
            if (a.channels < 1 || a.channels > 2 || a.sampleRate <= 0) throw MediaError("unsupported audio layout");
            AudioTrack t;
            t.options = a;
            t.codec = avcodec_alloc_context3(aac);
            t.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
            t.codec->sample_rate = a.sampleRate;
            t.codec->bit_rate = a.bitRate;
            av_channel_layout_default(&t.codec->ch_layout, a.channels);
            t.codec->time_base = AVRational{1, a.sampleRate};
            if (format->oformat->flags & AVFMT_GLOBALHEADER) t.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if ((rc = avcodec_open2(t.codec, aac, nullptr)) < 0) {
                avcodec_free_context(&t.codec);
                throw MediaError("cannot open the AAC encoder: " + avError(rc));
            }
            t.stream = avformat_new_stream(format, nullptr);
            t.stream->time_base = t.codec->time_base;
            avcodec_parameters_from_context(t.stream->codecpar, t.codec);
            t.pending.assign(a.channels, {});
            if (a.onCodedSound) {
                const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
                t.decoder = decoder ? avcodec_alloc_context3(decoder) : nullptr;
                t.decoded = av_frame_alloc();
                if (!t.decoder || !t.decoded || avcodec_parameters_to_context(t.decoder, t.stream->codecpar) < 0 ||
                    avcodec_open2(t.decoder, decoder, nullptr) < 0) {
                    avcodec_free_context(&t.decoder);
                    av_frame_free(&t.decoded);
                    avcodec_free_context(&t.codec);
                    throw MediaError("cannot open the AAC decoder");
                }
                t.leadIn = t.codec->initial_padding;
            }
            audio.push_back(std::move(t));
        }

        if ((rc = avio_open(&format->pb, options.path.c_str(), AVIO_FLAG_WRITE)) < 0)
            throw MediaError("cannot create " + options.path.filename().string() + ": " + avError(rc));
        AVDictionary* muxOptions = nullptr;
        if (options.fastStart && options.headerSpace >= 16) {
            // A "free" box holds the head of the file for the header; the muxer writes everything
            // behind it with absolute offsets, so the media data never has to move.
            const std::size_t space = std::min<std::size_t>(options.headerSpace, 64u << 20);
            avio_wb32(format->pb, static_cast<unsigned>(space));
            avio_write(format->pb, reinterpret_cast<const unsigned char*>("free"), 4);
            std::vector<unsigned char> zeros(space - 8, 0);
            avio_write(format->pb, zeros.data(), static_cast<int>(zeros.size()));
            headerAtEnd = true;
        } else if (options.fastStart) {
            av_dict_set(&muxOptions, "movflags", "+faststart", 0);
        }
        rc = avformat_write_header(format, &muxOptions);
        av_dict_free(&muxOptions);
        if (rc < 0) throw MediaError("cannot write the movie header: " + avError(rc));

        yuv = av_frame_alloc();
        yuv->format = AV_PIX_FMT_YUV420P;
        yuv->width = v.width;
        yuv->height = v.height;
        if (av_frame_get_buffer(yuv, 0) < 0) throw MediaError("out of memory");
        packet = av_packet_alloc();
    }

    // The packet decoded again, as a player will, for the track's listener.
    void decodeAgain(AudioTrack& t, const AVPacket* coded) {
        if (avcodec_send_packet(t.decoder, coded) < 0) return;
        std::vector<float> interleaved;
        while (avcodec_receive_frame(t.decoder, t.decoded) == 0) {
            const int channels = t.decoded->ch_layout.nb_channels;
            const long long frames = t.decoded->nb_samples;
            const long long skip = std::min(frames, t.leadIn);
            t.leadIn -= skip;
            if (frames > skip && channels > 0 && t.decoded->format == AV_SAMPLE_FMT_FLTP) {
                interleaved.resize(static_cast<std::size_t>((frames - skip) * channels));
                for (long long i = skip; i < frames; ++i)
                    for (int c = 0; c < channels; ++c)
                        interleaved[static_cast<std::size_t>((i - skip) * channels + c)] =
                            reinterpret_cast<const float*>(t.decoded->data[c])[i];
                const std::int64_t time = av_rescale(t.decodedSamples, 1'000'000'000, t.options.sampleRate);
                t.decodedSamples += frames - skip;
                t.options.onCodedSound(interleaved.data(), frames - skip, time);
            }
            av_frame_unref(t.decoded);
        }
    }

    void drainPackets(AVCodecContext* codec, AVStream* stream, bool isVideo, AudioTrack* track = nullptr) {
        while (true) {
            int rc = avcodec_receive_packet(codec, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                // Once the coder is flushed, so is the decoder behind it.
                if (rc == AVERROR_EOF && track && track->decoder) decodeAgain(*track, nullptr);
                return;
            }
            if (rc < 0) throw MediaError("encoding failed: " + avError(rc));
            if (isVideo && packet->pts < 0) {
                // A warm-up picture's: never part of the movie.
                av_packet_unref(packet);
                continue;
            }
            if (track && track->decoder) decodeAgain(*track, packet);
            // The encoder leaves a picture's duration open; the muxer then gives the last picture
            // none, and a movie of one picture had nothing a player would show. Each lasts one
            // frame at the nominal rate until the next one's time says otherwise.
            if (isVideo && packet->duration <= 0 && codec->framerate.num > 0)
                packet->duration = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(codec->framerate), codec->time_base));
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (isVideo) ++framesWritten;
            rc = av_interleaved_write_frame(format, packet);
            av_packet_unref(packet);
            if (rc < 0) throw MediaError("cannot write the movie: " + avError(rc));
        }
    }

    void encodeVideo(VideoJob& job) {
        auto& f = job.frame;
        if (f.width != options.video.width || f.height != options.video.height || !f.data) return;
        std::int64_t pts = av_rescale_q(job.time, kNanoseconds, kVideoTimeBase);
        if (pts <= lastVideoPts) pts = lastVideoPts + 1; // timestamps must rise
        lastVideoPts = pts;
        if (av_frame_make_writable(yuv) < 0) throw MediaError("out of memory");
        // The very same buffer again (a capture that found the screen unchanged hands on its last
        // frame): the converted picture is still here. A buffer that has been filled anew comes
        // with an owner of its own, even at the same address.
        const bool again = f.data == lastConverted.data && !lastConverted.owner.expired() &&
                           !lastConverted.owner.owner_before(f.owner) && !f.owner.owner_before(lastConverted.owner);
        lastConverted = {f.owner, f.data};
        if (!again) {
            // RGB to YUV with the BT.709 matrix the stream is tagged with.
            detail::bgraToYuv420(f.data, f.stride, f.width, f.height,
                                 {yuv->data[0], yuv->data[1], yuv->data[2], static_cast<size_t>(yuv->linesize[0]),
                                  static_cast<size_t>(yuv->linesize[1]), static_cast<size_t>(yuv->linesize[2])});
        }
        // The source's pixels go back to their owner (a capture's buffer pool) before the picture
        // is coded: a live source keeps capturing into them however long the encoder takes.
        f.owner.reset();
        f.data = nullptr;
        yuv->pts = pts;
        yuv->pict_type = keyFrameNext ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        keyFrameNext = false;
        int rc = avcodec_send_frame(video, yuv);
        if (rc < 0) throw MediaError("encoding failed: " + avError(rc));
        drainPackets(video, videoStream, true);
    }

    void encodeAudioFrames(AudioTrack& t, bool flushPartial) {
        const int frameSize = t.codec->frame_size > 0 ? t.codec->frame_size : 1024;
        while (t.pendingFrames >= frameSize || (flushPartial && t.pendingFrames > 0)) {
            const int n = static_cast<int>(std::min<long long>(frameSize, t.pendingFrames));
            AVFrame* frame = av_frame_alloc();
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = t.codec->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &t.codec->ch_layout);
            frame->nb_samples = n;
            if (av_frame_get_buffer(frame, 0) < 0) {
                av_frame_free(&frame);
                throw MediaError("out of memory");
            }
            for (int c = 0; c < t.options.channels; ++c) {
                std::memcpy(frame->data[c], t.pending[c].data(), sizeof(float) * n);
                t.pending[c].erase(t.pending[c].begin(), t.pending[c].begin() + n);
            }
            frame->pts = t.nextSample - t.pendingFrames;
            t.pendingFrames -= n;
            t.written += n;
            audioFramesWritten += n;
            int rc = avcodec_send_frame(t.codec, frame);
            av_frame_free(&frame);
            if (rc < 0) throw MediaError("audio encoding failed: " + avError(rc));
            drainPackets(t.codec, t.stream, false, &t);
        }
    }

    void encodeAudio(const AudioJob& job) {
        if (job.track < 0 || job.track >= static_cast<int>(audio.size())) return;
        AudioTrack& t = audio[job.track];
        const int channels = t.options.channels;
        long long position = av_rescale(job.time, t.options.sampleRate, 1'000'000'000);
        long long skip = 0;
        if (position < 0) skip = -position, position = 0;
        // Every track starts at movie time 0: sound that begins later is preceded by silence.
        if (t.nextSample < 0) t.nextSample = 0;
        // A gap of more than 50 ms (a stalled device) is filled with silence so the sound stays in
        // step with the picture; smaller differences are clock jitter and are ignored.
        const long long gap = position - t.nextSample;
        if (gap > t.options.sampleRate / 20 || (t.written == 0 && t.pendingFrames == 0 && gap > 0)) {
            for (int c = 0; c < channels; ++c) t.pending[c].insert(t.pending[c].end(), gap, 0.0f);
            t.pendingFrames += gap;
            t.nextSample += gap;
        }
        for (long long i = skip; i < job.frames; ++i)
            for (int c = 0; c < channels; ++c) t.pending[c].push_back(job.samples[i * channels + c]);
        if (job.frames > skip) {
            t.pendingFrames += job.frames - skip;
            t.nextSample += job.frames - skip;
        }
        encodeAudioFrames(t, false);
    }

    // Codes the throw-away pictures (see MovieWriterOptions::warmUpPictures) at negative times,
    // which drainPackets leaves out of the file. Stops early when the writer is finishing.
    void warmUp() {
        const int count = options.warmUpPictures;
        if (count <= 0) return;
        const auto started = std::chrono::steady_clock::now();
        AVFrame* picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = options.video.width;
        picture->height = options.video.height;
        if (av_frame_get_buffer(picture, 0) < 0) {
            av_frame_free(&picture);
            return;
        }
        // Some detail for the encoder to work on, as a screen has; the content is never seen.
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? (picture->width + 1) / 2 : picture->width;
            const int h = plane ? (picture->height + 1) / 2 : picture->height;
            for (int y = 0; y < h; ++y) {
                std::uint8_t* row = picture->data[plane] + static_cast<std::ptrdiff_t>(y) * picture->linesize[plane];
                for (int x = 0; x < w; ++x)
                    row[x] = static_cast<std::uint8_t>(plane ? 128 + ((x / 8 + y / 8) % 2) * 16 : 16 + (x * 7 + y * 13) % 200);
            }
        }
        int coded = 0;
        try {
            for (int i = 0; i < count; ++i) {
                {
                    std::lock_guard lock(mutex);
                    if (stopping) break;
                }
                picture->pts = i - count; // below 0: dropped from the file
                if (avcodec_send_frame(video, picture) < 0) break;
                drainPackets(video, videoStream, true);
                ++coded;
            }
        } catch (const std::exception&) {
            // The real pictures report their own failures; the warm-up only prepares.
        }
        av_frame_free(&picture);
        keyFrameNext = coded > 0;
        std::lock_guard lock(mutex);
        finishTimes.warmUpPicturesCoded = coded;
        finishTimes.warmUpMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }

    void run() {
        warmUp();
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty() && stopping) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            if (std::holds_alternative<VideoJob>(job)) --queuedVideo;
            lock.unlock();
            try {
                if (auto* v = std::get_if<VideoJob>(&job)) encodeVideo(*v);
                else encodeAudio(std::get<AudioJob>(job));
            } catch (const std::exception& e) {
                lock.lock();
                if (workerError.empty()) workerError = e.what();
                continue;
            }
            lock.lock();
        }
    }

    // Makes room for a frame at `time` in a full queue by dropping the waiting frame whose removal
    // leaves the shortest gap between its neighbours (the new frame being the last neighbour). The
    // oldest waiting frame stays: it is the next to be coded and borders what is already coded.
    // False when there is nothing to drop that way. Called with `mutex` held.
    bool thinQueue(std::int64_t time) {
        if (!options.thinFullQueueEvenly) return false;
        std::vector<std::deque<Job>::iterator> videoJobs;
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (std::holds_alternative<VideoJob>(*it)) videoJobs.push_back(it);
        if (videoJobs.size() < 2) return false;
        auto timeOf = [&](size_t k) { return k < videoJobs.size() ? std::get<VideoJob>(*videoJobs[k]).time : time; };
        size_t victim = 1;
        std::int64_t shortest = timeOf(2) - timeOf(0);
        for (size_t k = 2; k < videoJobs.size(); ++k) {
            const std::int64_t gap = timeOf(k + 1) - timeOf(k - 1);
            if (gap < shortest) shortest = gap, victim = k;
        }
        jobs.erase(videoJobs[victim]);
        --queuedVideo;
        ++framesDropped;
        return true;
    }

    // Drops the pictures waiting for the encoder, counting them as dropped. Called with `mutex` held.
    void dropQueuedVideo(size_t keep) {
        for (auto it = jobs.begin(); it != jobs.end() && queuedVideo > keep;) {
            if (std::holds_alternative<VideoJob>(*it)) {
                it = jobs.erase(it);
                --queuedVideo;
                ++framesDropped;
            } else {
                ++it;
            }
        }
    }

    void stopWorker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
    }
};

MovieWriter::MovieWriter(MovieWriterOptions options) : impl_(std::make_unique<Impl>()) {
    av_log_set_level(AV_LOG_ERROR);
    impl_->options = std::move(options);
    std::error_code ec;
    std::filesystem::remove(impl_->options.path, ec);
    try {
        impl_->open();
    } catch (...) {
        impl_->release();
        std::filesystem::remove(impl_->options.path, ec);
        throw;
    }
    impl_->worker = std::thread([this] { impl_->run(); });
}

MovieWriter::~MovieWriter() {
    if (!impl_->closed) cancel();
}

bool MovieWriter::appendVideo(VideoFrame frame, std::int64_t time) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return false;
        if (impl_->queuedVideo >= impl_->options.videoQueueCapacity && !impl_->thinQueue(time)) {
            ++impl_->framesDropped;
            return false;
        }
        impl_->jobs.push_back(VideoJob{std::move(frame), time});
        ++impl_->queuedVideo;
    }
    impl_->wake.notify_one();
    return true;
}

void MovieWriter::appendAudio(int track, const float* samples, long long frames, std::int64_t time) {
    if (!samples || frames <= 0 || track < 0 || track >= static_cast<int>(impl_->audio.size())) return;
    const int channels = impl_->audio[track].options.channels;
    AudioJob job{track, std::vector<float>(samples, samples + frames * channels), frames, time};
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->jobs.push_back(std::move(job));
    }
    impl_->wake.notify_one();
}

void MovieWriter::finish(FinishMode mode) {
    if (impl_->closed) return;
    using Clock = std::chrono::steady_clock;
    auto msSince = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
    auto t = Clock::now();
    MovieWriterStats times;
    {
        std::lock_guard lock(impl_->mutex);
        times.finishQueuedFrames = static_cast<long long>(impl_->queuedVideo);
        impl_->stopping = true; // nothing joins the queue once it is thinned
        if (impl_->hurried) mode = FinishMode::coded;
        // A quick finish drops every queued picture unless none has reached the file yet.
        const bool quick = mode == FinishMode::coded && impl_->framesWritten.load() > 0;
        impl_->dropQueuedVideo(quick ? 0 : std::max<size_t>(1, impl_->options.videoFramesKeptAtFinish));
    }
    impl_->stopWorker();
    impl_->closed = true;
    times.finishQueueMs = msSince(t);
    std::string error = impl_->workerError;
    try {
        t = Clock::now();
        for (auto& track : impl_->audio) impl_->encodeAudioFrames(track, true);
        {
            // A hurry that came while the queue was being coded counts from here on.
            std::lock_guard lock(impl_->mutex);
            if (impl_->hurried) mode = FinishMode::coded;
        }
        // Pictures still inside the encoder are left there when the file already has one.
        if (mode == FinishMode::complete || impl_->framesWritten.load() == 0) {
            avcodec_send_frame(impl_->video, nullptr);
            impl_->drainPackets(impl_->video, impl_->videoStream, true);
        }
        for (auto& track : impl_->audio) {
            avcodec_send_frame(track.codec, nullptr);
            impl_->drainPackets(track.codec, track.stream, false, &track);
        }
        times.finishFlushMs = msSince(t);
        t = Clock::now();
        int rc = av_write_trailer(impl_->format);
        if (rc < 0) throw MediaError("cannot complete the movie: " + avError(rc));
        if ((rc = avio_closep(&impl_->format->pb)) < 0) throw MediaError("cannot complete the movie: " + avError(rc));
        if (impl_->headerAtEnd) {
            const auto placed = placeMovieHeaderFirst(impl_->options.path);
            times.headerPlacement = placed.placement == HeaderPlacement::inPlace    ? "in place"
                                    : placed.placement == HeaderPlacement::inserted ? "inserted"
                                                                                    : "rewritten";
            times.headerBytes = static_cast<long long>(placed.headerBytes);
            times.headerRoom = static_cast<long long>(placed.room);
        } else if (impl_->options.fastStart) {
            times.headerPlacement = "muxer";
        }
        times.finishHeaderMs = msSince(t);
    } catch (const std::exception& e) {
        if (error.empty()) error = e.what();
    }
    {
        std::lock_guard lock(impl_->mutex);
        times.warmUpPicturesCoded = impl_->finishTimes.warmUpPicturesCoded;
        times.warmUpMs = impl_->finishTimes.warmUpMs;
        impl_->finishTimes = times;
    }
    impl_->release();
    if (!error.empty()) throw MediaError(error);
}

void MovieWriter::hurry() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->hurried = true;
        // The worker takes no further picture; the one it codes now is waited for. A file that has
        // no picture yet keeps its queue, so it is not left empty.
        if (impl_->framesWritten.load() > 0) impl_->dropQueuedVideo(0);
    }
    impl_->wake.notify_all();
}

void MovieWriter::cancel() {
    if (impl_->closed) return;
    impl_->stopWorker();
    impl_->closed = true;
    impl_->release();
    std::error_code ec;
    std::filesystem::remove(impl_->options.path, ec);
}

MovieWriterStats MovieWriter::stats() const {
    MovieWriterStats stats;
    {
        std::lock_guard lock(impl_->mutex);
        stats = impl_->finishTimes;
        stats.videoQueued = static_cast<long long>(impl_->queuedVideo);
    }
    stats.framesWritten = impl_->framesWritten.load();
    stats.framesDropped = impl_->framesDropped.load();
    stats.audioFramesWritten = impl_->audioFramesWritten.load();
    return stats;
}

const std::filesystem::path& MovieWriter::path() const { return impl_->options.path; }

} // namespace quillora::media

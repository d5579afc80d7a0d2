/*
 * Plays interleaved float samples through PulseAudio and tells which movie time is being heard.
 * push queues chunks, and fill copies them into the stream: from push itself, when the stream
 * becomes ready and whenever the server asks for more. Beside each copy fill leaves a mark that
 * ties a stream frame to a movie time and rate, and movieTime reads the server's clock against
 * those marks. PulseAudio calls back on the loop's own thread, so everything but the gain is
 * touched under the main loop's lock. restart makes the stream; until then pushed audio only waits
 * in the queue.
 */
#include "quillora/audio/AudioPlayback.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace quillora::audio {

namespace {
struct Chunk {
    std::vector<float> samples;
    size_t offset = 0; // frames already handed out
    double movieTime = 0;
    // Movie seconds that pass in one second of sound.
    double rate = 1;
};
// Ties a place in the stream to a movie time, so a position on the server's clock can be turned
// back into the movie's.
struct Mark {
    long long streamFrame = 0; // frames written to the stream before this one
    double movieTime = 0;
    double rate = 1;
};
} // namespace

struct AudioPlayback::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Null before the first restart and after a failed one; the methods test it before use.
    pa_stream* stream = nullptr;
    bool paused = true;
    std::deque<Chunk> queue;   // guarded by the main loop's lock
    // Under the same lock as the queue, oldest first. fill keeps the newest 64.
    std::deque<Mark> marks;
    long long written = 0;     // frames handed to the current stream
    // Frames still in the queue; those already handed to the server are not counted.
    long long queuedFrames = 0;
    // Atomic, so setGain needs no lock.
    std::atomic<float> gain{1.0f};

    static void contextState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0);
    }
    static void streamState(pa_stream* s, void* self) {
        auto* m = static_cast<Impl*>(self);
        // A state change of a stream that has since been replaced must not touch the new one.
        if (s == m->stream && pa_stream_get_state(s) == PA_STREAM_READY) {
            // A pause or play asked for while the stream was connecting takes effect now.
            if (pa_operation* op = pa_stream_cork(s, m->paused ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
            // Audio pushed while the stream was connecting is still in the queue, as fill does
            // nothing before the ready state.
            m->fill();
        }
        pa_threaded_mainloop_signal(m->loop, 0);
    }
    static void writable(pa_stream* s, size_t, void* self) {
        auto* m = static_cast<Impl*>(self);
        if (s == m->stream) m->fill();
    }

    // Hands the server what it asks for, as far as the queue reaches. Main loop lock held.
    void fill() {
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
        size_t room = pa_stream_writable_size(stream);
        // This value is the library's error answer, not a size.
        if (room == size_t(-1)) return;
        // Rounds down to whole frames: with two channels a frame takes 8 bytes, so room for 20
        // bytes gives 2 frames.
        long long frames = static_cast<long long>(room / (sizeof(float) * channels));
        const float g = gain.load();
        while (frames > 0 && !queue.empty()) {
            Chunk& c = queue.front();
            const long long available = static_cast<long long>(c.samples.size() / channels) - static_cast<long long>(c.offset);
            const long long n = std::min(frames, available);
            if (n <= 0) {
                queue.pop_front();
                continue;
            }
            // A chunk may go out in several pieces, so the mark starts at the piece, not the
            // chunk. With movieTime 10, rate 2 and half a second already handed out, it says 11.
            marks.push_back({written, c.movieTime + double(c.offset) / sampleRate * c.rate, c.rate});
            void* buffer = nullptr;
            size_t bytes = static_cast<size_t>(n) * sizeof(float) * channels;
            if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || !buffer) return;
            // The library may offer a buffer of another size than asked for, so the copy is cut to
            // what fits and the loop comes back for the rest.
            const long long fit = std::min<long long>(n, static_cast<long long>(bytes / (sizeof(float) * channels)));
            const float* from = c.samples.data() + c.offset * channels;
            float* to = static_cast<float*>(buffer);
            // Gain is applied at the copy, so a change is heard only after the sound already in
            // the server's buffer.
            for (long long i = 0; i < fit * channels; ++i) to[i] = from[i] * g;
            pa_stream_write(stream, buffer, static_cast<size_t>(fit) * sizeof(float) * channels, nullptr, 0, PA_SEEK_RELATIVE);
            written += fit;
            queuedFrames -= fit;
            frames -= fit;
            c.offset += static_cast<size_t>(fit);
            if (static_cast<long long>(c.offset) * channels >= static_cast<long long>(c.samples.size())) queue.pop_front();
        }
        while (marks.size() > 64) marks.pop_front();
    }

    // Main loop lock held. The callbacks go first, so the disconnect does not call back into this
    // object.
    void dropStream() {
        if (!stream) return;
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
};

AudioPlayback::AudioPlayback() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<AudioPlayback> AudioPlayback::connect() {
    std::unique_ptr<AudioPlayback> out(new AudioPlayback());
    Impl& m = *out->impl_;
    m.loop = pa_threaded_mainloop_new();
    if (!m.loop) return nullptr;
    m.context = pa_context_new(pa_threaded_mainloop_get_api(m.loop), "Quillora");
    if (!m.context) return nullptr;
    // No lock is needed up to here, as the loop's thread does not run yet.
    pa_context_set_state_callback(m.context, &Impl::contextState, &m);
    if (pa_context_connect(m.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(m.loop) < 0) return nullptr;
    pa_threaded_mainloop_lock(m.loop);
    // A server that takes the connection and never answers would hold the player for the
    // library's own 30 s: a timer on the loop ends the wait sooner, and the movie plays silent.
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool passed = false;
    } deadline{m.loop};
    pa_time_event* timer = pa_context_rttime_new(
        m.context, pa_rtclock_now() + 5 * PA_USEC_PER_SEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* d = static_cast<Deadline*>(data);
            d->passed = true;
            pa_threaded_mainloop_signal(d->loop, 0);
        },
        &deadline);
    bool ready = false;
    // The wait gives up the lock while it sleeps and can wake for any state change, so state and
    // deadline are read afresh each time.
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m.context);
        if (state == PA_CONTEXT_READY) {
            ready = true;
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state) || deadline.passed) break;
        pa_threaded_mainloop_wait(m.loop);
    }
    // The timer points at deadline on this stack frame, so it must be freed before the function
    // returns, and under the lock.
    if (timer) pa_threaded_mainloop_get_api(m.loop)->time_free(timer);
    pa_threaded_mainloop_unlock(m.loop);
    if (!ready) return nullptr; // the destructor stops the loop
    return out;
}

// Also runs on a half-built object when connect fails, so each handle is tested. The lock must be
// released before the stop, which waits for a thread that may need it. The context is released
// after the join, when nothing else can use it.
AudioPlayback::~AudioPlayback() {
    Impl& m = *impl_;
    if (m.loop) {
        pa_threaded_mainloop_lock(m.loop);
        m.dropStream();
        if (m.context) {
            pa_context_set_state_callback(m.context, nullptr, nullptr);
            pa_context_disconnect(m.context);
        }
        pa_threaded_mainloop_unlock(m.loop);
        pa_threaded_mainloop_stop(m.loop); // joins the loop's thread
    }
    if (m.context) pa_context_unref(m.context);
    if (m.loop) pa_threaded_mainloop_free(m.loop);
}

// Starts again with an empty stream. Marks and counters are cleared together with it, because
// their frame numbers count from the start of the current stream.
void AudioPlayback::restart(bool paused) {
    Impl& m = *impl_;
    pa_threaded_mainloop_lock(m.loop);
    m.dropStream();
    m.queue.clear();
    m.marks.clear();
    m.written = 0;
    m.queuedFrames = 0;
    m.paused = paused;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
    m.stream = pa_stream_new(m.context, "Recording playback", &spec, nullptr);
    if (m.stream) {
        // Set before connecting, so the change to ready is not missed.
        pa_stream_set_state_callback(m.stream, &Impl::streamState, &m);
        pa_stream_set_write_callback(m.stream, &Impl::writable, &m);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        // Asks for about 120 ms of buffered sound; the fields set to -1 leave the choice to the
        // server.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(120000, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_ADJUST_LATENCY | (paused ? PA_STREAM_START_CORKED : 0));
        if (pa_stream_connect_playback(m.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            pa_stream_unref(m.stream);
            m.stream = nullptr;
        }
    }
    pa_threaded_mainloop_unlock(m.loop);
}

void AudioPlayback::setPaused(bool paused) {
    Impl& m = *impl_;
    pa_threaded_mainloop_lock(m.loop);
    // Kept even when the stream is not ready; streamState applies it later.
    m.paused = paused;
    if (m.stream && pa_stream_get_state(m.stream) == PA_STREAM_READY) {
        if (pa_operation* op = pa_stream_cork(m.stream, paused ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(m.loop);
}

// Copies the samples, so the caller's buffer is free again on return. A count of zero or less is
// ignored.
void AudioPlayback::push(const float* interleaved, long frames, double movieTime, double rate) {
    if (frames <= 0) return;
    Impl& m = *impl_;
    pa_threaded_mainloop_lock(m.loop);
    Chunk c;
    c.samples.assign(interleaved, interleaved + frames * channels);
    c.movieTime = movieTime;
    c.rate = rate;
    m.queue.push_back(std::move(c));
    m.queuedFrames += frames;
    m.fill();
    pa_threaded_mainloop_unlock(m.loop);
}

double AudioPlayback::queuedSeconds() const {
    Impl& m = *impl_;
    pa_threaded_mainloop_lock(m.loop);
    const double s = double(m.queuedFrames) / sampleRate;
    pa_threaded_mainloop_unlock(m.loop);
    return s;
}

// Empty without a ready stream, before anything was written, or while the library has no timing
// yet.
std::optional<double> AudioPlayback::movieTime() const {
    Impl& m = *impl_;
    std::optional<double> out;
    pa_threaded_mainloop_lock(m.loop);
    pa_usec_t usec = 0;
    if (m.stream && pa_stream_get_state(m.stream) == PA_STREAM_READY && !m.marks.empty() &&
        pa_stream_get_time(m.stream, &usec) == 0) {
        // Held to the frames written, since the clock's estimate could otherwise run past the last
        // sample. At a sample rate of 48000, 500000 µs make 24000 frames.
        const long long played = std::min<long long>(static_cast<long long>(usec * sampleRate / 1000000), m.written);
        const Mark* mark = &m.marks.front();
        for (const Mark& k : m.marks)
            if (k.streamFrame <= played) mark = &k;
        // From a mark at movie time 10 with rate 2, one second of played sound gives 12. A
        // position before the oldest kept mark gives no answer.
        if (played >= mark->streamFrame) out = mark->movieTime + double(played - mark->streamFrame) / sampleRate * mark->rate;
    }
    pa_threaded_mainloop_unlock(m.loop);
    return out;
}

// An empty queue is not enough while the stream can tell its time: the server must also have
// played every frame written. Without a ready stream or timing, the empty queue alone decides.
bool AudioPlayback::drained() const {
    Impl& m = *impl_;
    pa_threaded_mainloop_lock(m.loop);
    bool done = m.queue.empty();
    pa_usec_t usec = 0;
    if (done && m.stream && pa_stream_get_state(m.stream) == PA_STREAM_READY && pa_stream_get_time(m.stream, &usec) == 0)
        done = static_cast<long long>(usec * sampleRate / 1000000) >= m.written;
    pa_threaded_mainloop_unlock(m.loop);
    return done;
}

// Limits the gain to silence up to full level: 1.5 is stored as 1.
void AudioPlayback::setGain(float gain) { impl_->gain.store(std::clamp(gain, 0.0f, 1.0f)); }

} // namespace quillora::audio

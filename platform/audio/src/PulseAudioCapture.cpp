#include "quillora/audio/AudioCapture.h"
#include "quillora/platform/Logger.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <time.h>

namespace quillora::audio {

const char* toString(SourceKind kind) { return kind == SourceKind::microphone ? "microphone" : "system"; }

namespace {

const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.audio", "capture");
    return log;
}

std::int64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

constexpr int kRate = 48000;
constexpr int kChannels = 2;

class PulseAudioCapture : public AudioCapture {
public:
    explicit PulseAudioCapture(std::string microphoneSource) : microphoneSource_(std::move(microphoneSource)) {}
    ~PulseAudioCapture() override {
        stop();
        if (mainloop_) {
            pa_threaded_mainloop_lock(mainloop_);
            if (context_) {
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
            pa_threaded_mainloop_unlock(mainloop_);
            pa_threaded_mainloop_stop(mainloop_);
            pa_threaded_mainloop_free(mainloop_);
        }
        for (Stream* s : retired_) delete s;
    }

    std::vector<SourceInfo> open(bool microphone, bool system) override {
        sources_.clear();
        if ((!microphone && !system) || openCancelled_) return {};
        if (!mainloop_ || !context_) {
            if (!connect()) return {};
        }
        Lock lock(mainloop_);
        // connect() armed the deadline for a new connection; a second open gets one of its own.
        if (!deadlineEvent_) armDeadline();
        // The server's defaults.
        struct Defaults {
            PulseAudioCapture* self;
            std::string source, sink;
            bool done = false;
        } defaults{this, {}, {}};
        wait(pa_context_get_server_info(
                 context_,
                 [](pa_context*, const pa_server_info* info, void* data) {
                     auto* d = static_cast<Defaults*>(data);
                     if (info) {
                         d->source = info->default_source_name ? info->default_source_name : "";
                         d->sink = info->default_sink_name ? info->default_sink_name : "";
                     }
                     d->done = true;
                     pa_threaded_mainloop_signal(d->self->mainloop_, 0);
                 },
                 &defaults),
             defaults.done);
        if (system && !defaults.sink.empty()) {
            struct Sink {
                PulseAudioCapture* self;
                std::string monitor;
                bool done = false;
            } sink{this, {}};
            wait(pa_context_get_sink_info_by_name(
                     context_, defaults.sink.c_str(),
                     [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                         auto* s = static_cast<Sink*>(data);
                         if (info && info->monitor_source_name) s->monitor = info->monitor_source_name;
                         if (eol || !info) {
                             s->done = true;
                             pa_threaded_mainloop_signal(s->self->mainloop_, 0);
                         }
                     },
                     &sink),
                 sink.done);
            if (!sink.monitor.empty()) {
                sources_.push_back({SourceKind::system, sink.monitor, false});
                sinkName_ = defaults.sink;
            }
        }
        if (!microphoneSource_.empty()) defaults.source = microphoneSource_;
        if (microphone && !defaults.source.empty()) {
            struct Source {
                PulseAudioCapture* self;
                bool found = false, bluetooth = false, done = false;
            } source{this};
            wait(pa_context_get_source_info_by_name(
                     context_, defaults.source.c_str(),
                     [](pa_context*, const pa_source_info* info, int eol, void* data) {
                         auto* s = static_cast<Source*>(data);
                         if (info) {
                             s->found = true;
                             const char* bus = pa_proplist_gets(info->proplist, "device.bus");
                             s->bluetooth = bus && std::strcmp(bus, "bluetooth") == 0;
                         }
                         if (eol || !info) {
                             s->done = true;
                             pa_threaded_mainloop_signal(s->self->mainloop_, 0);
                         }
                     },
                     &source),
                 source.done);
            if (source.found) sources_.push_back({SourceKind::microphone, defaults.source, source.bluetooth});
        }
        if (deadlinePassed_) logger().error("sound_server_timeout step=sources: the sound server did not answer in time");
        disarmDeadline();
        if (openCancelled_) {
            logger().info("sound_server_wait_cancelled step=sources");
            sources_.clear();
        }
        return sources_;
    }

    void cancelOpen() override {
        // The flag first, then the wake-up under the mainloop's lock: a waiter either sees the flag
        // before it waits or is woken by the signal.
        openCancelled_ = true;
        std::lock_guard guard(loopGuard_);
        if (!mainloop_) return;
        Lock lock(mainloop_);
        pa_threaded_mainloop_signal(mainloop_, 0);
    }

    void start(Handler handler) override {
        if (!mainloop_ || !context_ || running_) return;
        handler_ = std::move(handler);
        Lock lock(mainloop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        for (const auto& source : sources_) {
            auto* entry = new Stream{this, source.kind, nullptr};
            const char* name = source.kind == SourceKind::microphone ? "Quillora microphone" : "Quillora system sound";
            entry->stream = pa_stream_new(context_, name, &spec, nullptr);
            if (!entry->stream) {
                delete entry;
                continue;
            }
            pa_stream_set_read_callback(entry->stream, &PulseAudioCapture::onRead, entry);
            pa_stream_set_state_callback(entry->stream, &PulseAudioCapture::onStreamState, entry);
            pa_buffer_attr attr;
            std::memset(&attr, 0xff, sizeof attr);
            attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec)); // 10 ms pieces
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                              PA_STREAM_AUTO_TIMING_UPDATE);
            if (pa_stream_connect_record(entry->stream, source.name.c_str(), &attr, flags) < 0) {
                // The context may still hold the stream and call it when it goes (a server that
                // went away): it must then find no callbacks into the entry freed here.
                pa_stream_set_read_callback(entry->stream, nullptr, nullptr);
                pa_stream_set_state_callback(entry->stream, nullptr, nullptr);
                pa_stream_unref(entry->stream);
                delete entry;
                continue;
            }
            streams_.push_back(entry);
        }
        lostReported_ = false;
        running_ = true;
        // The server may have gone between open and start (the countdown of a recording): its
        // context ended while nobody listened, so that end is told now.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            reportLost(std::string("the sound server went away (") + pa_strerror(pa_context_errno(context_)) + ")");
    }

    void stop() override {
        if (!mainloop_ || !running_) return;
        {
            Lock lock(mainloop_);
            for (Stream* s : streams_) {
                pa_stream_set_read_callback(s->stream, nullptr, nullptr);
                pa_stream_set_state_callback(s->stream, nullptr, nullptr);
                pa_stream_disconnect(s->stream);
                pa_stream_unref(s->stream);
                s->stream = nullptr;
                // A latency question may still be on its way back: kept until the context is gone.
                retired_.push_back(s);
            }
            streams_.clear();
            running_ = false;
        }
    }

private:
    struct Stream {
        PulseAudioCapture* self;
        SourceKind kind;
        pa_stream* stream;
        std::int64_t anchor = 0;
        long long framesSinceAnchor = 0;
        std::int64_t sinkLatency = 0;      // microseconds, from the last answer of the server
        std::int64_t lastLatencyQuery = 0;
        bool queryRunning = false;
    };

    // Asks the server (mainloop locked, from the read callback) for the sink's latency, at most
    // twice a second.
    void refreshSinkLatency(Stream* entry, std::int64_t now) {
        if (sinkName_.empty() || entry->queryRunning || now - entry->lastLatencyQuery < 500'000'000LL) return;
        entry->lastLatencyQuery = now;
        pa_operation* op = pa_context_get_sink_info_by_name(
            context_, sinkName_.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* e = static_cast<Stream*>(data);
                if (info) e->sinkLatency = static_cast<std::int64_t>(info->latency);
                if (eol || !info) e->queryRunning = false;
            },
            entry);
        if (op) {
            entry->queryRunning = true;
            pa_operation_unref(op);
        }
    }

    struct Lock {
        pa_threaded_mainloop* m;
        explicit Lock(pa_threaded_mainloop* loop) : m(loop) { pa_threaded_mainloop_lock(m); }
        ~Lock() { pa_threaded_mainloop_unlock(m); }
    };

    // A server that takes the connection and then never answers must not hold a recording's
    // start: the mainloop's wait has no time-out of its own (the library's own is 30 s for each
    // question), so a timer on the mainloop wakes it when the whole opening has taken too long.
    static constexpr pa_usec_t openBudget = 5 * PA_USEC_PER_SEC;

    // Mainloop locked, context present.
    void armDeadline() {
        disarmDeadline();
        deadlinePassed_ = false;
        deadlineEvent_ = pa_context_rttime_new(context_, pa_rtclock_now() + openBudget, &PulseAudioCapture::onDeadline, this);
    }

    void disarmDeadline() {
        if (!deadlineEvent_) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        api->time_free(deadlineEvent_);
        deadlineEvent_ = nullptr;
    }

    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<PulseAudioCapture*>(data);
        self->deadlinePassed_ = true;
        pa_threaded_mainloop_signal(self->mainloop_, 0);
    }

    // Waits (mainloop locked) for an operation to finish, no later than the opening's deadline.
    void wait(pa_operation* op, bool& done) {
        if (!op) return;
        while (!done && pa_operation_get_state(op) == PA_OPERATION_RUNNING && !deadlinePassed_ && !openCancelled_)
            pa_threaded_mainloop_wait(mainloop_);
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
    }

    bool connect() {
        if (context_) return true;
        if (!mainloop_) {
            pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
            if (!loop) return false;
            if (pa_threaded_mainloop_start(loop) < 0) {
                pa_threaded_mainloop_free(loop);
                return false;
            }
            std::lock_guard guard(loopGuard_);
            mainloop_ = loop;
        }
        Lock lock(mainloop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Quillora");
        if (!context_) return false;
        pa_context_set_state_callback(context_, &PulseAudioCapture::onContextState, this);
        // The server comes from $PULSE_SERVER or the client configuration; never spawn one.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            pa_context_unref(context_);
            context_ = nullptr;
            return false;
        }
        armDeadline();
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state) || deadlinePassed_ || openCancelled_) break;
            pa_threaded_mainloop_wait(mainloop_);
        }
        if (openCancelled_) logger().info("sound_server_wait_cancelled step=connect");
        else if (deadlinePassed_) logger().error("sound_server_timeout step=connect: the sound server did not answer in time");
        disarmDeadline();
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        return false;
    }

    // Runs on the mainloop's thread with the mainloop locked.
    void reportLost(const std::string& what) {
        if (!running_ || lostReported_) return;
        lostReported_ = true;
        if (onLost) onLost(what);
    }

    static void onContextState(pa_context* context, void* data) {
        auto* self = static_cast<PulseAudioCapture*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
            self->reportLost(std::string("the sound server went away (") + pa_strerror(pa_context_errno(context)) + ")");
        pa_threaded_mainloop_signal(self->mainloop_, 0);
    }

    static void onStreamState(pa_stream* stream, void* data) {
        auto* entry = static_cast<Stream*>(data);
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED || pa_stream_get_state(stream) == PA_STREAM_TERMINATED)
            entry->self->reportLost(std::string("the ") + toString(entry->kind) + " source went away");
    }

    static void onRead(pa_stream* stream, size_t, void* data) {
        auto* entry = static_cast<Stream*>(data);
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0) return;
            if (length == 0) return;
            if (bytes) {
                pa_usec_t latency = 0;
                int negative = 0;
                std::int64_t measured = monotonicNow();
                if (pa_stream_get_latency(stream, &latency, &negative) == 0)
                    measured += negative ? static_cast<std::int64_t>(latency) * 1000 : -static_cast<std::int64_t>(latency) * 1000;
                if (entry->kind == SourceKind::system) {
                    // A monitor hears what the sink renders, and the sink renders ahead of what is
                    // heard by its own latency: the sound is stamped with the moment it is played.
                    measured += entry->sinkLatency * 1000;
                    entry->self->refreshSinkLatency(entry, measured);
                }
                // The server's latency estimate wobbles; the samples themselves keep perfect time. So
                // buffers are stamped by counting samples from an anchor. The anchor moves later when
                // the clock says the samples are more than 20 ms younger than counted (a backlog that
                // drained, a stalled source), and earlier only for a jump of more than 100 ms.
                const std::int64_t expected =
                    entry->anchor + entry->framesSinceAnchor * 1'000'000'000LL / kRate;
                if (entry->anchor == 0 || measured - expected > 20'000'000LL || expected - measured > 100'000'000LL) {
                    entry->anchor = measured;
                    entry->framesSinceAnchor = 0;
                }
                const std::int64_t captured = entry->anchor + entry->framesSinceAnchor * 1'000'000'000LL / kRate;
                AudioBuffer buffer;
                buffer.samples = static_cast<const float*>(bytes);
                buffer.frames = static_cast<long long>(length / (sizeof(float) * kChannels));
                buffer.channels = kChannels;
                buffer.sampleRate = kRate;
                buffer.captureTime = captured;
                entry->framesSinceAnchor += buffer.frames;
                if (entry->self->handler_ && buffer.frames > 0) entry->self->handler_(entry->kind, buffer);
            }
            pa_stream_drop(stream); // a hole (no bytes) is dropped as well
        }
    }

    std::string microphoneSource_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    // Guards mainloop_ coming into being against cancelOpen() reading it from another thread.
    std::mutex loopGuard_;
    std::atomic<bool> openCancelled_{false};
    pa_context* context_ = nullptr;
    pa_time_event* deadlineEvent_ = nullptr;
    bool deadlinePassed_ = false;
    std::vector<SourceInfo> sources_;
    std::string sinkName_;
    std::vector<Stream*> streams_;
    std::vector<Stream*> retired_;
    Handler handler_;
    bool running_ = false;
    bool lostReported_ = false;
};

} // namespace

std::unique_ptr<AudioCapture> makePulseAudioCapture(std::string microphoneSource) {
    return std::make_unique<PulseAudioCapture>(std::move(microphoneSource));
}

} // namespace quillora::audio

#include "quillora/viewer/MoviePlayer.h"

#include "quillora/audio/AudioPlayback.h"
#include "quillora/media/MovieDecoder.h"
#include "quillora/platform/OwnedThreads.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace quillora::viewer {

namespace {
using Clock = std::chrono::steady_clock;
constexpr int maxQueuedFrames = 90;          // a hard bound while sound needs the decoder to run on
constexpr int framesAhead = 8;               // decoded frames kept ahead of the clock
constexpr double soundAhead = 0.5;           // seconds of sound queued ahead of the server
constexpr double shortForwardSeek = 1.0;     // seconds within which a forward seek keeps decoding
constexpr auto soundClockGrace = std::chrono::milliseconds(500);
} // namespace

MoviePlayer::MoviePlayer(const std::filesystem::path& movie, bool withSound, QObject* parent) : QObject(parent) {
    decoder_ = std::make_unique<media::MovieDecoder>(movie);
    duration_ = decoder_->duration();
    frameDuration_ = decoder_->frameDuration();
    videoSize_ = decoder_->videoSize();
    hasAudio_ = decoder_->hasAudio();
    if (withSound && hasAudio_) output_ = audio::AudioPlayback::connect();
    ticker_.setTimerType(Qt::PreciseTimer);
    ticker_.setInterval(8);
    connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
    worker_ = std::thread([this] { run(); });
    seek(0);
}

MoviePlayer::~MoviePlayer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    output_.reset();
}

void MoviePlayer::release(std::unique_ptr<MoviePlayer> player, const std::shared_ptr<platform::OwnedThreads>& threads) {
    if (!player || !threads) return;
    MoviePlayer* p = player.release();
    p->disconnect();
    p->pause();
    p->ticker_.stop();
    // Seeks still on their way land in a player nobody listens to.
    p->seekCallbacks_.clear();
    {
        std::lock_guard lock(p->mutex_);
        p->stop_ = true;
    }
    p->wake_.notify_all();
    threads->start("quillora-play-end", [p] {
        if (p->worker_.joinable()) p->worker_.join();
        // The GUI thread no longer reaches these: the sound stream says goodbye and the decoder
        // frees its buffers here.
        p->output_.reset();
        p->decoder_.reset();
        // The application object outlives every player; at quit the empty object is left to the
        // process's end.
        QMetaObject::invokeMethod(qApp, [p] { delete p; }, Qt::QueuedConnection);
    });
}

// ---- GUI thread --------------------------------------------------------------------------------

void MoviePlayer::anchorSteady(double at) {
    steadyAnchorMovie_ = at;
    steadyAnchor_ = Clock::now();
}

double MoviePlayer::currentTime() const {
    if (!playing_ || !seekCallbacks_.empty()) return position_;
    if (!useSteadyClock_ && output_) {
        if (auto t = output_->movieTime()) return std::max(*t, steadyAnchorMovie_ - frameDuration_);
        const auto waited = Clock::now() - soundWaitStarted_;
        if (waited < soundClockGrace) return position_;
        // No clock from the server: the steady clock from the end of the grace period.
        const double elapsed = std::chrono::duration<double>(waited - soundClockGrace).count();
        return position_ + elapsed * rate_;
    }
    return steadyAnchorMovie_ + std::chrono::duration<double>(Clock::now() - steadyAnchor_).count() * rate_;
}

void MoviePlayer::play() {
    if (playing_) return;
    const double end = forwardEnd_.value_or(duration_);
    if (duration_ > 0 && position_ >= end - 1e-3) return; // at the end nothing plays
    playing_ = true;
    anchorSteady(position_);
    soundWaitStarted_ = Clock::now();
    useSteadyClock_ = output_ == nullptr;
    {
        std::lock_guard order(outputMutex_);
        {
            std::lock_guard lock(mutex_);
            workerPlaying_ = true;
        }
        if (output_) output_->setPaused(false);
    }
    wake_.notify_all();
    ticker_.start();
    Q_EMIT playingChanged(true);
}

void MoviePlayer::pause() {
    if (!playing_) return;
    position_ = std::min(currentTime(), forwardEnd_.value_or(duration_ > 0 ? duration_ : currentTime()));
    playing_ = false;
    {
        std::lock_guard order(outputMutex_);
        {
            std::lock_guard lock(mutex_);
            workerPlaying_ = false;
            publishedClock_ = -1;
        }
        if (output_) output_->setPaused(true);
    }
    ticker_.stop();
    Q_EMIT playingChanged(false);
}

void MoviePlayer::setRate(double rate) {
    rate = std::clamp(rate, 0.5, 2.0);
    if (rate == rate_) return;
    const double at = currentTime();
    rate_ = rate;
    {
        std::lock_guard lock(mutex_);
        workerRate_ = rate;
    }
    // The sound queued at the old tempo is dropped by decoding again from here.
    seek(at);
}

void MoviePlayer::setMuted(bool muted) {
    muted_ = muted;
    if (output_) output_->setGain(muted_ ? 0.0f : volume_);
}

void MoviePlayer::setVolume(float volume) {
    volume_ = std::clamp(volume, 0.0f, 1.0f);
    if (output_) output_->setGain(muted_ ? 0.0f : volume_);
}

void MoviePlayer::setForwardEnd(std::optional<double> end) { forwardEnd_ = end; }

void MoviePlayer::holdDecodingForTesting(bool held) {
    {
        std::lock_guard lock(mutex_);
        decodingHeld_ = held;
    }
    wake_.notify_all();
}

void MoviePlayer::setFadeOut(std::optional<std::pair<double, double>> range) {
    std::lock_guard lock(mutex_);
    fade_ = range;
}

void MoviePlayer::seek(double seconds, std::function<void(bool finished)> done) {
    if (!std::isfinite(seconds)) seconds = 0;
    seconds = std::clamp(seconds, 0.0, std::max(0.0, duration_));
    position_ = seconds;
    quint64 generation;
    {
        std::lock_guard lock(mutex_);
        generation = ++seekGeneration_;
        seekRequest_ = SeekRequest{seconds, generation};
        frames_.clear();
        publishedClock_ = -1;
    }
    seekCallbacks_.emplace_back(generation, std::move(done));
    wake_.notify_all();
}

void MoviePlayer::tick() {
    if (!playing_ || !seekCallbacks_.empty()) return;
    double now = currentTime();
    const double end = forwardEnd_.value_or(duration_);
    std::optional<QueuedFrame> latest;
    bool exhausted = false;
    // A late tick may find the clock past the end: the frames after the end are not shown then.
    const bool bounded = forwardEnd_.has_value() || duration_ > 0;
    const double shownUntil = (bounded ? std::min(now, end) : now) + 0.002;
    {
        std::lock_guard lock(mutex_);
        while (!frames_.empty() && frames_.front().time <= shownUntil) {
            latest = std::move(frames_.front());
            frames_.pop_front();
        }
        exhausted = decoderAtEnd_ && frames_.empty();
        publishedClock_ = now;
        publishedAt_ = Clock::now();
    }
    wake_.notify_all();
    if (latest) {
        frame_ = std::move(latest->image);
        frameTime_ = latest->time;
        Q_EMIT frameChanged();
    }
    if (exhausted && !useSteadyClock_ && output_ && output_->drained()) {
        // The sound ended before the pictures: the steady clock carries on from here.
        anchorSteady(now);
        useSteadyClock_ = true;
    }
    const bool pastEnd = duration_ > 0 && now >= end - 1e-4;
    const bool allShown = exhausted && (useSteadyClock_ ? now >= duration_ : output_->drained());
    if (pastEnd || allShown) {
        // Where it stopped is known before anyone hears of the pause.
        const double stopAt = pastEnd ? end : std::min(now, duration_);
        pause();
        position_ = stopAt;
        // On a busy machine the decoder can fall seconds behind the sound: the picture left on
        // the screen would then be one from long before the stop. The frame at the stop is shown.
        if (decoder_->hasVideo() && frameTime_ + frameDuration_ < stopAt - 1e-4) seek(stopAt);
    }
}

// ---- worker thread ------------------------------------------------------------------------------

bool MoviePlayer::aheadEnough() const {
    const bool pictures = !decoder_->hasVideo() || int(frames_.size()) >= framesAhead;
    const bool sound = !output_ || output_->queuedSeconds() >= soundAhead;
    return (pictures && sound) || int(frames_.size()) >= maxQueuedFrames;
}

void MoviePlayer::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (seekRequest_) {
            const SeekRequest request = *seekRequest_;
            seekRequest_.reset();
            lock.unlock();
            bool ok = false;
            try {
                ok = performSeek(request);
            } catch (const std::exception&) {
                ok = false;
            }
            lock.lock();
            (void)ok;
            continue;
        }
        if (!workerPlaying_ || decoderAtEnd_ || decodingHeld_ || aheadEnough()) {
            wake_.wait_for(lock, std::chrono::milliseconds(20));
            continue;
        }
        lock.unlock();
        try {
            decodeOne();
        } catch (const std::exception&) {
            std::lock_guard again(mutex_);
            decoderAtEnd_ = true; // a read error ends playback where it stands
        }
        lock.lock();
    }
}

bool MoviePlayer::performSeek(const SeekRequest& request) {
    const double target = request.time;
    double rate;
    bool atEnd;
    {
        std::lock_guard lock(mutex_);
        rate = workerRate_;
        atEnd = decoderAtEnd_;
        frames_.clear();
        decoderAtEnd_ = false;
    }
    // Forward within reach, or anywhere before the next key frame: decoding on from where the
    // decoder stands does less than starting again at the key frame before the target.
    const bool forward = !atEnd && lastDecodedVideo_ >= 0 && target > lastDecodedVideo_;
    const double key = forward ? decoder_->keyFrameBefore(target) : -1;
    const bool keepDecoding = forward && (target - lastDecodedVideo_ < shortForwardSeek || (key >= 0 && key <= lastDecodedVideo_ + 1e-6));
    if (!keepDecoding) {
        decoder_->seekBefore(target);
        lastDecodedVideo_ = -1;
    }
    if (output_) {
        // Whether the stream restarts paused is read together with the restart: a play or pause
        // of the GUI's lands wholly before or wholly after it.
        std::lock_guard order(outputMutex_);
        bool playing;
        {
            std::lock_guard lock(mutex_);
            playing = workerPlaying_;
        }
        output_->restart(!playing);
    }
    tempo_.reset();
    if (rate != 1.0) tempo_ = std::make_unique<media::AudioTempo>(rate);
    tempoCursor_ = -1;

    QImage found;
    double foundTime = target;
    bool reachedEnd = false;
    std::vector<float> samples;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_ || (seekRequest_ && seekRequest_->generation > request.generation)) return false;
        }
        double time = 0;
        const auto item = decoder_->next(time, samples);
        if (item == media::MovieDecoder::Item::video) {
            lastDecodedVideo_ = time;
            if (time + frameDuration_ - 1e-4 > target) {
                found = decoder_->videoImage();
                foundTime = time;
                break;
            }
        } else if (item == media::MovieDecoder::Item::audio) {
            const long frames = long(samples.size() / media::MovieDecoder::channels);
            const double end = time + double(frames) / media::MovieDecoder::sampleRate;
            if (end <= target) continue;
            if (time < target) {
                const long cut = std::min(frames, long(std::llround((target - time) * media::MovieDecoder::sampleRate)));
                samples.erase(samples.begin(), samples.begin() + cut * media::MovieDecoder::channels);
                time = target;
            }
            pushSound(samples, time);
            if (!decoder_->hasVideo()) break;
        } else {
            reachedEnd = true;
            if (lastDecodedVideo_ >= 0) {
                found = decoder_->videoImage();
                foundTime = lastDecodedVideo_;
            }
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        decoderAtEnd_ = reachedEnd;
    }
    const quint64 generation = request.generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, found = std::move(found), foundTime, target]() mutable {
            // Requests overtaken before they ran finish unfinished with this one.
            while (!seekCallbacks_.empty() && seekCallbacks_.front().first < generation) {
                auto done = std::move(seekCallbacks_.front().second);
                seekCallbacks_.pop_front();
                if (done) done(false);
            }
            if (seekCallbacks_.empty() || seekCallbacks_.front().first != generation) return;
            auto done = std::move(seekCallbacks_.front().second);
            seekCallbacks_.pop_front();
            if (!found.isNull()) {
                frame_ = std::move(found);
                frameTime_ = foundTime;
            }
            position_ = target;
            anchorSteady(target);
            soundWaitStarted_ = Clock::now();
            ++completedSeeks_;
            if (seekCallbacks_.empty()) Q_EMIT frameChanged();
            Q_EMIT seekFinished(target);
            if (done) done(true);
        },
        Qt::QueuedConnection);
    return true;
}

quint64 MoviePlayer::framesDroppedLate() const {
    std::lock_guard lock(mutex_);
    return droppedLate_;
}

void MoviePlayer::decodeOne() {
    std::vector<float> samples;
    double time = 0;
    const auto item = decoder_->next(time, samples);
    if (item == media::MovieDecoder::Item::video) {
        lastDecodedVideo_ = time;
        {
            // A frame whose successor is already due would never be shown: its conversion (the
            // dearest part of a frame after decoding) is skipped, so a late decoder catches up with
            // the clock, and the sound it decodes on the way keeps reaching the server in time.
            std::lock_guard lock(mutex_);
            if (publishedClock_ >= 0) {
                const double now = publishedClock_ + std::chrono::duration<double>(Clock::now() - publishedAt_).count() * workerRate_;
                if (time + frameDuration_ < now - 0.01) {
                    ++droppedLate_;
                    return;
                }
            }
        }
        QImage image = decoder_->videoImage();
        std::lock_guard lock(mutex_);
        frames_.push_back({std::move(image), time});
        while (int(frames_.size()) > maxQueuedFrames) frames_.pop_front();
    } else if (item == media::MovieDecoder::Item::audio) {
        pushSound(samples, time);
    } else {
        std::lock_guard lock(mutex_);
        decoderAtEnd_ = true;
    }
}

void MoviePlayer::pushSound(std::vector<float>& samples, double time) {
    if (!output_ || samples.empty()) return;
    std::optional<std::pair<double, double>> fade;
    double rate;
    {
        std::lock_guard lock(mutex_);
        fade = fade_;
        rate = workerRate_;
    }
    if (fade && fade->second > fade->first) {
        const auto [from, to] = *fade;
        const long frames = long(samples.size() / media::MovieDecoder::channels);
        for (long i = 0; i < frames; ++i) {
            const double t = time + double(i) / media::MovieDecoder::sampleRate;
            if (t <= from) continue;
            const float gain = float(std::clamp((to - t) / (to - from), 0.0, 1.0));
            for (int c = 0; c < media::MovieDecoder::channels; ++c) samples[size_t(i) * media::MovieDecoder::channels + c] *= gain;
        }
    }
    if (tempoCursor_ < 0) tempoCursor_ = time;
    if (tempo_) {
        const std::vector<float> out = tempo_->process(samples);
        const long frames = long(out.size() / media::MovieDecoder::channels);
        if (frames > 0) output_->push(out.data(), frames, tempoCursor_, rate);
        tempoCursor_ += double(frames) / media::MovieDecoder::sampleRate * rate;
    } else {
        const long frames = long(samples.size() / media::MovieDecoder::channels);
        output_->push(samples.data(), frames, time, 1.0);
        tempoCursor_ = time + double(frames) / media::MovieDecoder::sampleRate;
    }
}

} // namespace quillora::viewer

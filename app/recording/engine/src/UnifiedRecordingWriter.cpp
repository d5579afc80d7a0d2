#include "quillora/recording/UnifiedRecordingWriter.h"

#include "quillora/media/MovieHeaderPlacement.h"
#include "quillora/platform/Logger.h"
#include "quillora/recordingcore/RecordingEncoderSettings.h"

#include <algorithm>

namespace quillora::recording {

using recordingcore::RecordingEncoderSettings;

namespace {
std::string describe(UnifiedRecordingWriter::WriterError::Kind kind, const std::string& text) {
    switch (kind) {
    case UnifiedRecordingWriter::WriterError::Kind::writerCreationFailed: return "Could not create writer: " + text;
    case UnifiedRecordingWriter::WriterError::Kind::cannotAddInput: return "Could not add input: " + text;
    case UnifiedRecordingWriter::WriterError::Kind::startWritingFailed: return "Could not start writer: " + text;
    }
    return text;
}
} // namespace

UnifiedRecordingWriter::WriterError::WriterError(Kind kind, const std::string& text)
    : std::runtime_error(describe(kind, text)), kind_(kind), text_(text) {}

UnifiedRecordingWriter::UnifiedRecordingWriter(const std::filesystem::path& videoURL, int pixelWidth, int pixelHeight,
                                               int frameRate, Tracks tracks)
    : videoURL_(videoURL), systemAudioFilter_(recordingcore::AudioStartFilter::systemAudio()),
      microphoneFilter_(recordingcore::AudioStartFilter::microphone(tracks.microphone && tracks.microphoneIsBluetooth)) {
    const auto video = RecordingEncoderSettings::video(pixelWidth, pixelHeight, frameRate,
                                                       RecordingEncoderSettings::Mode::liveCapture);
    const auto x265 = RecordingEncoderSettings::x265Options(video);
    const auto audio = RecordingEncoderSettings::audio();
    media::MovieWriterOptions options;
    options.path = videoURL;
    options.video.width = pixelWidth;
    options.video.height = pixelHeight;
    options.video.frameRate = frameRate;
    options.video.preset = x265.preset;
    options.video.tune = x265.tune;
    options.video.crf = x265.crf;
    options.video.x265Params = x265.params;
    options.fastStart = true;
    const media::AudioStreamOptions track{audio.sampleRate, audio.channels, audio.bitRate};
    if (tracks.systemAudio) {
        systemTrack_ = static_cast<int>(options.audio.size());
        options.audio.push_back(track);
    }
    if (tracks.microphone) {
        microphoneTrack_ = static_cast<int>(options.audio.size());
        options.audio.push_back(track);
        if (tracks.onRecordedMicrophone) {
            // Sound reaches the coder only once the movie has begun, so its start time is known.
            options.audio.back().onCodedSound = [this, listener = tracks.onRecordedMicrophone,
                                                 rate = track.sampleRate, channels = track.channels](
                                                    const float* samples, long long frames, std::int64_t time) {
                std::int64_t start;
                {
                    std::lock_guard lock(sessionLock_);
                    start = sessionStartPTS_;
                }
                listener(audio::AudioBuffer{samples, frames, channels, rate, start + time});
            };
        }
    }
    // Room at the head for the header of a recording as long as the auto-stop allows plus a minute
    // of pauses, so the stop writes the header in place instead of copying the whole movie behind
    // it; a longer movie (long pauses) is rewritten once, as before.
    // A stop waits for at most the newest picture the encoder has not taken yet (besides the one it
    // is coding): under load it runs several pictures behind at 50-90 ms each, and coding the whole
    // queue made the stop wait a quarter of a second or more.
    options.videoFramesKeptAtFinish = 1;
    // Under load the encoder keeps fewer frames a second than the screen gives: the movie keeps an
    // even rate, and a stall of the encoder thins the frames around it instead of cutting a hole.
    options.thinFullQueueEvenly = true;
    // The writer is made while the countdown runs: the encoder's slow first pictures are coded
    // then, not in the recording's first seconds, where on a busy machine they held the frames
    // back for over a second each.
    options.warmUpPictures = kWarmUpPictures;
    options.headerSpace = media::movieHeaderSpace(kHeaderSpaceSeconds, frameRate, static_cast<int>(options.audio.size()),
                                                  audio.sampleRate);
    try {
        writer_ = std::make_unique<media::MovieWriter>(options);
    } catch (const std::exception& e) {
        throw WriterError(WriterError::Kind::writerCreationFailed, e.what());
    }
}

UnifiedRecordingWriter::~UnifiedRecordingWriter() = default;

void UnifiedRecordingWriter::start(std::optional<std::int64_t> zero) {
    std::lock_guard lock(sessionLock_);
    if (!writer_) throw WriterError(WriterError::Kind::startWritingFailed, "unknown");
    started_ = true;
    if (zero) {
        sessionStarted_ = true;
        sessionStartPTS_ = *zero;
    }
}

void UnifiedRecordingWriter::startSessionIfNeeded(std::int64_t time) {
    std::lock_guard lock(sessionLock_);
    if (!started_ || sessionStarted_) return;
    sessionStarted_ = true;
    sessionStartPTS_ = time;
}

bool UnifiedRecordingWriter::appendVideo(const media::VideoFrame& frame, std::int64_t time) {
    std::int64_t movieTime;
    {
        std::lock_guard lock(sessionLock_);
        if (!started_) return false;
        if (endPTS_ && time >= *endPTS_) return false;
        if (!sessionStarted_) {
            sessionStarted_ = true;
            sessionStartPTS_ = time;
        }
        // The first picture opens the movie at 0; a later one taken before the start (still on
        // its way when the recording started) follows it at once.
        movieTime = pictureWritten_ ? std::max<std::int64_t>(0, time - sessionStartPTS_) : 0;
        pictureWritten_ = true;
    }
    const bool queued = writer_->appendVideo(frame, movieTime);
    // Once: the first coded picture is in the movie, so a stop from now on keeps a playable file.
    if (!firstPictureLogged_.load(std::memory_order_relaxed) && writer_->stats().framesWritten > 0 &&
        !firstPictureLogged_.exchange(true))
        platform::Logger("com.quillora.recording", "screen-recorder").info("movie_first_frame");
    return queued;
}

void UnifiedRecordingWriter::appendSystemAudio(const audio::AudioBuffer& buffer) {
    appendAudio(systemTrack_, firstSystemAudioPTS_, systemAudioFilter_, buffer);
}

void UnifiedRecordingWriter::appendMicrophoneAudio(const audio::AudioBuffer& buffer) {
    appendAudio(microphoneTrack_, firstMicrophonePTS_, microphoneFilter_, buffer);
}

void UnifiedRecordingWriter::appendAudio(int track, std::optional<std::int64_t>& firstTime,
                                         const recordingcore::AudioStartFilter& filter, const audio::AudioBuffer& buffer) {
    if (track < 0 || !buffer.samples || buffer.frames <= 0) return;
    std::int64_t start, first;
    long long frames = buffer.frames;
    {
        std::lock_guard lock(sessionLock_);
        if (!sessionStarted_) return; // sound before the first frame is discarded
        // Sound captured before the first frame belongs before the movie: a buffer that ends there
        // is discarded even when it is delivered late, and the filter's clock starts no earlier
        // than the movie does.
        const std::int64_t end = buffer.captureTime + buffer.frames * 1'000'000'000LL / std::max(1, buffer.sampleRate);
        if (end <= sessionStartPTS_) return;
        if (endPTS_) {
            if (buffer.captureTime >= *endPTS_) return;
            frames = std::min<long long>(frames, (*endPTS_ - buffer.captureTime) * std::max(1, buffer.sampleRate) / 1'000'000'000LL);
            if (frames <= 0) return;
        }
        if (!firstTime) firstTime = std::max(buffer.captureTime, sessionStartPTS_);
        first = *firstTime;
        start = sessionStartPTS_;
    }
    const double elapsed = (buffer.captureTime - first) / 1e9;
    const recordingcore::PcmFormat format{static_cast<double>(buffer.sampleRate), buffer.channels,
                                          recordingcore::PcmSampleFormat::float32, true};
    const auto bytes = std::span<const std::byte>(reinterpret_cast<const std::byte*>(buffer.samples),
                                                  static_cast<size_t>(frames * buffer.channels) * sizeof(float));
    auto outcome = recordingcore::applyStartFilter(format, bytes, frames, elapsed, filter);
    using Action = recordingcore::StartFilterOutcome::Action;
    if (outcome.action == Action::drop) return;
    const float* samples = outcome.action == Action::filtered ? reinterpret_cast<const float*>(outcome.data.data())
                                                               : buffer.samples;
    writer_->appendAudio(track, samples, frames, buffer.captureTime - start);
}

void UnifiedRecordingWriter::endAt(std::int64_t time) {
    std::lock_guard lock(sessionLock_);
    endPTS_ = time;
}

void UnifiedRecordingWriter::finish(media::FinishMode mode) {
    if (!writer_) return;
    try {
        writer_->finish(mode);
    } catch (const std::exception& e) {
        finishError_ = e.what();
    }
}

void UnifiedRecordingWriter::hurry() {
    if (writer_) writer_->hurry();
}

void UnifiedRecordingWriter::cancel() {
    if (writer_) writer_->cancel();
}

std::optional<std::int64_t> UnifiedRecordingWriter::sessionStart() const {
    std::lock_guard lock(sessionLock_);
    if (!sessionStarted_) return std::nullopt;
    return sessionStartPTS_;
}

std::vector<std::string> UnifiedRecordingWriter::audioTrackSources() const {
    std::vector<std::string> out;
    if (systemTrack_ >= 0) out.push_back("system");
    if (microphoneTrack_ >= 0) out.push_back("microphone");
    return out;
}

media::MovieWriterStats UnifiedRecordingWriter::stats() const { return writer_ ? writer_->stats() : media::MovieWriterStats{}; }

} // namespace quillora::recording

#include "quillora/recording/NarrationRun.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <vector>

namespace quillora::recording {

namespace {
// Task identities are unique in the process, so results of a run being closed never pass for a
// newer run's.
std::atomic<int> nextTask{1};
} // namespace

NarrationRun::NarrationRun(Mode mode, SpeechStreamFactory factory, std::int64_t timelineZeroNs, QObject* context,
                           Callbacks callbacks, Input input)
    : mode_(mode), factory_(std::move(factory)), timelineZeroNs_(timelineZeroNs), context_(context),
      callbacks_(std::move(callbacks)), input_(input) {
    thread_ = std::thread([this] { work(); });
}

NarrationRun::~NarrationRun() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

void NarrationRun::append(MicrophoneBuffer buffer) {
    {
        std::lock_guard guard(lock_);
        if (closing_ || cancelled_) return;
        queuedSeconds_ += buffer.seconds();
        queue_.push_back(std::move(buffer));
        if (input_ == Input::live)
            while (queue_.size() > 1 && queuedSeconds_ > kBacklogSeconds) {
                queuedSeconds_ -= queue_.front().seconds();
                queue_.pop_front();
                ++dropped_;
            }
    }
    wake_.notify_one();
}

std::size_t NarrationRun::droppedBuffers() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

void NarrationRun::close() {
    {
        std::lock_guard guard(lock_);
        closing_ = true;
        closeDeadline_ = std::chrono::steady_clock::now() + kCloseBudget;
        // The stream's own waits end too: the last words are asked for, and then taken as they are.
        if (current_ && input_ == Input::live) current_->setDeadline(closeDeadline_ + kFinishBudget);
    }
    wake_.notify_one();
}

void NarrationRun::cancel() {
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        closing_ = true;
        queue_.clear();
        queuedSeconds_ = 0;
        // A stream waiting on its recogniser (loading its model, say) stops waiting now.
        if (current_) current_->interrupt();
    }
    wake_.notify_one();
}

std::unique_ptr<speech::SpeechStream> NarrationRun::openStream() {
    {
        std::lock_guard guard(lock_);
        if (cancelled_) return nullptr;
    }
    auto stream = factory_ ? factory_() : nullptr;
    std::lock_guard guard(lock_);
    current_ = stream.get();
    if (stream && cancelled_) stream->interrupt();
    if (stream && closing_ && input_ == Input::live) stream->setDeadline(closeDeadline_ + kFinishBudget);
    return stream;
}

void NarrationRun::dropStream(std::unique_ptr<speech::SpeechStream>& stream) {
    {
        std::lock_guard guard(lock_);
        current_ = nullptr;
    }
    stream.reset();
}

void NarrationRun::post(std::function<void()> fn) {
    {
        std::lock_guard guard(lock_);
        if (cancelled_) return;
    }
    QObject* context = context_.data();
    if (!context) return;
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

void NarrationRun::work() {
    auto stream = openStream();
    {
        const bool opened = stream != nullptr;
        post([cb = callbacks_.onReady, opened] {
            if (cb) cb(opened);
        });
    }
    speech::SpeechAudioConverter converter;
    std::vector<std::int16_t> pcm;
    TaskResult task;
    task.task = nextTask++;
    bool taskHasAudio = false;
    std::int64_t taskFirstNs = 0;
    std::size_t fed = 0;
    // Where the stream's first sample lies on the timeline, how much audio it has been fed, and
    // how much of that came before the current task: the stream's word times count from its
    // first sample, a task's from its own first audio.
    bool streamHasAudio = false;
    double streamStartElapsed = 0;
    std::int64_t streamStartNs = 0;
    std::size_t streamSamples = 0;
    double taskOffset = 0;
    // The rotating mode's task boundary falls between utterances: once a task is due to rotate,
    // it rotates when no utterance is heard in progress (no volatile text since the last final
    // words), so no word is split between two tasks.
    bool speechInProgress = false;
    bool rotationDue = false;

    auto deliver = [&](const speech::StreamProgress& progress) {
        if (!progress.finalWords.empty()) speechInProgress = false;
        if (progress.partialText) {
            speechInProgress = !progress.partialText->empty();
            post([cb = callbacks_.onPartial, text = *progress.partialText] {
                if (cb) cb(text);
            });
        }
        for (const auto& w : progress.finalWords) task.words.push_back({w.text, w.start - taskOffset, w.end - taskOffset});
        if (!progress.finalWords.empty() || task.taskEnded) {
            post([cb = callbacks_.onResult, result = task] {
                if (cb) cb(result);
            });
        }
    };
    auto endTask = [&] {
        if (!stream) return;
        pcm.clear();
        converter.flush(pcm);
        streamSamples += pcm.size();
        auto progress = stream->feed(pcm);
        for (const auto& w : progress.finalWords) task.words.push_back({w.text, w.start - taskOffset, w.end - taskOffset});
        progress = stream->finish();
        task.taskEnded = true;
        deliver(progress);
        // The decoder goes back to the model.
        dropStream(stream);
    };
    // A new task on the same stream: the recogniser keeps running (no model load, and its
    // adaptation to the microphone carries on); only the words' bookkeeping starts afresh.
    auto rotateTask = [&](std::int64_t atNs) {
        task.taskEnded = true;
        post([cb = callbacks_.onResult, result = task] {
            if (cb) cb(result);
        });
        const double at = static_cast<double>(atNs - timelineZeroNs_) / 1e9;
        post([cb = callbacks_.onRotated, at] {
            if (cb) cb(at);
        });
        task = TaskResult{nextTask++, 0, {}, false};
        taskHasAudio = false;
        rotationDue = false;
    };

    while (true) {
        MicrophoneBuffer buffer;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return cancelled_ || closing_ || !queue_.empty(); });
            if (cancelled_) break;
            if (closing_ && input_ == Input::live && !queue_.empty() &&
                std::chrono::steady_clock::now() >= closeDeadline_) {
                // The stop has waited long enough: the words so far are what this run has.
                dropped_ += queue_.size();
                queue_.clear();
                queuedSeconds_ = 0;
            }
            if (queue_.empty()) break;  // closing with nothing left
            buffer = std::move(queue_.front());
            queue_.pop_front();
            queuedSeconds_ -= buffer.seconds();
        }
        if (!stream) continue;  // nothing to feed; drain

        if (mode_ == Mode::rotating && taskHasAudio &&
            buffer.captureTimeNs - taskFirstNs >= static_cast<std::int64_t>(kRotationSeconds * 1e9))
            rotationDue = true;
        if (rotationDue && !speechInProgress) {
            rotateTask(buffer.captureTimeNs);
            // A recogniser that has gone (its process ended) is replaced at the rotation, so a
            // long narration does not stay without words.
            if (stream->ended()) {
                dropStream(stream);
                stream = openStream();
                streamHasAudio = false;
                streamSamples = 0;
                if (!stream) continue;
            }
        }
        if (!streamHasAudio) {
            streamHasAudio = true;
            streamStartNs = buffer.captureTimeNs;
            streamStartElapsed = static_cast<double>(buffer.captureTimeNs - timelineZeroNs_) / 1e9;
        } else {
            // Where this buffer's sound lies behind the stream's own count of samples: the lost
            // stretch is fed as the silence the movie's track holds there.
            const std::int64_t counted =
                streamStartNs + static_cast<std::int64_t>(static_cast<double>(streamSamples) * 1e9 / speech::kSpeechSampleRate);
            const std::int64_t gap = buffer.captureTimeNs - counted;
            if (gap > kGapNs) {
                std::size_t missing = static_cast<std::size_t>(
                    std::min(static_cast<double>(gap) / 1e9, kLongestFilledGapSeconds) * speech::kSpeechSampleRate);
                const std::vector<std::int16_t> silence(speech::kSpeechSampleRate / 10, 0);
                // A stop that has waited its time, or a cancel, ends the filling too: a long gap
                // (a live backlog dropped, say) takes the recogniser a while to hear.
                auto stopDue = [&] {
                    std::lock_guard guard(lock_);
                    return cancelled_ || (closing_ && input_ == Input::live && std::chrono::steady_clock::now() >= closeDeadline_);
                };
                while (missing > 0 && !stopDue()) {
                    const std::size_t n = std::min(missing, silence.size());
                    deliver(stream->feed(std::span<const std::int16_t>(silence.data(), n)));
                    streamSamples += n;
                    missing -= n;
                }
            }
        }
        if (!taskHasAudio) {
            taskHasAudio = true;
            taskFirstNs = buffer.captureTimeNs;
            taskOffset = static_cast<double>(streamSamples) / speech::kSpeechSampleRate;
            task.taskStartElapsed = streamStartElapsed + taskOffset;
        }
        pcm.clear();
        if (!converter.convert(buffer.samples, buffer.sampleRate, buffer.channels, pcm)) continue;
        ++fed;
        if (fed == 1) {
            post([cb = callbacks_.onFirstBuffer, peak = audioBufferPeak(buffer), rate = buffer.sampleRate] {
                if (cb) cb(1, peak, rate);
            });
        }
        streamSamples += pcm.size();
        deliver(stream->feed(pcm));
    }
    bool cancelled = false;
    {
        std::lock_guard guard(lock_);
        cancelled = cancelled_;
    }
    if (cancelled) {
        dropStream(stream);
        return;
    }
    endTask();
    post([cb = callbacks_.onClosed, fed] {
        if (cb) cb(fed);
    });
}

} // namespace quillora::recording

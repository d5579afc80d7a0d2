#pragma once
// One run of the recogniser on a thread of its own: microphone buffers queue up without waiting,
// the thread converts them, feeds the recogniser and hands every result to the owner's thread.
// Two modes serve the two narration paths: one task for the whole run, or a task rotated every
// 50 s of audio (counted by the buffers' own capture times, so audio fed faster than real time
// rotates as a live recording would). Both keep one recogniser stream for the whole run: a
// rotation only starts the words' bookkeeping afresh, between two utterances, so no sound goes
// unheard while a second recogniser would load and no word is split between two recognisers.
#include "quillora/recording/NarrationAudio.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillora::recording {

class NarrationRun {
public:
    enum class Mode { oneStream, rotating };

    // Words of one task: all its final words so far, with times relative to the task's first
    // audio, and where that first audio lies on the timeline. A word of an utterance that began
    // just before a rotation may start a little before its task.
    struct TaskResult {
        int task = 0;
        double taskStartElapsed = 0;
        std::vector<speech::RecognizedWord> words;
        bool taskEnded = false;
    };

    struct Callbacks {
        std::function<void(bool opened)> onReady;
        std::function<void(const std::string& text)> onPartial;
        std::function<void(const TaskResult& result)> onResult;
        std::function<void(double atSeconds)> onRotated;
        std::function<void(std::size_t buffersFed, float firstPeak, double sampleRate)> onFirstBuffer;
        // After `close`: every result has been delivered and the thread has ended.
        std::function<void(std::size_t buffersFed)> onClosed;
    };

    static constexpr double kRotationSeconds = 50.0;
    // Live input (a microphone) never waits for the recogniser: past this much queued audio the
    // oldest buffers are dropped, so a recogniser slower than real time costs words, not memory.
    static constexpr double kBacklogSeconds = 30.0;
    // After `close`, live input is fed for at most this long; what is still queued then is
    // dropped and the stream finished with the words it has, so a stop never waits on a backlog.
    static constexpr std::chrono::milliseconds kCloseBudget{1000};
    // And the stream then has this long to hand over its last words (a recogniser in another
    // process is then told to finish at once and given a little more: under 2 s in all).
    static constexpr std::chrono::milliseconds kFinishBudget{500};
    // Sound the microphone lost (the capture fell behind on a busy machine and the sound server
    // dropped what it could not hold, or the backlog above was cut) leaves a stretch of the
    // movie's microphone track silent, where the buffers' capture times jump. The recogniser is
    // fed that stretch as silence too, as the movie's track holds it, so its words keep the times
    // their sound has in the movie. A jump under this is the capture's own jitter.
    static constexpr std::int64_t kGapNs = 50'000'000;
    // A longer gap is filled this far at most (a recording lasts at most 5 minutes).
    static constexpr double kLongestFilledGapSeconds = 300;

    // What the input needs: `live` as above; `everyBuffer` keeps and feeds every buffer, however
    // long that takes (a file read far faster than it plays, or a tool that waits for every word).
    enum class Input { live, everyBuffer };

    // Callbacks run on `context`'s thread; none runs after `context` is gone.
    NarrationRun(Mode mode, SpeechStreamFactory factory, std::int64_t timelineZeroNs, QObject* context,
                 Callbacks callbacks, Input input = Input::live);
    ~NarrationRun();
    NarrationRun(const NarrationRun&) = delete;
    NarrationRun& operator=(const NarrationRun&) = delete;

    // Any thread. Buffers after `close` are dropped.
    void append(MicrophoneBuffer buffer);
    // Buffers dropped so far because the live backlog was full or the close budget ran out.
    std::size_t droppedBuffers() const;
    // Ends the input; the thread finishes the stream, delivers the last words, then `onClosed`.
    void close();
    // Ends at once: no further callbacks, the stream is dropped.
    void cancel();

private:
    void work();
    void post(std::function<void()> fn);
    // Opens a stream that `cancel` and `close` can reach while the thread waits inside it.
    std::unique_ptr<speech::SpeechStream> openStream();
    void dropStream(std::unique_ptr<speech::SpeechStream>& stream);

    Mode mode_;
    SpeechStreamFactory factory_;
    std::int64_t timelineZeroNs_;
    QPointer<QObject> context_;
    Callbacks callbacks_;

    Input input_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<MicrophoneBuffer> queue_;
    double queuedSeconds_ = 0;
    std::size_t dropped_ = 0;
    std::chrono::steady_clock::time_point closeDeadline_;
    bool closing_ = false;
    bool cancelled_ = false;
    speech::SpeechStream* current_ = nullptr;  // the thread's stream; guarded by lock_
    std::thread thread_;
};

} // namespace quillora::recording

#pragma once
// One run of the recogniser on a thread of its own: microphone buffers queue up without waiting,
// the thread converts them, feeds the recogniser and hands every result to the owner's thread.
// Two modes serve the two narration paths: one stream for the whole run, or a stream replaced
// every 50 s of audio (counted by the buffers' own capture times, so audio fed faster than real
// time rotates as a live recording would). A replaced stream is finished first, so the words of
// its last utterance are delivered before the next stream starts.
#include "quillora/recording/NarrationAudio.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillora::recording {

class NarrationRun {
public:
    enum class Mode { oneStream, rotating };

    // Words of one stream (a "task" of the rotating mode): all its final words so far, with times
    // relative to the stream's first audio, and where that first audio lies on the timeline.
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

    // Callbacks run on `context`'s thread; none runs after `context` is gone.
    NarrationRun(Mode mode, SpeechStreamFactory factory, std::int64_t timelineZeroNs, QObject* context,
                 Callbacks callbacks);
    ~NarrationRun();
    NarrationRun(const NarrationRun&) = delete;
    NarrationRun& operator=(const NarrationRun&) = delete;

    // Any thread. Buffers after `close` are dropped.
    void append(MicrophoneBuffer buffer);
    // Ends the input; the thread finishes the stream, delivers the last words, then `onClosed`.
    void close();
    // Ends at once: no further callbacks, the stream is dropped.
    void cancel();

private:
    void work();
    void post(std::function<void()> fn);

    Mode mode_;
    SpeechStreamFactory factory_;
    std::int64_t timelineZeroNs_;
    QPointer<QObject> context_;
    Callbacks callbacks_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<MicrophoneBuffer> queue_;
    bool closing_ = false;
    bool cancelled_ = false;
    std::thread thread_;
};

} // namespace quillora::recording

#pragma once
// A self-contained speech-to-text component: a `TranscriptionService` takes audio buffers and
// delivers a stream of transcript updates ending in exactly one final update, over an exchangeable
// `SpeechEngine`. The application's narration path drives its recognisers directly; this is the
// library's own interface (its engine is `SpeechAnalyzerEngine`).
//
// Threads: the service's state is touched only under its own lock; the engine's calls are made
// outside it, so updates keep flowing while a caller waits in `finish`. The service owns the
// thread that forwards engine updates and the one that waits for the budget, and joins both.
#include "quillora/recordingcore/PcmBuffer.h"
#include "quillora/recordingcore/TranscriptionWord.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillora::recordingcore {

struct TranscriptionUpdate {
    enum class Kind { partial, final };

    Kind kind = Kind::partial;
    std::string transcript;
    std::vector<TranscriptionWord> words;

    TranscriptionUpdate() = default;
    // As an engine builds one: the words sorted by start (equal starts keep their order), and
    // every word whose end is not after its start (or is not a number) ends 0.05 s after it.
    TranscriptionUpdate(Kind kind, std::string transcript, std::vector<TranscriptionWord> words);

    bool operator==(const TranscriptionUpdate&) const = default;
};

// An unbounded stream of updates with one writer and any number of readers: writing never waits
// for a reader. Once finished (normally or with an error) later writes are ignored.
class TranscriptionUpdateStream {
public:
    enum class Status { update, ended, failed, timedOut, stopped };
    struct Next {
        Status status = Status::ended;
        std::optional<TranscriptionUpdate> update;
        std::exception_ptr error;
    };

    // False once the stream has been finished (the update is dropped).
    bool yield(TranscriptionUpdate update);
    // Ends the stream; with an error the reader gets it after the updates already written.
    void finish(std::exception_ptr error = nullptr);
    bool isFinished() const;

    // Waits for the next update (or the end) until `deadline`, or until `stop` is requested.
    Next next(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
              std::stop_token stop = {});

private:
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<TranscriptionUpdate> pending_;
    bool finished_ = false;
    std::exception_ptr error_;
};

class TranscriptionError : public std::runtime_error {
public:
    enum class Code { modelNotReady, alreadyStarted };
    explicit TranscriptionError(Code code);
    Code code() const { return code_; }

private:
    Code code_;
};

// Turning a recognised range into recording times.
namespace TranscriptionTimestamp {
struct Span {
    double start = 0;
    double end = 0;
    bool operator==(const Span&) const = default;
};
// True when the larger of the range start and its duration exceeds 0.01 s.
bool hasUsableTiming(double rangeStart, double rangeDuration);
// Without usable timing: fallback to fallback + 0.3 s. Otherwise offset + start, lasting the
// duration but at least 0.2 s.
Span span(double rangeStart, double rangeDuration, double offset, double fallbackTime);
} // namespace TranscriptionTimestamp

// What a speech engine offers, in the order a caller uses it: prepare, start, appends, then
// finish or cancel. Every call may block while the engine works; failures are thrown.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual std::shared_ptr<TranscriptionUpdateStream> updates() = 0;
    // Makes the speech model usable.
    virtual void prepare() = 0;
    // Begins analysing.
    virtual void start() = 0;
    virtual void append(const PcmBuffer& buffer) = 0;
    // Ends the input and lets pending results complete.
    virtual void finish() = 0;
    // Stops at once.
    virtual void cancel() = 0;
};

class TranscriptionService {
public:
    enum class Phase { idle, prepared, running, finishing, terminated };

    TranscriptionService(std::shared_ptr<SpeechEngine> engine, std::chrono::nanoseconds budget);
    // Over a new `SpeechAnalyzerEngine` for the current locale on the device's speech model.
    explicit TranscriptionService(std::chrono::nanoseconds budget);
    ~TranscriptionService();
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    // Readable from any thread without taking the service's lock.
    const std::shared_ptr<TranscriptionUpdateStream>& updates() const { return updates_; }

    // Fails with the engine's error; moves idle to prepared.
    void prepare();
    // Only when prepared: fails with `TranscriptionError` (modelNotReady before a prepare,
    // alreadyStarted later) or the engine's error, which leaves the service prepared.
    void start();
    // Only while running; ignored otherwise.
    void append(const PcmBuffer& buffer);
    // Only while running: ends the input; the budget counts from the engine's return.
    void finish();
    // Any phase but terminated: ends the stream without a final when none was given.
    void cancel();

    Phase phase() const;

private:
    void forwardUpdates(std::stop_token stop);
    void waitForBudget(std::stop_token stop);
    void emitFinalFromLastPartial(); // under lock_

    std::shared_ptr<TranscriptionUpdateStream> updates_;
    std::shared_ptr<SpeechEngine> engine_;
    std::chrono::nanoseconds budget_;

    mutable std::mutex lock_;
    std::condition_variable_any budgetWait_;
    Phase phase_ = Phase::idle;
    std::optional<TranscriptionUpdate> lastPartial_;
    bool didEmitFinal_ = false;
    bool closing_ = false; // the owner is destroying the service
    std::jthread forwardTask_;
    std::jthread budgetTask_;
};

} // namespace quillora::recordingcore

template <>
struct std::hash<quillora::recordingcore::TranscriptionUpdate> {
    std::size_t operator()(const quillora::recordingcore::TranscriptionUpdate& u) const noexcept {
        std::size_t h = std::hash<int>{}(static_cast<int>(u.kind));
        h ^= std::hash<std::string>{}(u.transcript) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        for (const auto& w : u.words)
            h ^= std::hash<quillora::recordingcore::TranscriptionWord>{}(w) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

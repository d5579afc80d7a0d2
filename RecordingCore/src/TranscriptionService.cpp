/*
 * Carries updates from a speech engine to a second stream that the service's readers consume, and
 * sees to it that a run emits at most one final update. The calls go prepare, start, append,
 * finish; cancel ends a run early. One task forwards engine updates, and after finish a second one
 * waits out a time budget. The final comes from the engine or, if its stream ends or the budget
 * runs out first, from the last partial. lock_ guards the phase, the last partial and the flags
 * that both tasks check, while calls into the engine are made without it.
 */
#include "quillora/recordingcore/TranscriptionService.h"

#include "quillora/recordingcore/SpeechAnalyzerEngine.h"

#include <algorithm>
#include <cmath>

namespace quillora::recordingcore {

// ---- updates

TranscriptionUpdate::TranscriptionUpdate(Kind kind_, std::string transcript_, std::vector<TranscriptionWord> words_)
    : kind(kind_), transcript(std::move(transcript_)), words(std::move(words_)) {
    // Stable, so words with the same start keep the order in which they came.
    std::stable_sort(words.begin(), words.end(),
                     [](const TranscriptionWord& a, const TranscriptionWord& b) { return a.start < b.start; });
    for (auto& word : words) {
        // The negated comparison also catches NaN. A word from 2.0 to 2.0 becomes 2.0 to 2.05, so
        // each word has a positive length.
        if (!std::isfinite(word.end) || !(word.end > word.start)) word.end = word.start + 0.05;
    }
}

bool TranscriptionUpdateStream::yield(TranscriptionUpdate update) {
    {
        std::lock_guard guard(lock_);
        // After finish an update is dropped, and false tells the producer so.
        if (finished_) return false;
        pending_.push_back(std::move(update));
    }
    // Notifying after the lock is released lets a woken reader take it at once.
    changed_.notify_all();
    return true;
}

void TranscriptionUpdateStream::finish(std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        // The first finish decides the outcome; an error passed by a later call is ignored.
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

bool TranscriptionUpdateStream::isFinished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

TranscriptionUpdateStream::Next TranscriptionUpdateStream::next(std::chrono::steady_clock::time_point deadline,
                                                                std::stop_token stop) {
    std::unique_lock guard(lock_);
    // The wait ends on an update, the finish, the deadline or a stop request. The predicate
    // decides the result, so an update already queued is still delivered when a stop has been
    // requested.
    const bool ready = changed_.wait_until(guard, stop, deadline, [&] { return !pending_.empty() || finished_; });
    Next next;
    if (!ready) {
        next.status = stop.stop_requested() ? Status::stopped : Status::timedOut;
        return next;
    }
    // Queued updates go out before the end or the error is reported, so finishing loses none of
    // them. Once drained, a finished stream gives the same closing status on each call.
    if (!pending_.empty()) {
        next.status = Status::update;
        next.update = std::move(pending_.front());
        pending_.pop_front();
        return next;
    }
    next.status = error_ ? Status::failed : Status::ended;
    next.error = error_;
    return next;
}

// ---- errors and times

namespace {
const char* errorText(TranscriptionError::Code code) {
    switch (code) {
    case TranscriptionError::Code::modelNotReady: return "The speech model is not ready.";
    case TranscriptionError::Code::alreadyStarted: return "Transcription has already started.";
    }
    return "Transcription failed.";
}
} // namespace

TranscriptionError::TranscriptionError(Code code) : std::runtime_error(errorText(code)), code_(code) {}

namespace TranscriptionTimestamp {
bool hasUsableTiming(double rangeStart, double rangeDuration) { return std::max(rangeStart, rangeDuration) > 0.01; }

// Without usable timing the span is 0.3 s from the fallback time. Otherwise the offset shifts the
// range and 0.2 s is the least length: start 1.5, duration 0.1 and offset 10 give 11.5 to 11.7.
Span span(double rangeStart, double rangeDuration, double offset, double fallbackTime) {
    if (!hasUsableTiming(rangeStart, rangeDuration)) return {fallbackTime, fallbackTime + 0.3};
    const double start = offset + rangeStart;
    return {start, start + std::max(rangeDuration, 0.2)};
}
} // namespace TranscriptionTimestamp

// ---- service

TranscriptionService::TranscriptionService(std::shared_ptr<SpeechEngine> engine, std::chrono::nanoseconds budget)
    : updates_(std::make_shared<TranscriptionUpdateStream>()), engine_(std::move(engine)), budget_(budget) {}

TranscriptionService::TranscriptionService(std::chrono::nanoseconds budget)
    : TranscriptionService(
          std::make_shared<SpeechAnalyzerEngine>(
              currentLocaleIdentifier(),
              SpeechAnalyzerPlatform::onDevice([] { return SpeechAnalyzerPlatform::configuredModelDirectory(); })),
          budget) {}

TranscriptionService::~TranscriptionService() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock so that a task which wakes later sees it and leaves without emitting.
        closing_ = true;
    }
    // The owner is gone: neither task may emit any more. Their waits end on the stop request.
    forwardTask_.request_stop();
    budgetTask_.request_stop();
    // Both tasks use this object, so they must end before its members go. The lock is not held
    // here, because each task needs it to get out of its wait.
    if (forwardTask_.joinable()) forwardTask_.join();
    if (budgetTask_.joinable()) budgetTask_.join();
}

TranscriptionService::Phase TranscriptionService::phase() const {
    std::lock_guard guard(lock_);
    return phase_;
}

void TranscriptionService::prepare() {
    engine_->prepare();
    std::lock_guard guard(lock_);
    // Only idle moves on, so preparing again later does not set a running service back. If the
    // engine throws, the phase stays as it was.
    if (phase_ == Phase::idle) phase_ = Phase::prepared;
}

void TranscriptionService::start() {
    {
        std::lock_guard guard(lock_);
        if (phase_ == Phase::idle) throw TranscriptionError(TranscriptionError::Code::modelNotReady);
        if (phase_ != Phase::prepared) throw TranscriptionError(TranscriptionError::Code::alreadyStarted);
    }
    engine_->start();
    // The phase changes only once the engine has started; if it throws, the service stays
    // prepared.
    std::lock_guard guard(lock_);
    phase_ = Phase::running;
    forwardTask_ = std::jthread([this](std::stop_token stop) { forwardUpdates(stop); });
}

void TranscriptionService::forwardUpdates(std::stop_token stop) {
    const auto source = engine_->updates();
    for (;;) {
        // Waits without lock_, so the other methods can work while the engine is silent.
        auto next = source->next(std::chrono::steady_clock::time_point::max(), stop);
        std::lock_guard guard(lock_);
        if (closing_) return;
        switch (next.status) {
        case TranscriptionUpdateStream::Status::update:
            // The budget task may have emitted the final while this one waited; later engine
            // updates are then discarded.
            if (didEmitFinal_) return;
            if (next.update->kind == TranscriptionUpdate::Kind::final) {
                didEmitFinal_ = true;
                // Wakes the budget task early. It needs lock_ to continue, and by the time it gets
                // it didEmitFinal_ is set, so it emits nothing.
                budgetTask_.request_stop();
                updates_->yield(std::move(*next.update));
                updates_->finish();
                phase_ = Phase::terminated;
                return;
            }
            // Copied before the move below, because a later fallback final is built from it.
            lastPartial_ = *next.update;
            updates_->yield(std::move(*next.update));
            break;
        case TranscriptionUpdateStream::Status::ended:
            // The engine's stream ended without a final. After cancel the phase is already
            // terminated, and no final is made up.
            if (!didEmitFinal_ && phase_ != Phase::terminated) emitFinalFromLastPartial();
            return;
        case TranscriptionUpdateStream::Status::failed:
            updates_->finish(next.error);
            phase_ = Phase::terminated;
            return;
        case TranscriptionUpdateStream::Status::timedOut:
        case TranscriptionUpdateStream::Status::stopped:
            return;
        }
    }
}

void TranscriptionService::append(const PcmBuffer& buffer) {
    {
        std::lock_guard guard(lock_);
        if (phase_ != Phase::running) return;
    }
    engine_->append(buffer);
}

void TranscriptionService::finish() {
    {
        std::lock_guard guard(lock_);
        if (phase_ != Phase::running) return;
        // Changed before the engine call, so buffers that arrive from now on are dropped and a
        // second finish does nothing.
        phase_ = Phase::finishing;
    }
    engine_->finish();
    // The budget counts from the engine's return: it has finalised what it had by then.
    std::lock_guard guard(lock_);
    // A final that came while the engine finished leaves nothing for the budget to do.
    if (closing_ || didEmitFinal_) return;
    budgetTask_ = std::jthread([this](std::stop_token stop) { waitForBudget(stop); });
}

void TranscriptionService::waitForBudget(std::stop_token stop) {
    std::unique_lock guard(lock_);
    // The predicate is always false, so a spurious wake goes back to waiting; only the budget or a
    // stop request ends it. lock_ is released during the wait.
    budgetWait_.wait_for(guard, stop, budget_, [] { return false; });
    // Elapsed or cancelled alike: without a final so far, the last partial becomes it.
    if (!closing_ && !didEmitFinal_) emitFinalFromLastPartial();
}

// The caller must hold lock_. If no partial ever came, the final goes out with its default
// transcript and words.
void TranscriptionService::emitFinalFromLastPartial() {
    didEmitFinal_ = true;
    TranscriptionUpdate last;
    last.kind = TranscriptionUpdate::Kind::final;
    if (lastPartial_) {
        last.transcript = lastPartial_->transcript;
        last.words = lastPartial_->words;
    }
    updates_->yield(std::move(last));
    updates_->finish();
    phase_ = Phase::terminated;
}

void TranscriptionService::cancel() {
    {
        std::lock_guard guard(lock_);
        if (phase_ == Phase::terminated) return;
        // Set before the engine is cancelled, so that forwardUpdates does not turn the resulting
        // end of the engine's stream into a final.
        phase_ = Phase::terminated;
        budgetTask_.request_stop();
    }
    engine_->cancel();
    std::lock_guard guard(lock_);
    if (!didEmitFinal_) updates_->finish();
}

} // namespace quillora::recordingcore

// The transcription service over a scripted engine: phases, the single final update, the budget
// after the end of input, and the update and timestamp rules.
#include <quillora/recordingcore/TranscriptionService.h>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>

namespace quillora::recordingcore {
namespace {

using namespace std::chrono_literals;
using Kind = TranscriptionUpdate::Kind;
using Phase = TranscriptionService::Phase;
using Status = TranscriptionUpdateStream::Status;

// An engine whose every step the test scripts; its update stream is written by the test.
class ScriptedEngine final : public SpeechEngine {
public:
    std::shared_ptr<TranscriptionUpdateStream> stream = std::make_shared<TranscriptionUpdateStream>();
    // Hooks left empty are skipped. They run after the counter has been raised, so a call whose
    // hook throws is still counted.
    std::function<void()> onPrepare, onStart, onFinish;
    // When false, cancelling leaves the engine stream open, which forces the service to stop its
    // own reading without help from the engine.
    bool endStreamOnCancel = true;
    std::atomic<int> prepares{0}, starts{0}, finishes{0}, cancels{0};
    // Guards `appended`, so the test can count buffers while the service appends from another
    // thread.
    std::mutex lock;
    std::vector<PcmBuffer> appended;

    std::shared_ptr<TranscriptionUpdateStream> updates() override { return stream; }
    void prepare() override {
        ++prepares;
        if (onPrepare) onPrepare();
    }
    void start() override {
        ++starts;
        if (onStart) onStart();
    }
    void append(const PcmBuffer& buffer) override {
        std::lock_guard guard(lock);
        appended.push_back(buffer);
    }
    void finish() override {
        ++finishes;
        if (onFinish) onFinish();
    }
    void cancel() override {
        ++cancels;
        if (endStreamOnCancel) stream->finish();
    }
    std::size_t appendedCount() {
        std::lock_guard guard(lock);
        return appended.size();
    }
};

// The single word carries the whole transcript and lasts 0.4 s, well above the minimum span, so
// the constructor leaves its times alone and two calls with the same arguments compare equal.
TranscriptionUpdate partial(std::string text, double start) {
    return TranscriptionUpdate(Kind::partial, text, {{text, start, start + 0.4}});
}

// `end` starts as a timeout, so an outcome that was never filled in cannot pass for a stream that
// ended. `error` carries what the stream reported with its last status.
struct Outcome {
    std::vector<TranscriptionUpdate> updates;
    Status end = Status::timedOut;
    std::exception_ptr error;
    int finals() const {
        int n = 0;
        for (const auto& u : updates) n += u.kind == Kind::final;
        return n;
    }
};

// Reads the stream to its end (generous deadline for a loaded machine).
Outcome readAll(TranscriptionUpdateStream& stream) {
    Outcome outcome;
    // The deadline is fixed once for the whole read. A stream that never ends comes back as
    // `timedOut`, so the test fails on its status check instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto next = stream.next(deadline);
        if (next.status != Status::update) {
            outcome.end = next.status;
            outcome.error = next.error;
            return outcome;
        }
        outcome.updates.push_back(*next.update);
    }
}

// Returns a service that is already running. The default budget of 30 s keeps the timeout out of
// the way; tests about the budget pass 1 ms, and those that must not depend on it pass an hour.
std::unique_ptr<TranscriptionService> runningService(const std::shared_ptr<ScriptedEngine>& engine,
                                                     std::chrono::nanoseconds budget = 30s) {
    auto service = std::make_unique<TranscriptionService>(engine, budget);
    service->prepare();
    service->start();
    return service;
}

TEST(TranscriptionService, PhasesFollowTheLifecycle) {
    auto engine = std::make_shared<ScriptedEngine>();
    TranscriptionService service(engine, 30s);
    EXPECT_EQ(service.phase(), Phase::idle);
    service.prepare();
    EXPECT_EQ(service.phase(), Phase::prepared);
    service.prepare(); // a second prepare changes nothing
    EXPECT_EQ(service.phase(), Phase::prepared);
    service.start();
    EXPECT_EQ(service.phase(), Phase::running);
    engine->stream->yield(TranscriptionUpdate(Kind::final, "done", {}));
    // `yield` only places the final in the engine's stream. Reading to the end waits until the
    // service has handled it, so the phase can be checked afterwards. The final ends the service
    // without any call to `finish`.
    auto outcome = readAll(*service.updates());
    EXPECT_EQ(outcome.end, Status::ended);
    EXPECT_EQ(service.phase(), Phase::terminated);
}

TEST(TranscriptionService, PartialsThenAnEndedEngineStreamGiveOneFinalFromTheLastPartial) {
    auto engine = std::make_shared<ScriptedEngine>();
    auto service = runningService(engine);
    engine->stream->yield(partial("hello", 0.5));
    engine->stream->yield(partial("world", 1.0));
    // The engine ends without a final, so the service must make one. It repeats the last partial,
    // "world", and does not join the partials, since each update stands for the whole transcript
    // so far.
    engine->stream->finish();
    auto outcome = readAll(*service->updates());
    ASSERT_EQ(outcome.updates.size(), 3u);
    EXPECT_EQ(outcome.updates[0], partial("hello", 0.5));
    EXPECT_EQ(outcome.updates[1], partial("world", 1.0));
    EXPECT_EQ(outcome.updates[2].kind, Kind::final);
    EXPECT_EQ(outcome.updates[2].transcript, "world");
    EXPECT_EQ(outcome.updates[2].words, partial("world", 1.0).words);
    EXPECT_EQ(outcome.end, Status::ended);
    EXPECT_EQ(service->phase(), Phase::terminated);
}

TEST(TranscriptionService, AnEngineThatNeverEndsGetsItsFinalOnceTheBudgetHasPassedAfterItsFinishReturned) {
    auto engine = std::make_shared<ScriptedEngine>();
    std::promise<void> release;
    // A shared future is needed because the hook is stored in a `std::function`, which requires a
    // copyable callable, and a plain future can only be moved.
    auto released = release.get_future().share();
    engine->onFinish = [released] { released.wait(); };
    // With 1 ms, a budget counted from the call to `finish` would run out long before the 300 ms
    // wait below is over, so that wait tells the two starting points apart.
    auto service = runningService(engine, 1ms);
    engine->stream->yield(partial("pending", 2.0));
    // Taking the partial first proves that the service has seen it, and leaves a final as the only
    // thing the next wait could return.
    auto first = service->updates()->next(std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(first.status, Status::update);

    // `finish` blocks in the engine's hook until the promise is set, so it has to run on another
    // thread.
    auto finishing = std::async(std::launch::async, [&] { service->finish(); });
    // While the engine is still finalising, the budget has not begun: no final yet.
    EXPECT_EQ(service->updates()->next(std::chrono::steady_clock::now() + 300ms).status, Status::timedOut);
    EXPECT_EQ(service->phase(), Phase::finishing);
    // The promise must be set before `get`, or both threads would wait for each other.
    release.set_value();
    finishing.get();

    auto outcome = readAll(*service->updates());
    ASSERT_EQ(outcome.updates.size(), 1u);
    EXPECT_EQ(outcome.updates[0].kind, Kind::final);
    EXPECT_EQ(outcome.updates[0].transcript, "pending");
    EXPECT_EQ(outcome.end, Status::ended);
    EXPECT_EQ(service->phase(), Phase::terminated);
}

TEST(TranscriptionService, WithoutAnyPartialTheBudgetGivesAnEmptyFinal) {
    auto engine = std::make_shared<ScriptedEngine>();
    auto service = runningService(engine, 1ms);
    service->finish();
    auto outcome = readAll(*service->updates());
    ASSERT_EQ(outcome.updates.size(), 1u);
    // The consumer can count on a final after `finish` even when nothing was recognised; it then
    // has an empty transcript and no words.
    EXPECT_EQ(outcome.updates[0], TranscriptionUpdate(Kind::final, "", {}));
}

TEST(TranscriptionService, OnlyTheFirstOfTwoFinalsReachesTheConsumerAndTheStreamEndsRightAfter) {
    auto engine = std::make_shared<ScriptedEngine>();
    auto service = runningService(engine);
    engine->stream->yield(partial("a", 0));
    engine->stream->yield(TranscriptionUpdate(Kind::final, "first", {}));
    engine->stream->yield(TranscriptionUpdate(Kind::final, "second", {}));
    engine->stream->yield(partial("late", 3));
    // Four updates were queued but only "a" and "first" come out: the first final closes the
    // consumer's stream, and whatever the engine wrote after it is dropped.
    auto outcome = readAll(*service->updates());
    ASSERT_EQ(outcome.updates.size(), 2u);
    EXPECT_EQ(outcome.updates[1].transcript, "first");
    EXPECT_EQ(outcome.finals(), 1);
    EXPECT_EQ(outcome.end, Status::ended);
}

TEST(TranscriptionService, AFinalFromTheEngineCancelsTheBudget) {
    auto engine = std::make_shared<ScriptedEngine>();
    // An hour is far beyond the 30 s read deadline, so a service that still waited for the budget
    // would show up as a timeout.
    auto service = runningService(engine, 1h);
    engine->stream->yield(partial("a", 0));
    service->finish();
    EXPECT_EQ(service->phase(), Phase::finishing);
    engine->stream->yield(TranscriptionUpdate(Kind::final, "a b", {}));
    auto outcome = readAll(*service->updates());
    EXPECT_EQ(outcome.finals(), 1);
    EXPECT_EQ(outcome.updates.back().transcript, "a b");
    EXPECT_EQ(service->phase(), Phase::terminated);
}

TEST(TranscriptionService, CancelBeforeAnyUpdateEndsTheStreamWithoutAFinal) {
    auto engine = std::make_shared<ScriptedEngine>();
    auto service = runningService(engine);
    // The engine's `cancel` ends its stream normally, just as in the test where the service then
    // makes a final. The service must therefore remember that it was cancelled and leave the final
    // out.
    service->cancel();
    auto outcome = readAll(*service->updates());
    EXPECT_TRUE(outcome.updates.empty());
    EXPECT_EQ(outcome.end, Status::ended);
    EXPECT_EQ(service->phase(), Phase::terminated);
    service->cancel(); // terminated: nothing more happens
    EXPECT_EQ(engine->cancels.load(), 1);
}

TEST(TranscriptionService, CancelInIdleTerminatesAndEndsTheStream) {
    auto engine = std::make_shared<ScriptedEngine>();
    TranscriptionService service(engine, 30s);
    service.cancel();
    EXPECT_EQ(service.phase(), Phase::terminated);
    EXPECT_EQ(readAll(*service.updates()).end, Status::ended);
    // Termination cannot be undone: a service cancelled while idle refuses to start.
    EXPECT_THROW(service.start(), TranscriptionError);
}

// The error code depends on the phase: idle gives `modelNotReady`, while running and finishing
// both give `alreadyStarted`.
TEST(TranscriptionService, StartFailsBeforePrepareAndOnceStartedWithoutChangingThePhase) {
    auto engine = std::make_shared<ScriptedEngine>();
    TranscriptionService service(engine, 30s);
    try {
        service.start();
        FAIL() << "start before prepare succeeded";
    } catch (const TranscriptionError& error) {
        EXPECT_EQ(error.code(), TranscriptionError::Code::modelNotReady);
    }
    EXPECT_EQ(service.phase(), Phase::idle);
    service.prepare();
    service.start();
    try {
        service.start();
        FAIL() << "second start succeeded";
    } catch (const TranscriptionError& error) {
        EXPECT_EQ(error.code(), TranscriptionError::Code::alreadyStarted);
    }
    EXPECT_EQ(service.phase(), Phase::running);
    // The refused calls never reached the engine, so its count stays at the one successful start.
    EXPECT_EQ(engine->starts.load(), 1);
    // The engine's stream is still open and the budget is 30 s, so the service stays in the
    // finishing phase while the next start is tried.
    service.finish();
    try {
        service.start();
        FAIL() << "start while finishing succeeded";
    } catch (const TranscriptionError& error) {
        EXPECT_EQ(error.code(), TranscriptionError::Code::alreadyStarted);
    }
}

TEST(TranscriptionService, EngineFailuresOfPrepareAndStartReachTheCallerAndKeepThePhase) {
    auto engine = std::make_shared<ScriptedEngine>();
    engine->onPrepare = [] { throw std::runtime_error("no model"); };
    TranscriptionService service(engine, 30s);
    EXPECT_THROW(service.prepare(), std::runtime_error);
    EXPECT_EQ(service.phase(), Phase::idle);
    // Assigning null empties the function, so the engine skips the hook and the next prepare
    // succeeds.
    engine->onPrepare = nullptr;
    service.prepare();
    engine->onStart = [] { throw std::runtime_error("analyser busy"); };
    EXPECT_THROW(service.start(), std::runtime_error);
    // A failed start falls back to prepared, not idle, so the retry below needs no second prepare.
    EXPECT_EQ(service.phase(), Phase::prepared);
    engine->onStart = nullptr;
    service.start(); // a later start still works
    EXPECT_EQ(service.phase(), Phase::running);
}

TEST(TranscriptionService, AFailingEngineStreamFailsTheUpdatesWithItsErrorAndNoFinal) {
    auto engine = std::make_shared<ScriptedEngine>();
    auto service = runningService(engine, 1ms);
    engine->stream->yield(partial("a", 0));
    // The stream ends with an error after a partial. Unlike a normal end, this must not turn the
    // partial into a final, because the consumer would take a broken run for a complete one.
    engine->stream->finish(std::make_exception_ptr(std::runtime_error("decoder broke")));
    auto outcome = readAll(*service->updates());
    EXPECT_EQ(outcome.updates.size(), 1u);
    EXPECT_EQ(outcome.finals(), 0);
    ASSERT_EQ(outcome.end, Status::failed);
    try {
        // An exception pointer cannot be examined directly; rethrowing it is the way to check that
        // type and message came through unchanged.
        std::rethrow_exception(outcome.error);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "decoder broke");
    }
    EXPECT_EQ(service->phase(), Phase::terminated);
    service->finish(); // ignored: not running
    // The service had already terminated, so the late `finish` stops there and the engine is not
    // asked to finalise.
    EXPECT_EQ(engine->finishes.load(), 0);
}

TEST(TranscriptionService, BuffersReachTheEngineOnlyWhileRunning) {
    auto engine = std::make_shared<ScriptedEngine>();
    // With the stream left open and a budget of one hour, nothing from the engine or the clock
    // ends the service's tasks in time, so the destructor has to stop them itself.
    engine->endStreamOnCancel = false;
    TranscriptionService service(engine, 1h);
    const auto buffer = PcmBuffer::fromFloat(std::vector<float>(480, 0.1f), 48000, 1);
    service.append(buffer); // idle
    service.prepare();
    service.append(buffer); // prepared
    service.start();
    service.append(buffer);
    service.append(buffer);
    service.finish();
    service.append(buffer); // finishing
    // Five buffers are offered, one each while idle, prepared and finishing and two while running;
    // only those two arrive. The others are dropped without an error.
    EXPECT_EQ(engine->appendedCount(), 2u);
    service.finish(); // a second finish does nothing
    EXPECT_EQ(engine->finishes.load(), 1);
    // Destroying a service whose engine stream never ends joins its tasks.
}

struct UpdateCase {
    const char* name;
    std::vector<TranscriptionWord> given;
    std::vector<TranscriptionWord> expected;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class TranscriptionUpdateWords : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(TranscriptionUpdateWords, AreSortedByStartWithAMinimumSpan) {
    TranscriptionUpdate update(Kind::partial, "text", GetParam().given);
    ASSERT_EQ(update.words.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < update.words.size(); ++i) {
        EXPECT_EQ(update.words[i].text, GetParam().expected[i].text);
        EXPECT_DOUBLE_EQ(update.words[i].start, GetParam().expected[i].start);
        // An end such as 2 + 0.05 is computed, so it may differ from the literal 2.05 in the last
        // bits; the comparison allows for that.
        EXPECT_DOUBLE_EQ(update.words[i].end, GetParam().expected[i].end);
    }
    EXPECT_EQ(update.transcript, "text");
}

// Every ordered comparison with this value is false, so a check written as `end <= start` would
// let it through. The case makes sure such an end is replaced as well.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An end that is not after its start becomes start + 0.05, so {2, 1} turns into {2, 2.05}. Sorting
// must be stable: "y" and "z" both start at 2 and keep their given order once "x" has moved to the
// front.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptionUpdateWords,
    ::testing::Values(UpdateCase{"EndEqualToStart", {{"a", 1, 1}}, {{"a", 1, 1.05}}},
                      UpdateCase{"EndBeforeStart", {{"a", 2, 1}}, {{"a", 2, 2.05}}},
                      UpdateCase{"EndNotANumber", {{"a", 2, kNaN}}, {{"a", 2, 2.05}}},
                      UpdateCase{"OutOfOrder", {{"c", 3, 3.5}, {"a", 1, 1.5}, {"b", 2, 2.5}},
                                 {{"a", 1, 1.5}, {"b", 2, 2.5}, {"c", 3, 3.5}}},
                      UpdateCase{"EqualStartsKeepTheirOrder", {{"y", 2, 2.5}, {"x", 1, 1.2}, {"z", 2, 2.6}},
                                 {{"x", 1, 1.2}, {"y", 2, 2.5}, {"z", 2, 2.6}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranscriptionUpdateValue, EqualityAndHashCoverEveryField) {
    const TranscriptionUpdate a(Kind::partial, "a", {{"a", 1, 2}});
    EXPECT_EQ(a, TranscriptionUpdate(Kind::partial, "a", {{"a", 1, 2}}));
    // Only equal values are checked for equal hashes. Different values may share a hash, so the
    // unequal cases below compare the values themselves.
    EXPECT_EQ(std::hash<TranscriptionUpdate>{}(a), std::hash<TranscriptionUpdate>{}(TranscriptionUpdate(Kind::partial, "a", {{"a", 1, 2}})));
    EXPECT_NE(a, TranscriptionUpdate(Kind::final, "a", {{"a", 1, 2}}));
    EXPECT_NE(a, TranscriptionUpdate(Kind::partial, "b", {{"a", 1, 2}}));
    EXPECT_NE(a, TranscriptionUpdate(Kind::partial, "a", {{"a", 1, 3}}));
}

// `start` and `duration` are the raw timing, `offset` is added to a usable start, and `fallback`
// replaces the start when the timing is unusable.
struct SpanCase {
    const char* name;
    double start, duration, offset, fallback;
    bool usable;
    double expectedStart, expectedEnd;
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class TimestampSpan : public ::testing::TestWithParam<SpanCase> {};

TEST_P(TimestampSpan, FollowsTheTimingRule) {
    const auto& c = GetParam();
    EXPECT_EQ(TranscriptionTimestamp::hasUsableTiming(c.start, c.duration), c.usable);
    const auto span = TranscriptionTimestamp::span(c.start, c.duration, c.offset, c.fallback);
    EXPECT_NEAR(span.start, c.expectedStart, 1e-9);
    EXPECT_NEAR(span.end, c.expectedEnd, 1e-9);
}

// Timing is usable when the start or the duration is above 0.01; exactly 0.01 for both is not
// enough. Usable timing gives start + offset and lasts at least 0.2 s: 2 and 0.1 with offset 10
// become 12 to 12.2. Otherwise the span runs 0.3 s from the fallback, 7 to 7.3, and the offset is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampSpan,
    ::testing::Values(SpanCase{"NoTimingUsesTheFallback", 0, 0, 10, 7, false, 7, 7.3},
                      SpanCase{"BothAtTheLimitIsNoTiming", 0.01, 0.01, 10, 7, false, 7, 7.3},
                      SpanCase{"ShortDurationLastsAtLeastAFifth", 2, 0.1, 10, 7, true, 12, 12.2},
                      SpanCase{"DurationOfExactlyAFifth", 2, 0.2, 10, 7, true, 12, 12.2},
                      SpanCase{"LongerDurationKept", 2, 0.5, 10, 7, true, 12, 12.5},
                      SpanCase{"OnlyTheDurationIsUsable", 0, 0.4, 3, 7, true, 3, 3.4}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillora::recordingcore

// The text-read queue, the reading pass over rendered text and the detector's deliveries.
#include "RenderedText.h"
#include "quillora/tools/TextReading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quillora::tools::text {
namespace {

using editor::Rect;

// The main queue of a test: deliveries wait here until the test runs them, in order.
class TestMainQueue {
public:
    MainQueue queue() {
        return [this](std::function<void()> f) {
            {
                std::lock_guard guard(lock_);
                pending_.push_back(std::move(f));
            }
            wake_.notify_all();
        };
    }
    // Blocks until a delivery arrives, then runs it on this (the main) thread.
    void runNext() {
        std::function<void()> f;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return !pending_.empty(); });
            f = std::move(pending_.front());
            pending_.pop_front();
        }
        f();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
};

// Runs a closure on the queue and waits for it: everything enqueued before it has finished.
void flush(TextReadQueue& queue) {
    std::promise<void> done;
    queue.enqueue([&](TextRead&) { done.set_value(); });
    done.get_future().wait();
}

TEST(TextReadQueue, UnitsRunInOrderAndACancelledWaitingUnitNeverRuns) {
    auto queue = TextReadQueue::make();
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<int> ran;
    queue->enqueue([&](TextRead&) { gate.wait(); ran.push_back(1); });
    auto second = queue->enqueue([&](TextRead&) { ran.push_back(2); });
    queue->enqueue([&](TextRead&) { ran.push_back(3); });
    second->cancel();
    second->cancel(); // any number of times
    release.set_value();
    flush(*queue);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_EQ(queue->waitingCount(), 0u);
}

TEST(TextReadQueue, CancelStopsTheRunningRequest) {
    auto queue = TextReadQueue::make();
    std::promise<void> started;
    std::atomic<bool> sawCancel{false};
    std::shared_ptr<TextRead> read = queue->enqueue([&](TextRead& r) {
        bool ok = r.perform([&](ocr::RecognitionRequest& request) {
            started.set_value();
            while (!request.isCancelled()) std::this_thread::yield();
            sawCancel = true;
        });
        EXPECT_FALSE(ok);
    });
    started.get_future().wait();
    read->cancel();
    flush(*queue);
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(read->perform([](ocr::RecognitionRequest&) { ADD_FAILURE() << "a cancelled unit performs nothing"; }));
}

TEST(RecognizeTextLines, ReadsRenderedLinesIntoNormalizedBoxes) {
    auto image = testing::renderText(480, 160, {{"Quick brown foxes", 20, 50}, {"jump over lazy dogs", 20, 120}}, 28);
    auto queue = TextReadQueue::make();
    std::vector<TextLine> lines;
    std::promise<void> done;
    queue->enqueue([&](TextRead& read) {
        lines = recognizeTextLines(image, RecognitionLevel::accurate, read);
        done.set_value();
    });
    done.get_future().wait();
    ASSERT_EQ(lines.size(), 2u);
    // Baselines at 50 and 120 px of 160: the boxes sit around them, top line first.
    EXPECT_LT(lines[0].bounds.minY(), 50.0 / 160);
    EXPECT_GT(lines[0].bounds.maxY(), 40.0 / 160);
    EXPECT_LT(lines[1].bounds.minY(), 120.0 / 160);
    EXPECT_GT(lines[1].bounds.minY(), 60.0 / 160);
    EXPECT_NEAR(lines[0].bounds.minX(), 20.0 / 480, 0.02);
    EXPECT_EQ(lines[0].words.size(), 3u);
    EXPECT_EQ(lines[1].words.size(), 4u);
}

TEST(RecognizeTextLines, FastPassReadsTheSameLines) {
    auto image = testing::renderText(400, 80, {{"Highlight this line", 16, 50}}, 26);
    auto queue = TextReadQueue::make();
    std::vector<TextLine> lines;
    std::promise<void> done;
    queue->enqueue([&](TextRead& read) {
        lines = recognizeTextLines(image, RecognitionLevel::fast, read);
        done.set_value();
    });
    done.get_future().wait();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NEAR(lines[0].bounds.minX(), 16.0 / 400, 0.02);
}

TEST(RecognizeTextLines, CancelledBeforeTheFirstSliceReadsNothing) {
    auto image = testing::renderText(200, 60, {{"Hello", 10, 40}}, 24);
    auto queue = TextReadQueue::make();
    std::vector<TextLine> lines{TextLine{}};
    std::promise<void> done;
    queue->enqueue([&](TextRead& read) {
        read.cancel();
        lines = recognizeTextLines(image, RecognitionLevel::accurate, read);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_TRUE(lines.empty());
}

TEST(UpscaleForFastRead, DoublesUpToTheLimit) {
    EXPECT_FALSE(upscaleForFastRead(platform::RgbaImage(5000, 10)));
    auto doubled = upscaleForFastRead(platform::RgbaImage(4096, 20));
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->width, 8192);
    EXPECT_EQ(doubled->height, 40);
}

// --- detector with a scripted recogniser ------------------------------------------------------

struct DetectorFixture : ::testing::Test {
    std::shared_ptr<TextReadQueue> queue = TextReadQueue::make();
    TestMainQueue main;
    std::vector<TextLine> fastLines{TextLine(Rect(0.1, 0.1, 0.5, 0.1))};
    std::vector<TextLine> accurateLines{TextLine(Rect(0.1, 0.1, 0.6, 0.1)), TextLine(Rect(0.1, 0.5, 0.4, 0.1))};
    std::atomic<int> reads{0};
    HighlightTextDetector::Recognise recognise = [this](const platform::RgbaImage&, RecognitionLevel level, TextRead&) {
        ++reads;
        return level == RecognitionLevel::fast ? fastLines : accurateLines;
    };
    Image image = std::make_shared<platform::RgbaImage>(100, 50);
};

TEST_F(DetectorFixture, FastThenFinalDeliveryWithMergedLines) {
    HighlightTextDetector detector(queue, recognise, main.queue());
    int updates = 0;
    detector.detect(image, [&] { ++updates; });
    EXPECT_TRUE(detector.isDetecting());
    main.runNext();
    EXPECT_EQ(detector.lines(), fastLines);
    EXPECT_TRUE(detector.isDetecting());
    main.runNext();
    EXPECT_TRUE(detector.isFinal());
    EXPECT_FALSE(detector.isDetecting());
    EXPECT_EQ(detector.lines(), highlight::mergeReadPasses(fastLines, accurateLines));
    EXPECT_EQ(updates, 2);
}

TEST_F(DetectorFixture, SameImageTwiceReadsOnce) {
    HighlightTextDetector detector(queue, recognise, main.queue());
    detector.detect(image, {});
    detector.detect(image, {});
    main.runNext();
    main.runNext();
    flush(*queue);
    EXPECT_EQ(reads, 2) << "one fast and one accurate pass";
}

TEST_F(DetectorFixture, ImageWithoutTextGivesOneFinalDeliveryOnly) {
    fastLines.clear();
    accurateLines.clear();
    HighlightTextDetector detector(queue, recognise, main.queue());
    int updates = 0;
    detector.detect(image, [&] { ++updates; });
    main.runNext();
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(detector.isFinal());
    EXPECT_FALSE(detector.isDetecting());
}

TEST_F(DetectorFixture, AccuratePassFindingNothingKeepsTheFastLines) {
    accurateLines.clear();
    HighlightTextDetector detector(queue, recognise, main.queue());
    detector.detect(image, {});
    main.runNext();
    main.runNext();
    EXPECT_EQ(detector.lines(), fastLines);
}

TEST_F(DetectorFixture, StopDropsLaterDeliveries) {
    HighlightTextDetector detector(queue, recognise, main.queue());
    int updates = 0;
    detector.detect(image, [&] { ++updates; });
    flush(*queue); // both deliveries are dispatched
    detector.stop();
    main.runNext();
    main.runNext();
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(detector.lines().empty());
    EXPECT_FALSE(detector.isDetecting());
    EXPECT_FALSE(detector.detectedImage());
}

TEST_F(DetectorFixture, RestartWhileWaitingNeverRunsTheFirstRead) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    queue->enqueue([gate](TextRead&) { gate.wait(); });
    HighlightTextDetector detector(queue, recognise, main.queue());
    detector.detect(image, {});
    auto second = std::make_shared<platform::RgbaImage>(100, 50);
    detector.detect(second, {});
    release.set_value();
    main.runNext();
    main.runNext();
    flush(*queue);
    EXPECT_EQ(reads, 2) << "only the second image was read";
    EXPECT_TRUE(detector.isFinal());
}

TEST_F(DetectorFixture, TextBlocksAreGroupedOncePerRectAndDelivery) {
    HighlightTextDetector detector(queue, recognise, main.queue());
    detector.detect(image, {});
    main.runNext();
    const Rect rect(0, 0, 1000, 500);
    auto blocks = detector.textBlocks(rect);
    detector.textBlocks(rect);
    EXPECT_EQ(detector.groupingCount(), 1u);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].lines[0].bounds, Rect(100, 50, 500, 50));
    main.runNext();
    detector.textBlocks(rect);
    EXPECT_EQ(detector.groupingCount(), 2u);
}

TEST(TextReadQueue, CancelStopsEveryRequestPerformedAtOnce) {
    auto queue = TextReadQueue::make();
    std::promise<void> firstStarted, secondStarted;
    std::atomic<int> sawCancel{0};
    std::promise<void> finished;
    std::shared_ptr<TextRead> read = queue->enqueue([&](TextRead& r) {
        auto waitForCancel = [&](std::promise<void>& started) {
            return r.perform([&](ocr::RecognitionRequest& request) {
                started.set_value();
                while (!request.isCancelled()) std::this_thread::yield();
                ++sawCancel;
            });
        };
        bool second = true;
        std::thread beside([&] { second = waitForCancel(secondStarted); });
        bool first = waitForCancel(firstStarted);
        beside.join();
        EXPECT_FALSE(first);
        EXPECT_FALSE(second);
        finished.set_value();
    });
    firstStarted.get_future().wait();
    secondStarted.get_future().wait();
    read->cancel();
    finished.get_future().wait();
    EXPECT_EQ(sawCancel, 2);
}

TEST_F(DetectorFixture, AccuratePassRunsBesideTheQuickOneAndTheQuickLinesStillComeFirst) {
    // The quick pass returns only after the accurate one has finished, which can only happen
    // when the two run side by side; the deliveries keep their order all the same.
    std::promise<void> accurateDone;
    auto accurateFinished = accurateDone.get_future().share();
    HighlightTextDetector::Recognise sideBySide = [&](const platform::RgbaImage&, RecognitionLevel level, TextRead&) {
        if (level == RecognitionLevel::accurate) {
            accurateDone.set_value();
            return accurateLines;
        }
        accurateFinished.wait();
        return fastLines;
    };
    HighlightTextDetector detector(queue, sideBySide, main.queue());
    detector.detect(image, {});
    main.runNext();
    EXPECT_FALSE(detector.isFinal());
    EXPECT_EQ(detector.lines(), fastLines);
    main.runNext();
    EXPECT_TRUE(detector.isFinal());
    EXPECT_EQ(detector.lines(), highlight::mergeReadPasses(fastLines, accurateLines));
}

TEST_F(DetectorFixture, CancellingDuringTheQuickPassStopsTheAccurateOneToo) {
    std::promise<void> bothRunning;
    std::atomic<int> running{0};
    std::atomic<int> stopped{0};
    HighlightTextDetector::Recognise waitForCancel = [&](const platform::RgbaImage&, RecognitionLevel, TextRead& read) {
        read.perform([&](ocr::RecognitionRequest& request) {
            if (++running == 2) bothRunning.set_value();
            while (!request.isCancelled()) std::this_thread::yield();
            ++stopped;
        });
        return std::vector<TextLine>{};
    };
    int updates = 0;
    {
        HighlightTextDetector detector(queue, waitForCancel, main.queue());
        detector.detect(image, [&] { ++updates; });
        bothRunning.get_future().wait();
        detector.stop();
    }
    flush(*queue); // the unit ended, both passes with it
    EXPECT_EQ(stopped, 2);
    EXPECT_EQ(updates, 0);
}

TEST(WarmUp, ReadsABlankBitmapWithoutLines) {
    auto queue = TextReadQueue::make();
    std::promise<bool> done;
    queue->enqueue([&](TextRead& read) {
        warmUpTextRecognition(read);
        done.set_value(read.isCancelled());
    });
    EXPECT_FALSE(done.get_future().get());
}

} // namespace
} // namespace quillora::tools::text

namespace quillora::tools::text {
namespace {

// The process ends (exit) while the shared queue's worker is in the middle of a read: the read is
// waited for and the process ends cleanly, instead of the recognition library's static objects
// being destroyed under the read.
TEST(SharedTextReadQueue, ExitWhileAReadRunsEndsCleanly) {
    EXPECT_EXIT(
        {
            const auto& queue = TextReadQueue::shared();
            const auto small = testing::renderText(480, 160, {{"Quick brown foxes", 20, 50}}, 28);
            std::promise<void> first;
            queue->enqueue([&](TextRead& read) {
                recognizeTextLines(small, RecognitionLevel::accurate, read);
                first.set_value();
            });
            first.get_future().wait();
            std::vector<testing::TextRow> runs;
            for (int row = 0; row < 40; ++row) runs.push_back({"Line " + std::to_string(row) + " of many words to read", 20, 40 + row * 40});
            const auto large = testing::renderText(1600, 1700, runs, 28);
            std::promise<void> started;
            queue->enqueue([&](TextRead& read) {
                started.set_value();
                recognizeTextLines(large, RecognitionLevel::accurate, read);
            });
            started.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quillora::tools::text

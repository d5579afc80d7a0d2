#include "quillora/tools/TextReading.h"

#include <cstdio>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

namespace quillora::tools::text {

namespace {

using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point asked) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
}

template <typename... Args>
void info(const char* format, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    highlightLogger().info(line);
}

} // namespace

HighlightTextDetector::HighlightTextDetector(std::shared_ptr<TextReadQueue> queue, Recognise recognise,
                                             MainQueue mainQueue)
    : queue_(std::move(queue)), recognise_(std::move(recognise)), mainQueue_(std::move(mainQueue)) {}

HighlightTextDetector::~HighlightTextDetector() {
    if (read_) read_->cancel();
}

void HighlightTextDetector::apply(State& state, std::vector<TextLine> lines, const std::function<void()>& update) {
    state.lines = std::move(lines);
    state.cache.reset();
    state.isDetecting = !state.isFinal;
    if (update) update();
}

void HighlightTextDetector::detect(Image image, std::function<void()> update) {
    if (!image || (state_->detectedImage && state_->detectedImage == image)) return;
    info("text read asked: %dx%d px, replacing a read: %s", image->width, image->height, read_ ? "true" : "false");
    if (read_) read_->cancel();
    State& s = *state_;
    s.detectedImage = image;
    s.lines.clear();
    s.cache.reset();
    const std::uint64_t generation = ++s.generation;
    s.isDetecting = true;
    s.isFinal = false;
    const auto asked = Clock::now();

    // The work carries copies of what it needs; the detector's state is touched only on the
    // main queue, and only while the detector exists.
    std::weak_ptr<State> weak = state_;
    read_ = queue_->enqueue([recognise = recognise_, mainQueue = mainQueue_, image, weak, generation, update,
                             asked](TextRead& read) {
        info("text read started after %ld ms waiting", millisecondsSince(asked));
        // The accurate pass starts at once beside the quick one (each pass has its own engine),
        // so the final lines come about as soon as the slower pass alone would give them. It is
        // joined before this unit ends, so the queue still runs one unit at a time, and the quick
        // lines are still delivered first. Cancelling the unit stops both passes. Where no thread
        // can be had, the accurate pass runs after the quick one, as it would alone.
        std::vector<TextLine> accurate;
        bool accurateRead = false;
        auto readAccurately = [&] {
            accurate = recognise(*image, RecognitionLevel::accurate, read);
            accurateRead = true;
        };
        std::jthread accuratePass;
        try {
            accuratePass = std::jthread([&] {
                pthread_setname_np(pthread_self(), "text-read-acc");
                readAccurately();
            });
        } catch (const std::system_error&) {
        }
        auto fast = recognise(*image, RecognitionLevel::fast, read);
        if (read.isCancelled()) {
            if (accuratePass.joinable()) accuratePass.join();
            info("text read cancelled during the fast read");
            return;
        }
        info("fast read: %ld lines at %ld ms", static_cast<long>(fast.size()), millisecondsSince(asked));
        if (!fast.empty())
            mainQueue([weak, generation, update, lines = fast] {
                auto state = weak.lock();
                if (!state || state->generation != generation) return;
                apply(*state, lines, update);
            });
        if (accuratePass.joinable()) accuratePass.join();
        if (!accurateRead) readAccurately();
        if (read.isCancelled()) {
            info("text read cancelled during the accurate read");
            return;
        }
        info("accurate read: %ld lines at %ld ms", static_cast<long>(accurate.size()), millisecondsSince(asked));
        auto final = accurate.empty() ? fast : highlight::mergeReadPasses(fast, accurate);
        mainQueue([weak, generation, update, lines = std::move(final)] {
            auto state = weak.lock();
            if (!state || state->generation != generation) return;
            state->isFinal = true;
            apply(*state, lines, update);
        });
    });
}

void HighlightTextDetector::stop() {
    State& s = *state_;
    if (s.detectedImage) info("text read stopped, final: %s", s.isFinal ? "true" : "false");
    if (read_) read_->cancel();
    read_.reset();
    s.detectedImage.reset();
    s.lines.clear();
    s.cache.reset();
    ++s.generation;
    s.isDetecting = false;
    s.isFinal = false;
}

std::vector<TextBlock> HighlightTextDetector::textBlocks(const editor::Rect& imageRect) {
    State& s = *state_;
    if (s.cache && s.cache->first == imageRect) return s.cache->second;
    auto blocks = highlight::groupLinesIntoBlocks(s.lines, imageRect);
    ++s.groupings;
    s.cache = std::make_pair(imageRect, blocks);
    return blocks;
}

} // namespace quillora::tools::text

#pragma once
// Background reading of the text in an image being annotated, for the highlighter: one serial
// queue for all text work of the application (one unit at a time, each cancellable), one reading
// pass over an image slice by slice, and the per-canvas detector that runs a quick pass and then
// an accurate one, delivering lines on the main thread. No user interface.
#include "quillora/highlight/TextLines.h"
#include "quillora/ocr/TextRecognizer.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/RgbaImage.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillora::tools::text {

using highlight::TextBlock;
using highlight::TextLine;
using ocr::RecognitionLevel;
using Image = std::shared_ptr<const platform::RgbaImage>;

// The logger of text reads and of the highlighter.
const platform::Logger& highlightLogger();

class TextReadQueue;

// One unit of text work. Cancel from any thread, any number of times.
class TextRead : public std::enable_shared_from_this<TextRead> {
public:
    using Work = std::function<void(TextRead&)>;
    TextRead(Work work, std::weak_ptr<TextReadQueue> queue) : work_(std::move(work)), queue_(std::move(queue)) {}

    void cancel();
    bool isCancelled() const;
    // Runs one recognition with a request that cancel() can stop. False when the unit is
    // cancelled (before or during the run). Several threads may perform for one unit at once
    // (the two passes run side by side); cancel() stops every one of them.
    bool perform(const std::function<void(ocr::RecognitionRequest&)>& run);

private:
    friend class TextReadQueue;
    std::optional<Work> takeWork();

    mutable std::mutex lock_;
    std::optional<Work> work_;
    bool cancelled_ = false;
    std::vector<std::shared_ptr<ocr::RecognitionRequest>> running_;
    std::weak_ptr<TextReadQueue> queue_;
};

// Serial queue: units run in the order enqueued, on one worker thread, never two at once.
class TextReadQueue : public std::enable_shared_from_this<TextReadQueue> {
public:
    static std::shared_ptr<TextReadQueue> make();
    // The application's one queue, made on first use and kept for the life of the process.
    static const std::shared_ptr<TextReadQueue>& shared();
    // Ends the shared queue's worker: reads still waiting are dropped, the one running is waited
    // for. Run at exit, and by an application as it goes (before the program's static objects).
    static void stopSharedAtExit();
    ~TextReadQueue();
    TextReadQueue(const TextReadQueue&) = delete;
    TextReadQueue& operator=(const TextReadQueue&) = delete;

    std::shared_ptr<TextRead> enqueue(TextRead::Work work);
    size_t waitingCount() const;

private:
    TextReadQueue() = default;
    friend class TextRead;
    void remove(const TextRead* read);
    void drain();
    // Ends the worker: reads still waiting are dropped, the one running is waited for.
    void stop();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<TextRead>> waiting_;
    bool stopping_ = false;
    // The process-wide queue: its worker is ended before the process's static objects go.
    bool stopAtExit_ = false;
    std::thread worker_;
};

// The recogniser the application reads with (Tesseract, loaded on first use).
ocr::TextRecognizer& sharedTextRecognizer();
// One recogniser per pass, so the quick and the accurate pass run at the same time, each on its own
// pool of engines. The accurate one is sharedTextRecognizer().
ocr::TextRecognizer& sharedTextRecognizer(RecognitionLevel level);

// An image twice the size for the quick pass; nothing when a doubled side would exceed 8192.
std::optional<platform::RgbaImage> upscaleForFastRead(const platform::RgbaImage& image);
// Rows y0..y0+h of an image; nothing for a band outside the image.
std::optional<platform::RgbaImage> cropRows(const platform::RgbaImage& image, int top, int height);

// One reading pass over an image, slice by slice; lines in normalized image space (origin top
// left). Empty when the unit is cancelled before a slice.
std::vector<TextLine> recognizeTextLines(const platform::RgbaImage& image, RecognitionLevel level, TextRead& read,
                                         ocr::TextRecognizer& recognizer);
// The same with the pass's own shared recogniser.
std::vector<TextLine> recognizeTextLines(const platform::RgbaImage& image, RecognitionLevel level, TextRead& read);

// A tiny read of a blank bitmap that loads the recogniser before the first real read.
void warmUpTextRecognition(TextRead& read, ocr::TextRecognizer& recognizer);
// The same for the shared recognisers of both passes, so neither loads during a detection.
void warmUpTextRecognition(TextRead& read);
// Lets go of the shared recognisers' idle engines and hands freed memory back to the system; an
// idle app calls it once nothing needs quick reads any more.
void releaseTextRecognitionEngines();

// Hands a closure to the main thread (asynchronously, in order).
using MainQueue = std::function<void(std::function<void()>)>;

// Reads one canvas's background image: a quick pass, then an accurate one that replaces it.
// Used on the main thread only; deliveries arrive through the main queue.
class HighlightTextDetector {
public:
    using Recognise = std::function<std::vector<TextLine>(const platform::RgbaImage&, RecognitionLevel, TextRead&)>;
    HighlightTextDetector(std::shared_ptr<TextReadQueue> queue, Recognise recognise, MainQueue mainQueue);
    ~HighlightTextDetector();
    HighlightTextDetector(const HighlightTextDetector&) = delete;
    HighlightTextDetector& operator=(const HighlightTextDetector&) = delete;

    void detect(Image image, std::function<void()> update);
    void stop();
    std::vector<TextBlock> textBlocks(const editor::Rect& imageRect);

    const std::vector<TextLine>& lines() const { return state_->lines; }
    bool isDetecting() const { return state_->isDetecting; }
    bool isFinal() const { return state_->isFinal; }
    const Image& detectedImage() const { return state_->detectedImage; }
    std::uint64_t generation() const { return state_->generation; }
    // How many times the lines were grouped into blocks (the cache serves the rest).
    size_t groupingCount() const { return state_->groupings; }

private:
    struct State {
        std::vector<TextLine> lines;
        Image detectedImage;
        bool isDetecting = false;
        bool isFinal = false;
        std::optional<std::pair<editor::Rect, std::vector<TextBlock>>> cache;
        std::uint64_t generation = 0;
        size_t groupings = 0;
    };
    static void apply(State& state, std::vector<TextLine> lines, const std::function<void()>& update);

    std::shared_ptr<TextReadQueue> queue_;
    Recognise recognise_;
    MainQueue mainQueue_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<TextRead> read_;
};

} // namespace quillora::tools::text

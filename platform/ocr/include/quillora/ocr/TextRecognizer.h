#pragma once
// Text recognition: lines and words with boxes. Boxes come out normalized to the image that was
// read (0...1) with the origin at its BOTTOM left, the convention the slice conversion of the
// highlighter expects, so every backend converts its pixel boxes exactly once, here.
#include "quillora/platform/RgbaImage.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::ocr {

// The two passes: a quick one so the highlighter can work at once, then a careful one that
// replaces it. Both use the same English model with different parameter sets.
enum class RecognitionLevel { fast, accurate };

struct NormalizedBox {
    double x = 0;
    double y = 0;  // distance of the box's bottom edge from the image's bottom, 0...1
    double width = 0;
    double height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
};

struct RecognizedWord {
    std::string text;
    NormalizedBox boundingBox;
};

struct RecognizedLine {
    std::string text;
    NormalizedBox boundingBox;
    std::vector<RecognizedWord> words;  // in reading order
};

// One recognition run that another thread may stop. A cancelled request returns what it has
// (usually nothing) as soon as the engine next checks.
class RecognitionRequest {
public:
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // Reads an image; an empty result for an empty image, a failed engine or a cancelled request.
    virtual std::vector<RecognizedLine> recognize(const platform::RgbaImage& image, RecognitionLevel level,
                                                  RecognitionRequest& request) = 0;
};

// Tesseract 5 with Debian's English data. The engine is loaded once (on first use) and kept; runs
// are serialised, as the engine is not reentrant. Separate recognisers have separate engines and
// may read at the same time on different threads.
class TesseractRecognizer final : public TextRecognizer {
public:
    TesseractRecognizer();
    ~TesseractRecognizer() override;
    std::vector<RecognizedLine> recognize(const platform::RgbaImage& image, RecognitionLevel level,
                                          RecognitionRequest& request) override;
    // Whether the engine and its English data could be loaded.
    bool isAvailable();

private:
    struct Engine;
    bool ensureEngine();
    std::mutex mutex_;
    std::unique_ptr<Engine> engine_;
    bool failed_ = false;
};

} // namespace quillora::ocr

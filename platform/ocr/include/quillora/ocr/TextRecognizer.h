#pragma once
// Text recognition: lines and words with boxes. Boxes come out normalized to the image that was
// read (0...1) with the origin at its BOTTOM left, the convention the slice conversion of the
// highlighter expects, so every backend converts its pixel boxes exactly once, here.
#include "quillora/platform/RgbaImage.h"

#include <atomic>
#include <condition_variable>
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
    // Loads whatever a first read would otherwise wait for; the warm-up after a capture calls it.
    virtual void prepare() {}
    // Lets go of what prepare() and earlier reads loaded and no read holds now, so an idle app
    // gives that memory back; the next read loads it again.
    virtual void releaseIdle() {}
};

// Rows [top, top + height) of an image, one part of a read split across threads.
struct RowBand {
    int top = 0;
    int height = 0;
    bool operator==(const RowBand&) const = default;
};

// Splits an image into at most `maxBands` horizontal bands of roughly equal height, cutting only
// through runs of at least `minGap` rows of one colour (within a small tolerance), so no glyph is
// ever cut and each band keeps half of the gap as its margin. Bands are never lower than
// `minHeight` rows; an image without such gaps, or too low to split, is one band.
std::vector<RowBand> quietRowBands(const platform::RgbaImage& image, int maxBands, int minHeight = 120,
                                   int minGap = 4);

// Tesseract 5 with Debian's English data. An engine is not reentrant, so each recogniser keeps a
// small pool of engines (loaded when first needed and kept). A read splits its image into bands
// at blank rows and reads the bands side by side, one engine each; reads that run at the same
// time (the quick and the careful pass) share the pool, each band waiting for a free engine.
class TesseractRecognizer final : public TextRecognizer {
public:
    // maxEngines 0: a share of the machine's cores (half of them, at most four).
    explicit TesseractRecognizer(int maxEngines = 0);
    ~TesseractRecognizer() override;
    std::vector<RecognizedLine> recognize(const platform::RgbaImage& image, RecognitionLevel level,
                                          RecognitionRequest& request) override;
    // Loads the whole pool, so the first large read does not wait for engines one by one.
    void prepare() override;
    void releaseIdle() override;
    // Engines loaded now, idle or lent out.
    int loadedEngines();
    // Whether the engine and its English data could be loaded.
    bool isAvailable();
    int maxEngines() const { return maxEngines_; }

private:
    struct Engine;
    // A free engine, loading a new one while the pool is below its size; waits while every
    // engine is busy. Null only when no engine can be loaded at all.
    std::unique_ptr<Engine> acquire();
    void release(std::unique_ptr<Engine> engine);
    static std::unique_ptr<Engine> loadEngine();

    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Engine>> idle_;
    int loaded_ = 0;   // engines in existence, idle or lent out
    int loading_ = 0;  // engines being loaded right now
    int maxEngines_ = 1;
    bool failed_ = false;
};

} // namespace quillora::ocr

#pragma once
#include "quillora/platform/RgbaImage.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::platform {

class PngError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PngEffort { quick, thorough };

struct PngEncodeOptions {
    // Worker threads for the parallel deflate; 0 means one per core that no other task is using
    // at the moment of the call (see pngWorkersFor).
    unsigned threads = 0;
    // zlib level (1-9) for every strip, whatever the effort; 0 lets each strip's content and
    // `effort` choose.
    int level = 0;
    // With the level left to the content: `thorough` gives flat strips the cheapest level,
    // sparse ones (text, UI) and palette images a strong one, dense ones (photos, where more
    // effort buys little) a fast one; `quick` (captures, where CPU time counts most) deflates
    // every strip with igzip instead of zlib: about a third of the CPU of zlib's fast levels for
    // files of their size or smaller (larger only on small tiled patterns).
    PngEffort effort = PngEffort::thorough;
    // Write an RGB file (no alpha channel) when every pixel is opaque or the view says so.
    bool dropOpaqueAlpha = true;
    // Write an indexed file (palette, with transparency where needed) when the image has at
    // most 256 distinct colours; it decodes to the same pixels.
    bool palette = true;
    // Keep the workers' buffers and deflate state for the next encode (a capture path that
    // encodes again soon and frees them with releaseIdlePngScratch); otherwise they are freed
    // when this encode ends.
    bool keepScratch = false;
    // The source is memory this process has not read yet (the shared memory of a screen grab in
    // a program that grabs once): each worker maps the rows it reads in one call instead of
    // taking a page fault for every 4 KB. Where the pages are mapped already (a grab buffer kept
    // between captures) the call only walks their page tables, so such programs leave it off.
    bool mapSourceAtOnce = false;
    // Pixel density written as a pHYs chunk (dots per metre); 0 leaves it out.
    unsigned pixelsPerMetre = 0;
};

// What an encode chose, for tests and benchmarks.
struct PngEncodeReport {
    enum class Layout { rgb, rgba, indexed };
    // zlib (levels 1-9) or igzip (levels 0-3, a quick encode's).
    enum class Deflater { zlib, igzip };
    Layout layout = Layout::rgb;
    Deflater deflater = Deflater::zlib;
    int colours = 0;              // palette entries of an indexed file
    std::vector<int> stripLevels; // the deflater's level for each strip, top to bottom
    // Where the encode's time went (wall milliseconds): counting the colours (0 without the
    // palette pass), filtering or mapping and deflating the strips, and joining them into the
    // file; and how many threads did the work (the caller's among them).
    double paletteMs = 0, stripsMs = 0, assembleMs = 0;
    unsigned workers = 0;
};

// Encodes pixels to PNG bytes. Throws PngError on an empty or oversize image or a level out of
// range. The bytes depend on the pixels and options alone, never on the number of workers (a
// quick encode's may differ between processors: igzip picks its matcher by the processor's
// vector instructions; every one decodes to the same pixels).
std::vector<std::uint8_t> encodePng(const RgbaView& view, const PngEncodeOptions& options = {},
                                    PngEncodeReport* report = nullptr);
inline std::vector<std::uint8_t> encodePng(const RgbaImage& image, const PngEncodeOptions& options = {},
                                           PngEncodeReport* report = nullptr) {
    return encodePng(RgbaView::of(image), options, report);
}

// Encodes with keepScratch leave their workers' buffers and deflate state for the next one (a
// capture then does not fault in fresh memory); this frees them once no encode has finished for
// `idleFor`. True when something was freed.
bool releaseIdlePngScratch(std::chrono::steady_clock::duration idleFor);
// Bytes the encoder keeps between images now.
size_t keptPngScratchBytes();

// Workers an encode starts by default: the usable cores less the other tasks that are runnable
// machine-wide at the moment (`runnable` counts the caller too; none: unknown, use every core).
unsigned pngWorkersFor(unsigned usableCores, std::optional<unsigned> runnable);

struct PngInfo {
    int width = 0;
    int height = 0;
};

// Reads only the header; none when the bytes are not a PNG.
std::optional<PngInfo> readPngInfo(const std::uint8_t* data, size_t size);

// Decodes any PNG to 8-bit RGBA. `maxPixels` caps width*height before any pixel memory is taken.
// Throws PngError on bad data or an image over the cap.
RgbaImage decodePng(const std::uint8_t* data, size_t size, size_t maxPixels = size_t(1) << 30);
RgbaImage decodePngFile(const std::filesystem::path& path, size_t maxPixels = size_t(1) << 30);

} // namespace quillora::platform

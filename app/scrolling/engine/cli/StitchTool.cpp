// quillora-stitch: stitches PNG frames of a scrolling area into one tall PNG with the engine,
// the way the engine's own rebuild adds a frame, then finishes as the controller does.
//
//   quillora-stitch [--scale S] [--scrolled] [--expected N] [--known N] -o OUT.png FRAME1.png FRAME2.png ...
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/scrolling/FrameMatching.h"
#include "quillora/scrolling/PixelFrame.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace quillora;
using namespace quillora::scrolling;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: quillora-stitch [--scale S] [--scrolled] [--expected N] [--known N] -o OUT.png FRAME1.png FRAME2.png ...\n"
                 "  Adds the frames in order to a fresh stitching engine (sRGB), each with expected 0, no expectation,\n"
                 "  settled, not live and not scrolled, unless --scrolled, --expected N or --known N say otherwise;\n"
                 "  writes the finished PNG and prints one line per frame: its result and the time the add step took.\n");
}

// Accepts text only when strtod consumes it to the end: "1.5" gives 1.5, while "12px" stops at the
// p and gives none. The empty string needs its own test, because strtod then leaves end on the
// terminator, which looks like a complete parse.
std::optional<double> number(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!text[0] || *end) return std::nullopt;
    return v;
}

// PNG pixels are straight alpha; the engine's frames are premultiplied.
void premultiply(std::vector<std::uint8_t>& rgba) {
    // The bound i + 3 keeps all four bytes of a pixel inside the vector, so a trailing partial
    // pixel would be left alone.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        if (a == 255) continue;
        // Adding 127 before dividing by 255 rounds to nearest instead of down. Colour 201 at alpha
        // 128 gives (25728 + 127) / 255 = 101, where plain division gives 100. Alpha 0 turns the
        // colour into 0.
        for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
    }
}

} // namespace

// Exit codes: 0 for success or help, 2 for a bad command line, 1 when reading, stitching or
// writing fails. Options and frame names may be mixed, frames keep their order on the command
// line, and a repeated option takes its last value.
int main(int argc, char** argv) {
    double scale = 1.0;
    bool scrolled = false;
    std::optional<std::int64_t> expected, known;
    std::string output;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it and the value is
        // not parsed again as an option or a frame. A value may begin with a dash; the caller
        // judges it.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quillora-stitch: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--scale") {
            auto v = number(value());
            if (!v || *v <= 0) {
                std::fprintf(stderr, "quillora-stitch: --scale needs a positive number\n");
                return 2;
            }
            scale = *v;
        } else if (arg == "--scrolled") {
            scrolled = true;
        } else if (arg == "--expected" || arg == "--known") {
            auto v = number(value());
            // The cast to an integer and back detects fractions: 12.5 becomes 12 and no longer
            // compares equal, whereas "1e3" passes as 1000.
            if (!v || *v < 0 || *v != static_cast<double>(static_cast<std::int64_t>(*v))) {
                std::fprintf(stderr, "quillora-stitch: %s needs a whole number of rows\n", arg.c_str());
                return 2;
            }
            (arg == "--expected" ? expected : known) = static_cast<std::int64_t>(*v);
        } else if (arg == "-o" || arg == "--output") {
            // Anything beginning with a dash that matched no option ends the run, so a frame file
            // named that way has to be given with a path, such as ./-a.png.
            output = value();
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "quillora-stitch: unknown option %s\n", arg.c_str());
            usage();
            return 2;
        } else {
            inputs.push_back(arg);
        }
    }
    if (output.empty() || inputs.empty()) {
        usage();
        return 2;
    }

    ProvenEngine engine(std::nullopt, scale);
    // The second field says that there is no expectation, so leaving out --expected differs from
    // --expected 0: both carry the number 0, but only the first sets the flag. The same hints go
    // with each frame, the first included.
    AddHints hints{expected.value_or(0), !expected.has_value(), true, false, scrolled, known};
    std::optional<CaptureFrame> last;
    std::optional<StitchResult> lastResult;
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        CaptureFrame frame;
        try {
            // The pixel limit goes to the decoder itself, and a failure here or in the two
            // conversions below ends the run before any output is written.
            platform::RgbaImage image = platform::decodePngFile(inputs[n], static_cast<std::size_t>(PixelFrame::conversionPixelLimit));
            premultiply(image.pixels);
            const PixelFrame checked = PixelFrame::fromCGImage(std::move(image));
            frame = CaptureFrame{checked.width(), checked.height(), checked.rgba(), ColorSpace::sRGB};
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quillora-stitch: cannot read %s: %s\n", inputs[n].c_str(), e.what());
            return 1;
        }
        // Started after decoding and premultiplying, so the printed time covers the add step
        // alone. A steady clock is unaffected by changes to the system time.
        const auto started = std::chrono::steady_clock::now();
        const StitchResult result = engine.add(frame, hints);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::string word = toString(result);
        if (result.kind == StitchResult::Kind::appended) word += " pixels=" + std::to_string(result.pixels);
        std::printf("%zu %s %s %.2f ms\n", n + 1, inputs[n].c_str(), word.c_str(), ms);
        // Moving is fine only here, after add has used the frame. Frame and result are replaced
        // together whatever the result was, so the check after the loop judges the last frame by
        // its own join.
        last = std::move(frame);
        lastResult = result;
    }
    // The controller's finishing step: the last frame becomes the final screen unless its join paused.
    if (last && lastResult && lastResult->kind != StitchResult::Kind::paused) engine.noteFinalFrame(*last);
    std::vector<std::uint8_t> png;
    try {
        png = engine.finishedPNG();
    } catch (const FrameException& e) {
        std::fprintf(stderr, "quillora-stitch: no image: %s\n", toString(e.error()));
        return 1;
    } catch (const FrameMatchException& e) {
        std::fprintf(stderr, "quillora-stitch: no image: %s\n", e.what());
        return 1;
    }
    try {
        // The view borrows the bytes of png, which stays alive past this call and is read again
        // below. 0644 is octal: the owner may write, others may only read.
        platform::writeFileAtomically(output, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), {0644});
    } catch (const platform::FileWriteError& e) {
        std::fprintf(stderr, "quillora-stitch: cannot write %s: %s\n", output.c_str(), e.what());
        return 1;
    }
    // The size comes from the encoded bytes in memory, not from the written file. If they yield no
    // info, the line reports 0x0 and the exit code is still 0.
    const auto info = platform::readPngInfo(png.data(), png.size());
    std::printf("wrote %s %dx%d\n", output.c_str(), info ? info->width : 0, info ? info->height : 0);
    return 0;
}

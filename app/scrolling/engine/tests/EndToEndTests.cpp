// End to end: frames cut from a generated page are stitched, and the body rows of the finished
// image must equal the page exactly, with no duplicated or missing row.
#include "FrameSynthesizer.h"

#include "quillora/scrolling/ProvenEngine.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace quillora::scrolling;
using namespace quillora::scrolling::testing;

namespace {

struct Outcome {
    quillora::platform::RgbaImage image;
    std::vector<StitchResult> results;
    std::int64_t firstOffset = 0;
    std::int64_t lastOffset = 0;
};

AddHints cliHints() { return AddHints{0, true, true, false, false}; }

Outcome capture(const FrameSynthesizer& synth, const std::vector<std::int64_t>& offsets, bool flipped = false,
                AddHints (*hints)(std::int64_t) = nullptr) {
    ProvenEngine engine(std::nullopt, 1.0);
    engine.outputFlipped = flipped;
    Outcome out;
    std::int64_t previous = offsets.front();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        CaptureFrame f = synth.frame(offsets[i], static_cast<std::int64_t>(i));
        if (flipped) {
            PixelFrame p(f.width, f.height, f.pixels);
            f.pixels = p.flippedVertically().rgba();
        }
        const AddHints h = hints ? hints(std::llabs(offsets[i] - previous)) : cliHints();
        out.results.push_back(engine.add(f, h));
        previous = offsets[i];
    }
    CaptureFrame last = synth.frame(offsets.back(), static_cast<std::int64_t>(offsets.size()) - 1);
    if (flipped) last.pixels = PixelFrame(last.width, last.height, last.pixels).flippedVertically().rgba();
    if (out.results.back().kind != StitchResult::Kind::paused) engine.noteFinalFrame(last);
    out.image = engine.finish();
    out.firstOffset = offsets.front();
    out.lastOffset = offsets.back();
    return out;
}

// Counts the output rows whose content columns differ from the page row they should show.
std::int64_t mismatchedRows(const FrameSynthesizer& synth, const Outcome& o, std::int64_t pageFrom, std::int64_t pageTo,
                            std::vector<Range> skipColumns = {}) {
    const PageStyle& s = synth.style();
    const std::int64_t W = s.width;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(W * 4));
    std::int64_t bad = 0;
    for (std::int64_t y = pageFrom; y < pageTo; ++y) {
        const std::int64_t outRow = s.headerHeight + (y - pageFrom);
        if (outRow >= o.image.height) {
            ++bad;
            continue;
        }
        synth.pageRow(y, expected.data());
        const std::uint8_t* got = o.image.row(static_cast<int>(outRow));
        for (std::int64_t x = synth.contentLeft(); x < synth.contentRight(); ++x) {
            bool skip = false;
            for (const Range& r : skipColumns) skip = skip || r.contains(x);
            if (skip) continue;
            if (std::memcmp(got + x * 4, expected.data() + x * 4, 4) != 0) {
                ++bad;
                break;
            }
        }
    }
    return bad;
}

std::vector<std::int64_t> steps(std::int64_t from, std::int64_t to, std::vector<std::int64_t> pattern) {
    std::vector<std::int64_t> out{from};
    for (std::size_t i = 0; out.back() < to; ++i) out.push_back(std::min(to, out.back() + pattern[i % pattern.size()]));
    return out;
}

} // namespace

TEST(EndToEnd, PlainPageWithHeaderFooterAndScrollbarStitchesExactly) {
    FrameSynthesizer synth(PageStyle{.width = 1280, .viewportHeight = 900, .pageHeight = 5000});
    const auto offsets = steps(0, synth.maxOffset(), {300, 420, 260, 377});
    const Outcome o = capture(synth, offsets);
    EXPECT_EQ(o.results.front(), StitchResult::started());
    for (std::size_t i = 1; i < o.results.size(); ++i)
        EXPECT_EQ(o.results[i], StitchResult::appended(offsets[i] - offsets[i - 1])) << "frame " << i;
    const std::int64_t pageRows = synth.maxOffset() + synth.contentHeight();
    EXPECT_EQ(o.image.height, synth.style().headerHeight + pageRows + synth.style().footerHeight);
    EXPECT_EQ(mismatchedRows(synth, o, 0, pageRows), 0);
}

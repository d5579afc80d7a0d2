#include "quillora/recordingcore/TranscriptParagraphs.h"

#include <gtest/gtest.h>

using namespace quillora::recordingcore;

namespace {
// `count` words of 0.2 s, 0.3 s apart (gap 0.1), starting at `start`; the last one gets `lastText`.
std::vector<TranscriptionWord> run(int count, double start, const std::string& lastText = "w") {
    std::vector<TranscriptionWord> words;
    for (int i = 0; i < count; ++i)
        words.push_back({i + 1 == count ? lastText : "w", start + i * 0.3, start + i * 0.3 + 0.2});
    return words;
}
std::vector<std::size_t> sizes(const std::vector<TranscriptParagraph>& paragraphs) {
    std::vector<std::size_t> out;
    for (const auto& p : paragraphs)
        out.push_back(p.words.size());
    return out;
}
std::vector<TranscriptionWord> join(std::vector<TranscriptionWord> a, const std::vector<TranscriptionWord>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST(ParagraphSegmenter, NoWordsNoParagraphs) { EXPECT_TRUE(ParagraphSegmenter::segment({}).empty()); }

TEST(ParagraphSegmenter, ThreeWordsStayOneParagraph) {
    EXPECT_EQ(sizes(ParagraphSegmenter::segment({{"a", 0, 1}, {"b", 5, 6}, {"c", 10, 11}})), (std::vector<std::size_t>{3}));
}

TEST(ParagraphSegmenter, ShortParagraphsMergeIntoANeighbour) {
    // 2 words, a 2 s silence, 10 words: one paragraph of 12.
    auto words = join(run(2, 0), run(10, 2.5));
    EXPECT_EQ(sizes(ParagraphSegmenter::segment(words)), (std::vector<std::size_t>{12}));
    // 10 words, a 2 s silence, 2 words: one paragraph of 12 as well.
    words = join(run(10, 0), run(2, 5.0));
    EXPECT_EQ(sizes(ParagraphSegmenter::segment(words)), (std::vector<std::size_t>{12}));
    // Two long paragraphs stay apart and are numbered in order.
    const auto two = ParagraphSegmenter::segment(join(run(5, 0), run(5, 4.0)));
    ASSERT_EQ(sizes(two), (std::vector<std::size_t>{5, 5}));
    EXPECT_EQ(two[0].id, 0);
    EXPECT_EQ(two[1].id, 1);
}

// Ten words whose last one ends at `lastEnd`, then ten words from `nextStart`. The pairs are chosen
// so that nextStart − lastEnd is exactly the double of the gap named (1.0 − 0.4 == 0.6).
struct BreakCase {
    const char* name;
    std::string endOfFirst;
    double lastEnd;
    double nextStart;
    std::size_t firstSize; // 10 when the paragraph ends after the first run
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class ParagraphBreaks : public ::testing::TestWithParam<BreakCase> {};
TEST_P(ParagraphBreaks, EndAParagraphOnPausesAndSentenceEnds) {
    auto first = run(9, -3);
    first.push_back({GetParam().endOfFirst, GetParam().lastEnd - 0.1, GetParam().lastEnd});
    const auto paragraphs = ParagraphSegmenter::segment(join(first, run(10, GetParam().nextStart)));
    EXPECT_EQ(paragraphs.front().words.size(), GetParam().firstSize);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ParagraphBreaks,
    ::testing::Values(BreakCase{"sentenceEndGapExactly0_6", "end.", 0.4, 1.0, 20},
                      BreakCase{"sentenceEndGap0_61", "end.", 0.4, 1.01, 10},
                      BreakCase{"questionGap0_7", "why?", 0.4, 1.1, 10},
                      BreakCase{"exclamationGap0_7", "stop!", 0.4, 1.1, 10},
                      BreakCase{"plainGapExactly1_2", "w", 0.8, 2.0, 20},
                      BreakCase{"plainGap1_21", "w", 0.8, 2.01, 10},
                      BreakCase{"emptyWordIsNoSentenceEnd", "", 0.4, 1.4, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParagraphSegmenter, PastASoftCapAShortPauseEndsTheParagraph) {
    // 45 words reach the soft cap; a pause of exactly 0.4 s (1.0 − 0.6) then ends the paragraph.
    auto first = run(44, -12.7); // ends near 0.4, just before the 45th word
    first.push_back({"w", 0.5, 0.6});
    auto second = run(10, 1.0);
    EXPECT_EQ(sizes(ParagraphSegmenter::segment(join(first, second))), (std::vector<std::size_t>{45, 10}));
    first = run(43, -12.4);
    first.push_back({"w", 0.5, 0.6});
    EXPECT_EQ(sizes(ParagraphSegmenter::segment(join(first, second))), (std::vector<std::size_t>{54}));
}

TEST(ParagraphSegmenter, HardCapsEndParagraphsWithoutPauses) {
    // 200 words without punctuation or pauses, 0.3 s apart: 75 words span 22.4 s, below 30 s.
    const auto byWords = ParagraphSegmenter::segment(run(200, 0));
    EXPECT_EQ(sizes(byWords), (std::vector<std::size_t>{75, 75, 50}));
    // Slow words (1 s each): the paragraph ends at the first word ending 30 s after its start.
    std::vector<TranscriptionWord> slow;
    for (int i = 0; i < 40; ++i)
        slow.push_back({"w", double(i), i + 1.0});
    EXPECT_EQ(sizes(ParagraphSegmenter::segment(slow)).front(), 30u);
}

TEST(ParagraphSegmenter, ThresholdsAreAdjustable) {
    ParagraphThresholds th = ParagraphThresholds::defaults();
    th.minParagraphWords = 1;
    th.naturalBreakGap = 0.05;
    EXPECT_EQ(ParagraphSegmenter::segment(run(3, 0), th).size(), 3u);
    EXPECT_EQ(ParagraphThresholds::defaults(), ParagraphThresholds{});
}

TEST(TranscriptParagraph, DerivedValues) {
    TranscriptParagraph p{0, {{"Hello,", 1, 1.5}, {"world.", 1.6, 2.1}}};
    EXPECT_EQ(p.text(), "Hello, world.");
    EXPECT_EQ(p.startTime(), 1);
    EXPECT_EQ(p.endTime(), 2.1);
    EXPECT_EQ(TranscriptParagraph{}.startTime(), 0);
    EXPECT_EQ(TranscriptParagraph{}.endTime(), 0);
}

TEST(ParagraphSegmenter, GapsAreStrictlyLongerThanTheMinimum) {
    const std::vector<TranscriptParagraph> paragraphs{
        {0, {{"a", 0, 1}}}, {1, {{"b", 2.5, 3}}}, {2, {{"c", 4.51, 5}}}};
    const auto gaps = ParagraphSegmenter::gaps(paragraphs, 1.5);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0], (InterParagraphGap{1, 3, 4.51}));
    EXPECT_NEAR(gaps[0].duration(), 1.51, 1e-9);
    EXPECT_TRUE(ParagraphSegmenter::gaps({paragraphs[0]}, 1.5).empty());
}

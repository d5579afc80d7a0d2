#pragma once
// Readable paragraphs from a flat, time-ordered list of words, and the silences between them.
#include "quillora/recordingcore/TranscriptionWord.h"

#include <string>
#include <vector>

namespace quillora::recordingcore {

struct TranscriptParagraph {
    int id = 0; // position in the segmenter's result
    std::vector<TranscriptionWord> words;

    bool operator==(const TranscriptParagraph&) const = default;
    double startTime() const { return words.empty() ? 0 : words.front().start; }
    double endTime() const { return words.empty() ? 0 : words.back().end; }
    std::string text() const;
};

struct ParagraphThresholds {
    double naturalBreakGap = 1.2;
    double punctuationBreakGap = 0.6;
    int softCapWords = 45;
    double softCapDuration = 18;
    double softCapBreakGap = 0.4;
    int hardCapWords = 75;
    double hardCapDuration = 30;
    int minParagraphWords = 4;

    bool operator==(const ParagraphThresholds&) const = default;
    static const ParagraphThresholds& defaults();
};

struct InterParagraphGap {
    int id = 0; // index of the earlier paragraph
    double startTime = 0;
    double endTime = 0;
    bool operator==(const InterParagraphGap&) const = default;
    double duration() const { return endTime - startTime; }
};

namespace ParagraphSegmenter {
std::vector<TranscriptParagraph> segment(const std::vector<TranscriptionWord>& words,
                                         const ParagraphThresholds& thresholds = ParagraphThresholds::defaults());
// Silences strictly longer than `minimum` between consecutive paragraphs.
std::vector<InterParagraphGap> gaps(const std::vector<TranscriptParagraph>& paragraphs, double minimum);
} // namespace ParagraphSegmenter

} // namespace quillora::recordingcore

/*
 * Groups timed words into paragraphs and lists the silences between them. segment first cuts the
 * word list by caps, punctuation and pauses, then folds short pieces into a neighbour. gaps reads
 * the start and end times of the paragraphs that result.
 */
#include "quillora/recordingcore/TranscriptParagraphs.h"

namespace quillora::recordingcore {

std::string TranscriptParagraph::text() const {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out.push_back(' ');
        out += words[i].text;
    }
    return out;
}

const ParagraphThresholds& ParagraphThresholds::defaults() {
    static const ParagraphThresholds value{};
    return value;
}

namespace {
bool isSentenceEnd(const std::string& text) {
    if (text.empty())
        return false;
    const char last = text.back();
    return last == '.' || last == '?' || last == '!';
}
} // namespace

std::vector<TranscriptParagraph> ParagraphSegmenter::segment(const std::vector<TranscriptionWord>& words,
                                                             const ParagraphThresholds& th) {
    if (words.empty())
        return {};
    std::vector<std::vector<TranscriptionWord>> raw;
    std::vector<TranscriptionWord> current;
    for (std::size_t i = 0; i < words.size(); ++i) {
        current.push_back(words[i]);
        // The last word has no successor to measure a gap against. Leaving here also means current
        // holds at least one word when it is pushed below.
        if (i + 1 == words.size())
            break;
        const int n = int(current.size());
        const double duration = words[i].end - current.front().start;
        const double gap = words[i + 1].start - words[i].end;
        const bool sentenceEnd = isSentenceEnd(words[i].text);
        bool end = false;
        // The fuller the paragraph, the easier it ends: at a hard cap at once, at a soft cap on a
        // sentence end or a gap, below both only on a pause.
        if (n >= th.hardCapWords || duration >= th.hardCapDuration)
            end = true;
        else if (n >= th.softCapWords || duration >= th.softCapDuration)
            end = sentenceEnd || gap >= th.softCapBreakGap;
        else
            end = (sentenceEnd && gap > th.punctuationBreakGap) || gap > th.naturalBreakGap;
        if (end) {
            raw.push_back(std::move(current));
            current.clear();
        }
    }
    raw.push_back(std::move(current));

    std::vector<TranscriptParagraph> result;
    for (auto& paragraph : raw) {
        const bool isShort = int(paragraph.size()) < th.minParagraphWords;
        // Only the first paragraph can still be short here, as later short pieces join their
        // predecessor. With a minimum of 4, pieces of 2, 9 and 3 words become one of 14, so
        // merging may pass the hard cap.
        const bool lastIsShort = !result.empty() && int(result.back().words.size()) < th.minParagraphWords;
        if (!result.empty() && (isShort || lastIsShort)) {
            auto& target = result.back().words;
            target.insert(target.end(), paragraph.begin(), paragraph.end());
        } else {
            result.push_back(TranscriptParagraph{int(result.size()), std::move(paragraph)});
        }
    }
    return result;
}

std::vector<InterParagraphGap> ParagraphSegmenter::gaps(const std::vector<TranscriptParagraph>& paragraphs,
                                                        double minimum) {
    std::vector<InterParagraphGap> result;
    // The stored index is a position in paragraphs, not a paragraph id.
    for (std::size_t k = 0; k + 1 < paragraphs.size(); ++k) {
        const double silence = paragraphs[k + 1].startTime() - paragraphs[k].endTime();
        if (silence > minimum)
            result.push_back({int(k), paragraphs[k].endTime(), paragraphs[k + 1].startTime()});
    }
    return result;
}

} // namespace quillora::recordingcore

#pragma once
// Spoken test material: espeak-ng speaks a text into a WAV and tells each word's true start, and
// recognised words are scored against those starts.
#include "quillora/speech/SpeechRecognition.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::speech::testing {

struct ReferenceWord {
    std::string text;
    double start = 0;
};

struct SpokenText {
    std::vector<float> samples;  // mono
    int sampleRate = 0;
    std::vector<ReferenceWord> words;
};

// Speaks `text` (espeak-ng's "en-us+klatt3" at 200 words a minute over a -50 dBFS hiss, 0.5 s of
// hiss first) into `folder`. Fails the calling test when the tool fails.
SpokenText speak(const std::string& text, const std::filesystem::path& folder);

// A text of about `seconds` of narration (sentences about using a capture tool).
std::string narration(double seconds);

struct Score {
    int matched = 0;         // recognised words that meet a reference word of the same text
    int withinTolerance = 0; // of those, how many start within the tolerance of it
    double recall = 0;       // matched / reference words
    double worstOffset = 0;  // largest |recognised start - true start| among the matched
};
// Pairs each recognised word with the nearest reference word of the same (lower-case) text
// within 1 s, each reference word at most once.
Score score(const std::vector<RecognizedWord>& recognised, const std::vector<ReferenceWord>& reference,
            double tolerance, double offset = 0);

} // namespace quillora::speech::testing

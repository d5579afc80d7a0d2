/*
 * Tests the speech recogniser from single dictionary words up to whole transcripts. Table tests
 * cover spokenWord and the check of a model folder. The transcript tests let speak synthesise a
 * narration, push its samples through transcribe in chunks and score the recognised words against
 * the synthesiser's own word starts. They need an installed model and a working speech tool, while
 * the word table and the converter test need neither.
 */
#include "SpokenSpeech.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <stdlib.h>

using namespace quillora::speech;
using namespace quillora::speech::testing;

namespace {

struct WordCase {
    const char* name;
    const char* dictionaryWord;
    const char* shown;  // nullptr: nothing
};
// GoogleTest finds this by argument-dependent lookup and names a failing case with it; without it
// the struct would be dumped as raw bytes.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class SpokenWordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(SpokenWordTest, FillersGiveNothingAndAlternatesLoseTheirSuffix) {
    const auto& c = GetParam();
    auto word = spokenWord(c.dictionaryWord);
    if (c.shown) {
        // Has to be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(word.has_value());
        EXPECT_EQ(*word, c.shown);
    } else {
        EXPECT_FALSE(word.has_value());
    }
}

// A null third field means the entry is a marker or filler that must give no word. "want(2)" loses
// its alternate number, but "(2)" stays whole, since no word stands before the parenthesis.
INSTANTIATE_TEST_SUITE_P(Table, SpokenWordTest,
                         ::testing::Values(WordCase{"plain", "today", "today"},
                                           WordCase{"alternate", "want(2)", "want"},
                                           WordCase{"alternateTwoDigits", "to(12)", "to"},
                                           WordCase{"apostrophe", "it's", "it's"},
                                           WordCase{"utteranceStart", "<s>", nullptr},
                                           WordCase{"utteranceEnd", "</s>", nullptr},
                                           WordCase{"silence", "<sil>", nullptr},
                                           WordCase{"noise", "[NOISE]", nullptr},
                                           WordCase{"breath", "++BREATH++", nullptr},
                                           WordCase{"empty", "", nullptr},
                                           WordCase{"bareParentheses", "(2)", "(2)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives a path that does not exist yet; speak creates it. The process id keeps test processes
// running side by side apart, and the test name separates tests within one process. Call it only
// inside a running test, as current_test_info() is null elsewhere.
std::filesystem::path scratch() {
    auto dir = std::filesystem::temp_directory_path() /
               ("quillora-speech-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    return dir;
}

// Plays a whole recording through a fresh stream and converter and collects the final words in
// order. One converter serves all chunks, so the audio is converted as one continuous signal and
// not as separate pieces.
std::vector<RecognizedWord> transcribe(SpeechModel& model, const SpokenText& spoken, std::size_t chunkFrames) {
    auto stream = model.openStream();
    SpeechAudioConverter converter;
    std::vector<RecognizedWord> words;
    std::vector<std::int16_t> pcm;
    for (std::size_t at = 0; at < spoken.samples.size(); at += chunkFrames) {
        // The last chunk may be shorter: 10000 samples in chunks of 4096 give 4096, 4096 and 1808.
        const std::size_t n = std::min(chunkFrames, spoken.samples.size() - at);
        // The buffer is reused, so it is emptied to feed the stream this chunk's samples alone.
        pcm.clear();
        converter.convert({spoken.samples.data() + at, n}, spoken.sampleRate, 1, pcm);
        auto progress = stream->feed(pcm);
        words.insert(words.end(), progress.finalWords.begin(), progress.finalWords.end());
    }
    // The order of the ending matters: flush hands over what the converter still holds, that tail
    // is fed, and only then does finish close the stream and give the last words. Finishing first
    // would lose the end of the speech.
    pcm.clear();
    converter.flush(pcm);
    auto progress = stream->feed(pcm);
    words.insert(words.end(), progress.finalWords.begin(), progress.finalWords.end());
    progress = stream->finish();
    words.insert(words.end(), progress.finalWords.begin(), progress.finalWords.end());
    return words;
}

} // namespace

TEST(SpeechModel, AMissingFolderDoesNotLoad) {
    std::string error;
    EXPECT_EQ(SpeechModel::load("/nonexistent/speech-model", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

// A model folder built from links to Debian's model files, with one part taken away or spoiled.
struct ModelFolderCase {
    const char* name;
    const char* folder;                // the model folder's name
    const char* replaced;              // a path inside it ("" for none)
    std::optional<std::string> bytes;  // what takes its place; none removes it
    std::optional<std::string> locale; // what the check answers
};
void PrintTo(const ModelFolderCase& c, std::ostream* out) { *out << c.name; }

class ModelFolderCheck : public ::testing::TestWithParam<ModelFolderCase> {};

// Rebuilds the installed model as a tree of links under a temporary root, spoils at most one part
// of it, and compares the answer of SpeechModel::check with the table. The folder gets its name
// from the case because the locale is expected to follow that name.
TEST_P(ModelFolderCheck, AnswersFromTheFilesAlone) {
    namespace fs = std::filesystem;
    const ModelFolderCase& c = GetParam();
    const fs::path source = SpeechModel::defaultDirectory();
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char scratch[] = "/tmp/quillora-model-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    const fs::path root(scratch);
    const fs::path dir = root / c.folder;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const fs::path target = dir / fs::relative(entry.path(), source);
        if (entry.is_directory()) fs::create_directories(target);
        else {
            // The iteration does not yield the source folder itself, so files at its top level
            // rely on this to create the target folder.
            fs::create_directories(target.parent_path());
            fs::create_symlink(entry.path(), target);
        }
    }
    // An empty path leaves the folder whole.
    if (*c.replaced) {
        // The link has to go before the new bytes are written: opening it for writing would follow
        // it and overwrite the installed model file.
        fs::remove_all(dir / c.replaced);
        // Tests whether bytes are given, not whether there are any: an empty string still leaves
        // an empty file, while nullopt leaves the part missing.
        if (c.bytes) std::ofstream(dir / c.replaced, std::ios::binary) << *c.bytes;
    }
    std::string error;
    const auto locale = SpeechModel::check(dir, &error);
    EXPECT_EQ(locale, c.locale);
    // A message must be present exactly when no locale is answered.
    EXPECT_EQ(error.empty(), c.locale.has_value()) << error;
    // Removes the links, not the model files they point at. The checks above are non-fatal, so a
    // failing case reaches this too.
    fs::remove_all(root);
}

// The same English files answer "en-US" from a folder named en-us and "de-de" from one named
// de-de, so the name decides the locale. The other cases each remove or replace one part and
// expect no locale.
INSTANTIATE_TEST_SUITE_P(
    SpeechModel, ModelFolderCheck,
    ::testing::Values(
        ModelFolderCase{"whole", "en-us", "", std::nullopt, "en-US"},
        ModelFolderCase{"anotherLocalesFolder", "de-de", "", std::nullopt, "de-de"},
        ModelFolderCase{"noAcousticModel", "en-us", "en-us", std::nullopt, std::nullopt},
        ModelFolderCase{"noModelDefinition", "en-us", "en-us/mdef", std::nullopt, std::nullopt},
        ModelFolderCase{"meansNotAParameterFile", "en-us", "en-us/means", std::string("garbage"), std::nullopt},
        ModelFolderCase{"emptyVariances", "en-us", "en-us/variances", std::string(), std::nullopt},
        ModelFolderCase{"noMixtureWeights", "en-us", "en-us/sendump", std::nullopt, std::nullopt},
        ModelFolderCase{"languageModelAsText", "en-us", "en-us.lm.bin", std::string("\\data\\\nngram 1=3\n"), std::nullopt},
        ModelFolderCase{"emptyDictionary", "en-us", "cmudict-en-us.dict", std::string(), std::nullopt},
        ModelFolderCase{"noDictionary", "en-us", "cmudict-en-us.dict", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeechModel, WordsComeWithTheirTimesOnTheStreamsTimeline) {
    auto model = SpeechModel::load(SpeechModel::defaultDirectory());
    ASSERT_NE(model, nullptr) << "Debian's pocketsphinx-en-us model must be installed";
    EXPECT_EQ(model->locale(), "en-US");
    // 16 s asks for ceil(16 / 2.7) = 6 sentences.
    const auto spoken = speak(narration(16), scratch());
    ASSERT_FALSE(spoken.samples.empty());
    // 0.1 s buffers, as a microphone delivers them.
    const auto words = transcribe(*model, spoken, static_cast<std::size_t>(spoken.sampleRate / 10));
    ASSERT_FALSE(words.empty());
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Passes only if spokenWord gives the text back unchanged. A filler would give no value
        // and "want(2)" would give "want", and both count as different.
        EXPECT_FALSE(spokenWord(words[i].text) != words[i].text) << words[i].text;
        EXPECT_LT(words[i].start, words[i].end);
        if (i > 0) {
            EXPECT_LE(words[i - 1].start, words[i].start) << "times rise";
        }
    }
    const Score s = score(words, spoken.words, 0.3);
    // Measured once at about 0.8; the floor only guards against a broken path.
    EXPECT_GT(s.recall, 0.5) << s.matched << " of " << spoken.words.size();
    // Word boundaries of the recogniser and of the synthesiser agree to a frame or two; a
    // misheard word can pair with a neighbour of the same text, so a few may fall outside.
    EXPECT_GE(s.withinTolerance, s.matched * 95 / 100) << "worst offset " << s.worstOffset;
}

TEST(SpeechModel, ASecondStreamStartsItsTimelineAtItsOwnFirstSample) {
    auto model = SpeechModel::load(SpeechModel::defaultDirectory());
    ASSERT_NE(model, nullptr);
    const auto spoken = speak(narration(5), scratch());
    const auto first = transcribe(*model, spoken, 4096);
    // Same model, new stream: state kept in the model may carry over, but the clock must not.
    const auto second = transcribe(*model, spoken, 4096);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const double seconds = static_cast<double>(spoken.samples.size()) / spoken.sampleRate;
    // The decoder's noise estimate carries over from the first stream, so the words may differ a
    // little; their times count from the second stream's own first sample, never from the first's.
    EXPECT_NEAR(second.front().start, first.front().start, 0.5);
    // Had the timeline run on from the first stream, the last word would end well past the length
    // of this one recording.
    EXPECT_LT(second.back().end, seconds + 0.1);
    const Score s = score(second, spoken.words, 0.3);
    EXPECT_GE(s.withinTolerance, s.matched * 9 / 10);
}

TEST(SpeechAudioConverter, StereoAt48kBecomesMono16kOfTheSameLength) {
    SpeechAudioConverter converter;
    // One second of interleaved stereo: 48000 frames of two samples each.
    std::vector<float> stereo(48000 * 2);
    for (std::size_t i = 0; i < stereo.size(); i += 2) {
        stereo[i] = 0.5f;
        stereo[i + 1] = 0.5f;
    }
    std::vector<std::int16_t> out;
    ASSERT_TRUE(converter.convert(stereo, 48000, 2, out));
    // Adds the converter's remaining samples to the same buffer, so the length check sees the
    // whole second.
    converter.flush(out);
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 40.0);
    // Sample 8000 lies in the middle of the output, far from the filter's edges. Two equal
    // channels of 0.5 must average to 0.5, about 16383, and not add up to full scale.
    EXPECT_NEAR(out[8000], 0.5 * 32767, 400);
    // A sample rate of zero must be refused.
    EXPECT_FALSE(converter.convert(stereo, 0, 2, out));
}

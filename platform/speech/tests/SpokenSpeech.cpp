/*
 * Makes spoken test material and measures recognition against it. speak writes the text to a file,
 * runs the speech tool as a child process and reads back the WAV and the JSON word list the tool
 * leaves in the folder. narration supplies texts of a wanted length, and score pairs recognised
 * words with the true ones.
 */
#include "SpokenSpeech.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::speech::testing {

namespace {

// Runs args[0], which must be a path as execv does not search PATH, and waits for it. Gives the
// exit code, 127 if the program could not be executed, or -1 if it did not exit normally. argv
// points into the strings of args, so args must stay unchanged until the call.
int runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffers a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the plain layout the speech tool writes: a 44-byte header with the sample rate at byte 24,
// then 16-bit mono samples. A shorter file gives no samples and leaves rate as it was.
std::vector<float> readWav16(const std::filesystem::path& path, int& rate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44) return {};
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    rate = static_cast<int>(u32(24));
    std::vector<float> samples((bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + 44 + i * 2, 2);
        // Scales to -1 up to just below 1: -32768 becomes -1.0 and 16384 becomes 0.5.
        samples[i] = static_cast<float>(s) / 32768.0f;
    }
    return samples;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

SpokenText speak(const std::string& text, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto textFile = folder / "text.txt", wav = folder / "speech.wav", json = folder / "words.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool starts.
    std::ofstream(textFile) << text;
    SpokenText spoken;
    const int rc = runTool({QUILLORA_SPEAK_TOOL, textFile.string(), wav.string(), json.string()});
    // Non-fatal, because ASSERT_ macros cannot be used in a function that returns a value; the
    // next line leaves with empty material instead.
    EXPECT_EQ(rc, 0) << "the speech tool failed";
    if (rc != 0) return spoken;
    spoken.samples = readWav16(wav, spoken.sampleRate);
    auto doc = nlohmann::json::parse(std::ifstream(json));
    for (const auto& w : doc["words"]) spoken.words.push_back({w["w"].get<std::string>(), w["s"].get<double>()});
    return spoken;
}

std::string narration(double seconds) {
    static const char* sentences[] = {
        "Today I want to show you how to take a picture of the screen.",
        "First we open the panel and choose the folder where images are saved.",
        "Then we press the shortcut and drag a box around the window.",
        "The picture is copied so you can paste it into a message.",
        "Next we draw an arrow and write a short note beside the button.",
        "When the work is done we save the file and close the window.",
        "Now let us record the screen while we talk about the last step.",
        "You can stop the recording at any time with the same keys.",
    };
    // About 2.7 s per sentence at 200 words a minute.
    std::string text;
    // Rounds up, so 5 s gives two sentences and 0 gives an empty text.
    const int count = static_cast<int>(std::ceil(seconds / 2.7));
    for (int i = 0; i < count; ++i) {
        if (!text.empty()) text += ' ';
        // Starts again from the first sentence after the eighth.
        text += sentences[i % 8];
    }
    return text;
}

Score score(const std::vector<RecognizedWord>& recognised, const std::vector<ReferenceWord>& reference,
            double tolerance, double offset) {
    Score result;
    std::vector<bool> used(reference.size(), false);
    for (const auto& word : recognised) {
        const std::string text = lower(word.text);
        int best = -1;
        // With the strict comparison below, a word exactly 1 s away does not pair.
        double bestDistance = 1.0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            // Only the recognised side is lowered here, so reference texts must already be
            // lower-case, as the tool writes them.
            if (used[i] || reference[i].text != text) continue;
            const double d = std::abs(word.start - offset - reference[i].start);
            if (d < bestDistance) {
                bestDistance = d;
                best = static_cast<int>(i);
            }
        }
        if (best < 0) continue;
        // Pairing is greedy in recognition order. With "the" at 1.0 and 1.6 in the reference, one
        // heard at 1.1 takes the first; another heard at 1.2 must then take the second, 0.4 s off,
        // which counts as matched but misses a tolerance of 0.3.
        used[static_cast<std::size_t>(best)] = true;
        ++result.matched;
        if (bestDistance <= tolerance) ++result.withinTolerance;
        result.worstOffset = std::max(result.worstOffset, bestDistance);
    }
    result.recall = reference.empty() ? 0 : static_cast<double>(result.matched) / reference.size();
    return result;
}

} // namespace quillora::speech::testing

#pragma once
// On-device speech recognition over PocketSphinx: a model folder loaded once, and streams of
// 16 kHz mono audio that report the text heard so far (volatile) and, at the end of each
// utterance, its words with times. Everything above this layer sees only these types, so tests
// can drive the narration path with a scripted stream.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillora::speech {

// One recognised word. Times are seconds from the first sample fed into the stream.
struct RecognizedWord {
    std::string text;
    double start = 0;
    double end = 0;
    bool operator==(const RecognizedWord&) const = default;
};

// What one call into a stream produced.
struct StreamProgress {
    // The words of the utterance in progress, when they changed (volatile: replaced by the next
    // partial text or made final when the utterance ends).
    std::optional<std::string> partialText;
    // Words of utterances that ended during this call, in order.
    std::vector<RecognizedWord> finalWords;
};

// One continuous stream of audio. Driven from one thread at a time.
class SpeechStream {
public:
    virtual ~SpeechStream() = default;
    virtual StreamProgress feed(std::span<const std::int16_t> samples) = 0;
    // Ends the utterance in progress and reports its words; later feeds are ignored.
    virtual StreamProgress finish() = 0;
    // Any thread, while another thread may be inside `feed` or `finish`: a stream whose work can
    // be cut short (a recogniser in another process) makes the call under way and every later
    // one return at once, with what it has. Streams that never wait long ignore it.
    virtual void interrupt() {}
    // Any thread: `feed` and `finish` return by this time, with what they have, even when the
    // recogniser is not done. Ignored by streams that never wait long.
    virtual void setDeadline(std::chrono::steady_clock::time_point) {}
    // The recogniser behind the stream has gone (a process that ended): nothing more will come.
    virtual bool ended() const { return false; }
};

// The recogniser's sample rate: streams take 16 kHz mono signed 16-bit samples.
inline constexpr int kSpeechSampleRate = 16000;

// Word text as the recogniser's dictionary spells it becomes the word shown to people: fillers
// ("<s>", "</s>", "<sil>", "[NOISE]", "++BREATH++") give nothing, and alternate-pronunciation
// suffixes ("want(2)") are dropped.
std::optional<std::string> spokenWord(std::string_view dictionaryWord);

// A speech model folder (acoustic model sub-folder, language model, dictionary) with one
// decoder loaded ahead of the first stream.
class SpeechModel {
public:
    // Debian's US English model.
    static std::filesystem::path defaultDirectory();
    // The locale the model transcribes ("en-US" for Debian's).
    const std::string& locale() const { return locale_; }
    const std::filesystem::path& directory() const { return directory_; }

    // Loads the model and one decoder. Fails (with a message) when the folder is missing or does
    // not load.
    static std::shared_ptr<SpeechModel> load(const std::filesystem::path& directory, std::string* error = nullptr);

    // Whether the folder holds a model the recogniser can read, without loading it or the
    // recogniser's libraries: every file it reads is there, not empty, and starts as its format
    // does. The model's locale when it does; none (with a message) when it does not.
    static std::optional<std::string> check(const std::filesystem::path& directory, std::string* error = nullptr);

    // A new stream. Reuses the decoder loaded ahead while no other stream holds it.
    std::unique_ptr<SpeechStream> openStream();

    ~SpeechModel();
    SpeechModel(const SpeechModel&) = delete;
    SpeechModel& operator=(const SpeechModel&) = delete;

    struct Impl;

private:
    SpeechModel() = default;
    std::filesystem::path directory_;
    std::string locale_;
    std::shared_ptr<Impl> impl_;
};

// Turns audio of any rate and channel count (interleaved 32-bit float) into the recogniser's
// 16 kHz mono 16-bit samples. Keeps its resampler while the input format stays the same.
class SpeechAudioConverter {
public:
    SpeechAudioConverter();
    ~SpeechAudioConverter();
    SpeechAudioConverter(const SpeechAudioConverter&) = delete;
    SpeechAudioConverter& operator=(const SpeechAudioConverter&) = delete;

    // Appends the converted samples of `interleaved` (frames × channels floats) to `out`. False
    // when the format cannot be converted (rate or channels not positive).
    bool convert(std::span<const float> interleaved, int sampleRate, int channels, std::vector<std::int16_t>& out);
    // The samples still held by the resampler.
    void flush(std::vector<std::int16_t>& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quillora::speech

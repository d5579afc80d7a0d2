// Test speech with true word times: speaks a text with espeak-ng into a 16-bit mono WAV over a
// soft constant hiss and writes each word's start (from espeak's own word events) as JSON.
//   quillora-speak-test [--rate WPM] [--voice NAME] [--hiss DBFS] [--lead S] TEXT_FILE OUT.wav OUT.json
#include <espeak-ng/speak_lib.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Filled by onSynth during synthesis and read by main once espeak_Synchronize has returned.
std::vector<short> g_samples;
struct WordEvent {
    // Position of the word in the text, counted from 1.
    int textPosition = 0;
    int length = 0;
    // Milliseconds from the start of the speech, before the lead-in is added.
    int audioMs = 0;
};
std::vector<WordEvent> g_words;

// espeak-ng calls this repeatedly with the next piece of audio and the events belonging to it. The
// samples are appended in order; a call may carry events without audio, so the two are handled
// apart. Returning 0 lets synthesis go on.
int onSynth(short* wav, int count, espeak_EVENT* events) {
    if (wav && count > 0) g_samples.insert(g_samples.end(), wav, wav + count);
    for (espeak_EVENT* e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (e->type == espeakEVENT_WORD) g_words.push_back({e->text_position, e->length, e->audio_position});
    }
    return 0;
}

// Writes the lowest byte first whatever the host's byte order: 0x1234 in two bytes becomes 34 12.
void writeLE(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

} // namespace

int main(int argc, char** argv) {
    int rate = 200;
    std::string voice = "en-us+klatt3";
    double hissDb = -50;
    double lead = 0.5;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the option's value and moves i past it, so the loop does not read the value as
        // another argument.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--rate") rate = std::stoi(next());
        else if (arg == "--voice") voice = next();
        else if (arg == "--hiss") hissDb = std::stod(next());
        else if (arg == "--lead") lead = std::stod(next());
        else positional.push_back(arg);
    }
    if (positional.size() != 3) {
        std::cerr << "usage: quillora-speak-test [--rate WPM] [--voice NAME] [--hiss DBFS] [--lead S] TEXT OUT.wav OUT.json\n";
        return 2;
    }
    std::ifstream in(positional[0]);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text.empty()) {
        std::cerr << "empty text\n";
        return 1;
    }
    // Synchronous output plays nothing and hands the audio to the callback. The return value is
    // the sample rate, which sets the lead-in length and the WAV header below.
    const int sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (sampleRate <= 0) {
        std::cerr << "espeak-ng could not start\n";
        return 1;
    }
    // Must be set before espeak_Synth, or the samples and word events would not reach onSynth.
    espeak_SetSynthCallback(onSynth);
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
        std::cerr << "no voice " << voice << "\n";
        return 1;
    }
    espeak_SetParameter(espeakRATE, rate, 0);
    // The size counts the terminating null byte too.
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    espeak_Synchronize();
    espeak_Terminate();

    // Lead-in silence, then the speech, all over a constant hiss.
    const std::size_t leadSamples = static_cast<std::size_t>(lead * sampleRate);
    // Room for the lead-in, the speech and half a second after it. At 22050 Hz and a lead of 0.5 s
    // that is 11025 samples on either side.
    std::vector<short> mixed(leadSamples + g_samples.size() + static_cast<std::size_t>(sampleRate / 2), 0);
    std::copy(g_samples.begin(), g_samples.end(), mixed.begin() + static_cast<long>(leadSamples));
    // The fixed seed gives the same noise sequence on each run, so results can be compared.
    std::mt19937 random(7);
    // Turns decibels below full scale into a standard deviation in sample units: -50 gives 10^-2.5
    // * 32767, about 104.
    std::normal_distribution<double> noise(0.0, std::pow(10.0, hissDb / 20.0) * 32767.0);
    for (auto& s : mixed) {
        const double v = s + noise(random);
        // Clamped before the cast, since noise on top of a loud sample can leave the range of a
        // short.
        s = static_cast<short>(std::clamp(v, -32768.0, 32767.0));
    }
    std::ofstream wav(positional[1], std::ios::binary);
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(mixed.size() * 2);
    wav.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 bytes of header remain, then the data.
    writeLE(wav, 36 + dataBytes, 4);
    wav.write("WAVEfmt ", 8);
    // The format block: 16 bytes long, PCM, one channel, sample rate, bytes per second, bytes per
    // frame, bits per sample. The reader in the tests expects exactly this 44-byte header.
    writeLE(wav, 16, 4);
    writeLE(wav, 1, 2);
    writeLE(wav, 1, 2);
    writeLE(wav, static_cast<std::uint32_t>(sampleRate), 4);
    writeLE(wav, static_cast<std::uint32_t>(sampleRate * 2), 4);
    writeLE(wav, 2, 2);
    writeLE(wav, 16, 2);
    wav.write("data", 4);
    writeLE(wav, dataBytes, 4);
    wav.write(reinterpret_cast<const char*>(mixed.data()), dataBytes);

    nlohmann::json words = nlohmann::json::array();
    for (const auto& w : g_words) {
        // Position 0 would wrap around in the subtraction below and make substr throw.
        if (w.textPosition <= 0) continue;
        std::string word = text.substr(static_cast<std::size_t>(w.textPosition - 1), static_cast<std::size_t>(w.length));
        std::string clean;
        for (char c : word) {
            // Keeps letters, digits and apostrophes in lower case, so "screen." becomes "screen",
            // the form that scoring compares.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') clean += static_cast<char>(std::tolower(c));
        }
        if (clean.empty()) continue;
        // Moves the start onto the WAV's timeline: a word at 1200 ms with a lead of 0.5 s starts
        // at 1.7.
        words.push_back({{"w", clean}, {"s", lead + w.audioMs / 1000.0}});
    }
    nlohmann::json out{{"sampleRate", sampleRate},
                       {"seconds", static_cast<double>(mixed.size()) / sampleRate},
                       {"words", words}};
    std::ofstream(positional[2]) << out.dump(1) << "\n";
    return 0;
}

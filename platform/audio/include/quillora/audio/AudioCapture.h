#pragma once
// Live sound for recordings: the microphone (the default source) and the system sound (the default
// sink's monitor), each as 32-bit float interleaved buffers stamped on CLOCK_MONOTONIC, the clock
// the video frames carry. The monitor hears everything the sink plays, our own sounds included.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::audio {

class AudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SourceKind { microphone, system };
const char* toString(SourceKind kind);

struct AudioBuffer {
    const float* samples = nullptr; // interleaved
    long long frames = 0;
    int channels = 2;
    int sampleRate = 48000;
    std::int64_t captureTime = 0;   // CLOCK_MONOTONIC nanoseconds of the first sample
};

struct SourceInfo {
    SourceKind kind = SourceKind::microphone;
    std::string name;        // the server's name for it (private in logs)
    bool bluetooth = false;  // a Bluetooth input fades in more slowly
};

class AudioCapture {
public:
    using Handler = std::function<void(SourceKind, const AudioBuffer&)>;
    virtual ~AudioCapture() = default;
    // Opens what is asked for and there; returns the opened sources in the order the tracks should
    // take (system first, then microphone). A missing server or device just leaves its source out.
    virtual std::vector<SourceInfo> open(bool microphone, bool system) = 0;
    // Buffers flow to `handler` on a thread of the capture until stop().
    virtual void start(Handler handler) = 0;
    virtual void stop() = 0;
    // Ends an open() waiting on the sound server at once, from any thread (the app is quitting):
    // that open, and any later one, answers no sources.
    virtual void cancelOpen() {}
    // The sound went away while running (the server quit, a source vanished): called at most once
    // per start, on a thread of the capture, with what was lost. Set before start().
    std::function<void(const std::string& what)> onLost;
};

// PulseAudio on $PULSE_SERVER (else the default server). `microphoneSource` names the source
// that stands for the microphone (a sink's monitor, say); empty: the server's default source.
std::unique_ptr<AudioCapture> makePulseAudioCapture(std::string microphoneSource = {});

// Plays raw 32-bit float interleaved files as sources, paced in real time; for tests and tools.
struct FileSource {
    SourceKind kind;
    std::string path;
    int channels = 2;
    int sampleRate = 48000;
    bool loop = false;
};
std::unique_ptr<AudioCapture> makeFileAudioCapture(std::vector<FileSource> sources);

} // namespace quillora::audio

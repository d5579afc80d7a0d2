#pragma once
// How recordings are encoded: one description shared by the live recorder and the exporter, so a
// recording and its rendered export agree on codec, quality, key-frame spacing and colour tags.
// The description is mapped onto the encoder's own options in exactly one place (x265Options).
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillora::recordingcore {

struct RecordingEncoderSettings {
    enum class Mode { liveCapture, offlineExport };

    // Colour tags written into the stream. X11 pixels are sRGB, so the primaries are BT.709 like
    // the transfer function and the matrix: tagging P3 primaries would shift every colour.
    enum class ColorPrimaries { bt709 };
    enum class TransferFunction { bt709 };
    enum class YCbCrMatrix { bt709 };

    struct Video {
        std::string codec = "hevc";
        int width = 0;
        int height = 0;
        int frameRate = 0;
        std::string profileLevel = "main"; // HEVC Main, level chosen by the encoder
        double quality = 0.55;             // 0 worst … 1 best
        int maxKeyFrameInterval = 1;       // frames
        bool allowFrameReordering = false; // no B-frames
        bool realTime = true;
        std::optional<bool> prioritizeEncodingSpeedOverQuality; // offline export only
        std::optional<bool> maximizePowerEfficiency;            // offline export only
        ColorPrimaries colorPrimaries = ColorPrimaries::bt709;
        TransferFunction transferFunction = TransferFunction::bt709;
        YCbCrMatrix yCbCrMatrix = YCbCrMatrix::bt709;
        bool operator==(const Video&) const = default;
    };

    struct Audio {
        std::string format = "aac"; // MPEG-4 AAC
        int sampleRate = 48000;
        int channels = 2;
        int bitRate = 128000;
        bool operator==(const Audio&) const = default;
    };

    static Video video(int width, int height, int fps, Mode mode);
    static Audio audio();

    // The libx265 options that carry a Video description.
    struct X265Options {
        std::string preset;
        std::string tune;           // empty: none
        int crf = 28;
        int keyint = 1;
        int bframes = 0;
        std::string params;         // the x265-params string (key=value:key=value)
    };
    static X265Options x265Options(const Video& video);
    // Quality 0…1 onto x265's constant rate factor 51…0.
    static int crfForQuality(double quality);
};

// Bit-rate and frame-rate rules of exports.
struct RecordingBitrate {
    static constexpr long long minimumBitsPerSecond = 2'000'000;
    static long long bitsPerSecond(int width, int height);
    static int frameRate(std::optional<float> nominal);
};

// How many samples to cut at either end of a recording from per-sample marks.
struct RecordingAutoTrimDecision {
    struct Suggestion {
        double startOffset = 0;
        double endOffset = 0;
        bool operator==(const Suggestion&) const = default;
    };
    static Suggestion suggest(int sampleCount, const std::set<int>& markedSamples, const std::vector<bool>& stepFlags,
                              double maxFraction);
};

const char* toString(RecordingEncoderSettings::Mode mode);

} // namespace quillora::recordingcore

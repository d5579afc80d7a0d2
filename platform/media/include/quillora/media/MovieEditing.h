#pragma once
// Editing an HEVC movie without re-encoding it all. A smart cut copies the compressed frames of each
// kept stretch from its first key frame on and encodes only the few frames before that key frame
// (and, where asked, whole stretches whose pictures change) with encoder options that give the
// source's own parameter sets, so copied and encoded frames share one track description. A full
// render decodes every frame, lets the caller compose each output frame and encodes it anew.
// Sound is decoded, cut to the kept stretches sample by sample, optionally sped up with its pitch
// kept (atempo), and encoded once as AAC.
#include "quillora/media/MovieWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::media {

// The rendered frames' parameter sets would differ from the source's: copying is not possible.
class ParameterSetMismatch : public MediaError {
public:
    using MediaError::MediaError;
};

// An 8-bit 4:2:0 picture, planes packed without padding (chroma planes (w/2)×(h/2)).
struct YuvPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;
    void allocate(int w, int h);
};

struct MovieFacts {
    bool hasVideo = false;
    int width = 0;
    int height = 0;
    int fpsNum = 0; // the stream's own frame rate (from its timing description when it has one)
    int fpsDen = 1;
    double fps() const { return fpsDen > 0 ? double(fpsNum) / fpsDen : 0; }
    double duration = 0;        // seconds
    long long videoFrames = 0;
    int audioTracks = 0;
    std::string videoCodec;
};

// Throws MediaError when the file cannot be opened.
MovieFacts probeMovie(const std::filesystem::path& path);

struct EncoderOptions {
    std::string preset = "ultrafast";
    int crf = 23;
    std::string x265Params;
};

// Called for each rendered frame: the decoded source picture, the picture to fill, the source second.
using FrameComposer = std::function<void(const YuvPicture& source, YuvPicture& out, double sourceSeconds)>;

struct AudioPlan {
    bool keep = true;
    std::vector<std::pair<double, double>> ranges; // source seconds, in output order
    double tempo = 1;                              // 1.2 plays 20 % faster, pitch kept
};

struct EditPiece {
    double sourceStart = 0; // frames with sourceStart <= t < sourceEnd are kept
    double sourceEnd = 0;
    double outputStart = 0; // where sourceStart lands in the output
    // Empty: the stretch is copied (frames before its first key frame are encoded unchanged).
    // Set: every frame of the stretch is rendered through it.
    FrameComposer render;
};

struct SmartCutOptions {
    std::filesystem::path source;
    std::filesystem::path destination;
    std::vector<EditPiece> pieces;
    AudioPlan audio;
    EncoderOptions encoder; // the options the source was encoded with
    int threads = 0;        // decoder and encoder threads; 0 picks
    std::function<bool()> cancelled;
};

struct EditResult {
    long long framesWritten = 0;
    long long framesCopied = 0;
    long long framesEncoded = 0;
    int width = 0;
    int height = 0;
    int fpsNum = 0;
    int fpsDen = 1;
    bool hasAudio = false;
};

// The options a smart cut encodes the frames before a copied key frame with: the same stream
// description as `options` wherever the installed libx265 allows (the cut checks it and otherwise
// keeps `options`), a much cheaper search.
EncoderOptions quickSearchOptions(const EncoderOptions& options);

// Throws ParameterSetMismatch before writing when frames encoded with `encoder` could not share the
// source's track description, MediaError for any other failure.
EditResult smartCut(const SmartCutOptions& options);

struct RenderOptions {
    std::filesystem::path source;
    std::filesystem::path destination;
    int width = 0; // output size, even
    int height = 0;
    int fps = 30;
    long long frameCount = 0;
    // The source second shown at an output second (none: the first source frame).
    std::function<std::optional<double>(double outputSeconds)> sourceTime;
    FrameComposer compose; // empty: the source picture unchanged (sizes must match)
    AudioPlan audio;
    EncoderOptions encoder;
    int threads = 0;
    std::function<bool()> cancelled;
};

EditResult renderMovie(const RenderOptions& options);

// Leaves only errors in the codec libraries' own log (tools that print a result line).
void quietCodecLogs();

// The VPS, SPS and PPS of a stream description (hvcC or Annex B), in order; for tests and checks.
std::vector<std::vector<std::uint8_t>> hevcParameterSets(const std::vector<std::uint8_t>& extradata);
// The parameter sets a libx265 encoder with these options writes for this size and rate.
std::vector<std::vector<std::uint8_t>> encoderParameterSets(const EncoderOptions& options, int width, int height,
                                                            int fpsNum, int fpsDen);
// The parameter sets of a movie's video track.
std::vector<std::vector<std::uint8_t>> movieParameterSets(const std::filesystem::path& path);

} // namespace quillora::media

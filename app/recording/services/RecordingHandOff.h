#pragma once
// What a recording hands to AI apps: the drawing events collected while it runs, and the hand-off
// bundle built beside the movie when it stops. The recording session reaches both through this one
// interface; until the bundle builder exists, the stand-in collects nothing and every build fails
// (the stop pipeline logs the failure and goes on).
#include "quillora/recordingcore/RecordingStroke.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::recording {

class RecordingHandOff {
public:
    struct Word {
        double start = 0;
        double end = 0;
        std::string text;
    };
    struct Input {
        std::string recordingID;
        std::filesystem::path videoURL;
        std::filesystem::path bundleDirectory;
        double durationS = 0;
        bool hasAudio = false;
        std::string startedAt; // ISO 8601, UTC, no fractional seconds
        std::vector<Word> transcript;
    };

    virtual ~RecordingHandOff() = default;
    // A recording committed: the events of the previous one are dropped.
    virtual void clearEvents() = 0;
    // A finished stroke `t` seconds after the commit, on a captured area `width` × `height`.
    virtual void recordStroke(const recordingcore::RecordingAnnotationOverlay::Stroke& stroke, double t, double width,
                              double height) = 0;
    // Writes the bundle into `input.bundleDirectory` with the collected events; answers the
    // bundle's manifest. Throws on failure.
    virtual std::filesystem::path build(const Input& input) = 0;
    // Stops a frame extraction still running from an earlier build.
    virtual void cancelExtraction() = 0;
};

class UnavailableRecordingHandOff final : public RecordingHandOff {
public:
    void clearEvents() override {}
    void recordStroke(const recordingcore::RecordingAnnotationOverlay::Stroke&, double, double, double) override {}
    std::filesystem::path build(const Input&) override {
        throw std::runtime_error("the hand-off bundle builder is not available");
    }
    void cancelExtraction() override {}
};

} // namespace quillora::recording

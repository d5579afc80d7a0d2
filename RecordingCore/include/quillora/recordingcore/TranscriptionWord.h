#pragma once
// One narration word on the recording's timeline, as manifests, transcripts and the viewer use it.
#include <nlohmann/json.hpp>

#include <string>

namespace quillora::recordingcore {

struct TranscriptionWord {
    std::string text;
    double start = 0; // seconds from the start of the recording
    double end = 0;

    bool operator==(const TranscriptionWord&) const = default;
};

// {"text", "start", "end"}; reading requires all three (throws nlohmann::json::exception otherwise).
void to_json(nlohmann::json& json, const TranscriptionWord& word);
void from_json(const nlohmann::json& json, TranscriptionWord& word);

} // namespace quillora::recordingcore

template <>
struct std::hash<quillora::recordingcore::TranscriptionWord> {
    std::size_t operator()(const quillora::recordingcore::TranscriptionWord& w) const noexcept {
        std::size_t h = std::hash<std::string>{}(w.text);
        h ^= std::hash<double>{}(w.start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<double>{}(w.end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

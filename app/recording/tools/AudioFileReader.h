#pragma once
// Reads the audio of any file FFmpeg opens (a WAV, a movie's audio track) as 48 kHz interleaved
// float buffers, the way the microphone hands them over.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillora::recording::tools {

struct AudioFileChunk {
    std::vector<float> samples;
    int channels = 0;
};

// Calls `chunk` for every decoded stretch. `track`: the index among the audio streams, -1 for
// the last one. Returns false with `error` set when the file has no such audio or cannot be read.
bool readAudioFile(const std::string& path, int track, const std::function<void(AudioFileChunk&)>& chunk,
                   std::string& error);

} // namespace quillora::recording::tools

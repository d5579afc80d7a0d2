#include "quillora/audio/AudioCapture.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <time.h>

namespace quillora::audio {

namespace {

std::int64_t monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

class FileAudioCapture : public AudioCapture {
public:
    explicit FileAudioCapture(std::vector<FileSource> sources) : sources_(std::move(sources)) {}
    ~FileAudioCapture() override { stop(); }

    std::vector<SourceInfo> open(bool microphone, bool system) override {
        opened_.clear();
        std::vector<SourceInfo> out;
        for (int pass = 0; pass < 2; ++pass) {
            const SourceKind kind = pass == 0 ? SourceKind::system : SourceKind::microphone;
            if ((kind == SourceKind::system && !system) || (kind == SourceKind::microphone && !microphone)) continue;
            for (const auto& s : sources_) {
                if (s.kind != kind) continue;
                std::ifstream probe(s.path, std::ios::binary);
                if (!probe) continue;
                opened_.push_back(s);
                out.push_back({kind, s.path, false});
                break;
            }
        }
        return out;
    }

    void start(Handler handler) override {
        stop();
        stopping_ = false;
        for (const auto& source : opened_) {
            threads_.emplace_back([this, source, handler] {
                std::ifstream in(source.path, std::ios::binary);
                const long long chunk = source.sampleRate / 100; // 10 ms
                std::vector<float> samples(static_cast<size_t>(chunk * source.channels));
                const std::int64_t start = monotonicNow();
                long long position = 0;
                while (true) {
                    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
                    long long frames = in.gcount() / (4 * source.channels);
                    if (frames == 0 && source.loop) {
                        in.clear();
                        in.seekg(0);
                        continue;
                    }
                    if (frames == 0) return;
                    const std::int64_t at = start + position * 1'000'000'000LL / source.sampleRate;
                    const std::int64_t due = at + frames * 1'000'000'000LL / source.sampleRate;
                    {
                        std::unique_lock lock(mutex_);
                        const auto wait = std::chrono::nanoseconds(std::max<std::int64_t>(0, due - monotonicNow()));
                        if (wake_.wait_for(lock, wait, [&] { return stopping_; })) return;
                    }
                    AudioBuffer buffer{samples.data(), frames, source.channels, source.sampleRate, at};
                    if (handler) handler(source.kind, buffer);
                    position += frames;
                }
            });
        }
    }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<FileSource> sources_, opened_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

} // namespace

std::unique_ptr<AudioCapture> makeFileAudioCapture(std::vector<FileSource> sources) {
    return std::make_unique<FileAudioCapture>(std::move(sources));
}

} // namespace quillora::audio

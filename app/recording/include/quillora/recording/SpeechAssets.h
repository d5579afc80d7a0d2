#pragma once
// The on-device speech model of this process: found in the folder the setting
// "Speech.modelDirectory" names (else Debian's US English model) and shared by every narration
// run. "Installed" means the folder holds the model's files whole (checked without loading the
// model or the recogniser's libraries) or the model loaded once. The model is large (about
// 80 MB), so it stays in memory only while streams use it and for a short while after the last
// one closes (the next recording, or the microphone switched on again, then reuses it); an idle app
// does not hold it.
#include "quillora/platform/OwnedThreads.h"
#include "quillora/recording/NarrationAudio.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillora::platform {
class Settings;
}

namespace quillora::recording {

class SpeechAssets : public std::enable_shared_from_this<SpeechAssets> {
public:
    explicit SpeechAssets(std::function<std::filesystem::path()> modelDirectory,
                          std::chrono::milliseconds keepAfterLastStream = std::chrono::seconds(60));
    // The process's assets, reading the folder from the standard settings.
    static std::shared_ptr<SpeechAssets> shared();
    static std::filesystem::path modelDirectory(platform::Settings& settings);

    // Whether the model folder holds a model (cheap: no loading).
    bool present() const;
    // The model, loaded when nothing holds it (about a second). Null when it does not load; a
    // model that failed once is not tried again.
    std::shared_ptr<speech::SpeechModel> load();
    // The model if it is in memory now.
    std::shared_ptr<speech::SpeechModel> loaded() const;
    // Checks the model's files without loading them (a few small reads): true when they are all
    // there and look whole; then the model counts as verified and its locale is known.
    bool check();
    // Whether the model's files checked whole, or the model loaded, at least once in this process.
    bool verified() const;
    // The locale of the model ("en-US"), none before it was first checked or loaded.
    std::optional<std::string> locale() const;
    // Streams on the model (the factory loads it when needed); each stream keeps it in memory.
    SpeechStreamFactory streamFactory();

private:
    std::shared_ptr<void> lease(std::shared_ptr<speech::SpeechModel> model);
    void endLease();

    std::function<std::filesystem::path()> directory_;
    std::chrono::milliseconds keepAfterLastStream_;
    mutable std::mutex lock_;
    std::weak_ptr<speech::SpeechModel> model_;
    // Held while streams are open and until the grace after the last one has passed.
    std::shared_ptr<speech::SpeechModel> held_;
    int leases_ = 0;
    std::uint64_t leaseGeneration_ = 0;
    std::optional<std::string> locale_;
    bool verified_ = false;
    bool failed_ = false;
    platform::OwnedThreads releaser_;
};

} // namespace quillora::recording

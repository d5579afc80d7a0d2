#pragma once
// The on-device speech model of this process: found in the folder the setting
// "Speech.modelDirectory" names (else Debian's US English model), loaded once and shared by every
// narration run. "Installed" means the folder exists and its model loads.
#include "quillora/recording/NarrationAudio.h"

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
    explicit SpeechAssets(std::function<std::filesystem::path()> modelDirectory);
    // The process's assets, reading the folder from the standard settings.
    static std::shared_ptr<SpeechAssets> shared();
    static std::filesystem::path modelDirectory(platform::Settings& settings);

    // Whether the model folder holds a model (cheap: no loading).
    bool present() const;
    // The loaded model; loads it on first use (about a second). Null when it does not load.
    std::shared_ptr<speech::SpeechModel> load();
    // The model if it is loaded already.
    std::shared_ptr<speech::SpeechModel> loaded() const;
    // The locale of the model ("en-US"), none before loading.
    std::optional<std::string> locale() const;
    // Streams on the loaded model (the factory loads it when needed).
    SpeechStreamFactory streamFactory();

private:
    std::function<std::filesystem::path()> directory_;
    mutable std::mutex lock_;
    std::shared_ptr<speech::SpeechModel> model_;
    bool failed_ = false;
};

} // namespace quillora::recording

#include "quillora/recording/SpeechAssets.h"

#include <quillora/platform/Logger.h>
#include <quillora/platform/Settings.h>

#include <cmath>

namespace quillora::recording {

float audioBufferPeak(const MicrophoneBuffer& buffer) {
    float peak = 0;
    for (float s : buffer.samples) {
        if (std::isfinite(s)) peak = std::max(peak, std::abs(s));
    }
    return peak;
}

SpeechAssets::SpeechAssets(std::function<std::filesystem::path()> modelDirectory)
    : directory_(std::move(modelDirectory)) {}

std::filesystem::path SpeechAssets::modelDirectory(platform::Settings& settings) {
    const QString named = settings.stringValue(QStringLiteral("Speech.modelDirectory"));
    if (!named.isEmpty()) return named.toStdString();
    return speech::SpeechModel::defaultDirectory();
}

std::shared_ptr<SpeechAssets> SpeechAssets::shared() {
    static auto assets = std::make_shared<SpeechAssets>([] { return modelDirectory(platform::Settings::standard()); });
    return assets;
}

bool SpeechAssets::present() const {
    std::error_code ec;
    const auto dir = directory_();
    return std::filesystem::is_directory(dir, ec);
}

std::shared_ptr<speech::SpeechModel> SpeechAssets::load() {
    std::lock_guard guard(lock_);
    if (model_ || failed_) return model_;
    std::string error;
    model_ = speech::SpeechModel::load(directory_(), &error);
    if (!model_) {
        failed_ = true;
        platform::Logger("com.quillora.recording", "speech-analyzer")
            .error("Speech model did not load: " + platform::Logger::redact({error}));
    }
    return model_;
}

std::shared_ptr<speech::SpeechModel> SpeechAssets::loaded() const {
    std::lock_guard guard(lock_);
    return model_;
}

std::optional<std::string> SpeechAssets::locale() const {
    std::lock_guard guard(lock_);
    if (!model_) return std::nullopt;
    return model_->locale();
}

SpeechStreamFactory SpeechAssets::streamFactory() {
    return [self = shared_from_this()]() -> std::unique_ptr<speech::SpeechStream> {
        auto model = self->load();
        if (!model) return nullptr;
        return model->openStream();
    };
}

} // namespace quillora::recording

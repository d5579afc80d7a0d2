/*
 * Locates, checks and loads the speech model, and decides how long it stays in memory. The model
 * is remembered through a weak pointer, so callers share one copy while somebody holds it. Streams
 * made by streamFactory() carry a lease that pins the model in held_; when the last lease ends, a
 * background thread waits keepAfterLastStream_ and then lets go. The model and lease state is
 * guarded by lock_. The object must be owned by a shared_ptr, since the factory and the leases
 * take pointers from it.
 */
#include "quillora/recording/SpeechAssets.h"

#include <quillora/platform/Logger.h>
#include <quillora/platform/Settings.h>

#include <cmath>

namespace quillora::recording {

// Samples that are NaN or infinite are skipped, and an empty buffer gives 0. For -0.8, 0.3 and NaN
// the peak is 0.8.
float audioBufferPeak(const MicrophoneBuffer& buffer) {
    float peak = 0;
    for (float s : buffer.samples) {
        if (std::isfinite(s)) peak = std::max(peak, std::abs(s));
    }
    return peak;
}

SpeechAssets::SpeechAssets(std::function<std::filesystem::path()> modelDirectory,
                           std::chrono::milliseconds keepAfterLastStream)
    : directory_(std::move(modelDirectory)), keepAfterLastStream_(keepAfterLastStream) {}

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
    // With an error code passed in, a path that cannot be examined gives false and not an
    // exception.
    std::error_code ec;
    const auto dir = directory_();
    return std::filesystem::is_directory(dir, ec);
}

std::shared_ptr<speech::SpeechModel> SpeechAssets::load() {
    // Held through the whole load, so two threads asking together cannot load the model twice. The
    // other methods that take lock_ wait meanwhile.
    std::lock_guard guard(lock_);
    if (auto model = model_.lock()) return model;
    // A failed load is remembered, and later calls return null without trying the files again.
    if (failed_) return nullptr;
    std::string error;
    auto model = speech::SpeechModel::load(directory_(), &error);
    if (!model) {
        failed_ = true;
        platform::Logger("com.quillora.recording", "speech-analyzer")
            .error("Speech model did not load: " + platform::Logger::redact({error}));
        return nullptr;
    }
    verified_ = true;
    locale_ = model->locale();
    model_ = model;
    return model;
}

bool SpeechAssets::check() {
    std::string error;
    const auto locale = speech::SpeechModel::check(directory_(), &error);
    // Taken after the files have been examined, so that other threads are not held up by disk
    // work.
    std::lock_guard guard(lock_);
    if (!locale) {
        platform::Logger("com.quillora.recording", "speech-analyzer")
            .info("Speech model files incomplete: " + platform::Logger::redact({error}));
        // A failed check does not withdraw an earlier success: once verified_ is true, the answer
        // stays true.
        return verified_;
    }
    verified_ = true;
    locale_ = *locale;
    return true;
}

std::shared_ptr<speech::SpeechModel> SpeechAssets::loaded() const {
    std::lock_guard guard(lock_);
    return model_.lock();
}

bool SpeechAssets::verified() const {
    std::lock_guard guard(lock_);
    return verified_;
}

std::optional<std::string> SpeechAssets::locale() const {
    std::lock_guard guard(lock_);
    return locale_;
}

std::shared_ptr<void> SpeechAssets::lease(std::shared_ptr<speech::SpeechModel> model) {
    {
        std::lock_guard guard(lock_);
        ++leases_;
        ++leaseGeneration_;
        held_ = std::move(model);
    }
    // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy ends the
    // lease. The weak pointer lets a lease outlive this object, in which case ending it does
    // nothing.
    return std::shared_ptr<void>(nullptr, [weak = weak_from_this()](void*) {
        if (auto self = weak.lock()) self->endLease();
    });
}

void SpeechAssets::endLease() {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (--leases_ > 0) return;
        // The number tells this release from later ones. If it is 2 here and another stream opens
        // (3) and closes (4) during the wait, this thread wakes to find no leases but 4 instead of
        // 2, and leaves the model to the later release.
        generation = ++leaseGeneration_;
    }
    releaser_.start("quillora-speech", [weak = weak_from_this(), generation, wait = keepAfterLastStream_](std::stop_token token) {
        if (!platform::OwnedThreads::sleepFor(token, wait)) return;
        auto self = weak.lock();
        if (!self) return;
        // Declared outside the locked block, so if this is the last reference the model is
        // destroyed after the lock has been released.
        std::shared_ptr<speech::SpeechModel> dropped;
        {
            std::lock_guard guard(self->lock_);
            // A stream opened meanwhile (or a later release) owns the decision now.
            if (self->leases_ > 0 || self->leaseGeneration_ != generation) return;
            dropped = std::move(self->held_);
        }
    });
}

namespace {
// A stream that keeps the model in memory for as long as it lives.
class LeasedStream : public speech::SpeechStream {
public:
    LeasedStream(std::unique_ptr<speech::SpeechStream> stream, std::shared_ptr<void> lease)
        : stream_(std::move(stream)), lease_(std::move(lease)) {}
    // Members are destroyed in reverse order, which would end the lease before the stream.
    // Resetting the stream first keeps the model pinned until the stream is gone.
    ~LeasedStream() override { stream_.reset(); }
    speech::StreamProgress feed(std::span<const std::int16_t> samples) override { return stream_->feed(samples); }
    speech::StreamProgress finish() override { return stream_->finish(); }
    void interrupt() override { stream_->interrupt(); }
    void setDeadline(std::chrono::steady_clock::time_point at) override { stream_->setDeadline(at); }

private:
    std::unique_ptr<speech::SpeechStream> stream_;
    std::shared_ptr<void> lease_;
};
} // namespace

SpeechStreamFactory SpeechAssets::streamFactory() {
    return [self = shared_from_this()]() -> std::unique_ptr<speech::SpeechStream> {
        auto model = self->load();
        if (!model) return nullptr;
        auto stream = model->openStream();
        if (!stream) return nullptr;
        // The lease is taken once the stream is open, so a failed load or open leaves the lease
        // count untouched.
        return std::make_unique<LeasedStream>(std::move(stream), self->lease(std::move(model)));
    };
}

} // namespace quillora::recording

#pragma once
// Counts usage events per UTC day, keeps the counts in the settings across launches, and posts
// each day whose counts changed to the usage endpoint over HTTPS: 30 s after start, then hourly,
// while reporting is on and after the usage introduction was seen. No widgets.
//
// Threads: callers on any thread; the hourly timer, the settings writer and the HTTPS client each
// run one thread of the reporter's own, all joined when the reporter goes.
#include "updates/services/UpdatesServices.h"

#include <quillora/platform/http/HttpClient.h>
#include <quillora/policies/PrivacyCheckInCore.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillora::updates::usage {

// One thread that runs queued work in order; joined on destruction after the queue is drained.
class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    void async(std::function<void()> work);
    // Waits until everything queued so far has run.
    void drain();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    int running_ = 0;
    std::condition_variable idle_;
    std::thread thread_;
};

class UsageReporter final : public updates::UsageReporter {
public:
    static constexpr char storageKey[] = "com.quillora.usage.daily.v1";
    static constexpr char introKey[] = "com.quillora.privacy.hasSeenUsageIntro.v2";

    struct Options {
        // Where reports go; none (or not https) disables uploading, counting goes on.
        std::optional<std::string> endpoint;
        std::string version = "unknown";
        std::string extraCAFile;
        std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
        double firstCheckSeconds = 30;
        double intervalSeconds = 3600;
    };

    UsageReporter(policies::KeyValueStore& defaults, Options options);
    ~UsageReporter() override;

    void record(UsageEvent event) override;
    void recordEvent(std::optional<policies::UsageEvent> event);
    void enabledDidChange() override;
    void start() override;
    void checkAndUpload() override;

    // For tests: whether an upload is in flight, and waiting for the stored ledger to be written.
    bool isUploading() const;
    void flushStore() { saveQueue_.drain(); }
    policies::UsageLedger ledger() const;

private:
    bool countingAllowed() const;
    void save();
    void clearStored();
    void upload(std::vector<policies::UsageReport> reports);
    void handleUploadResult(const platform::http::Result& result, std::uint64_t requestID, const policies::UsageReport& sent,
                            std::vector<policies::UsageReport> rest);
    void timerLoop();

    policies::KeyValueStore& defaults_;
    policies::KeyValueCheckInEnabledStore enabled_;
    policies::KeyValueInstallIDStore install_;
    Options options_;
    mutable std::mutex lock_;
    policies::UsageLedger ledger_;
    std::optional<std::string> lastSaved_;
    std::shared_ptr<platform::http::Task> inFlight_;
    std::optional<std::uint64_t> requestID_;
    std::uint64_t nextRequestID_ = 1;
    bool timerStarted_ = false;
    bool stopping_ = false;
    std::condition_variable timerWake_;
    std::thread timer_;
    SerialQueue saveQueue_;
    std::unique_ptr<platform::http::Client> client_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The endpoint the application reports to: the setting "Usage.endpoint" when it is an https
// address, else the one set at build time (empty unless a release sets it), else none.
std::optional<std::string> usageEndpoint(const std::optional<std::string>& setting, const std::string& builtIn);

} // namespace quillora::updates::usage

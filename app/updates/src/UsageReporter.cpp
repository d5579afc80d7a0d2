#include "quillora/updates/UsageReporter.h"

#include <algorithm>

namespace quillora::updates::usage {

namespace {

bool isHttpsAddress(const std::string& url) {
    std::string head = url.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return head == "https://" && url.size() > 8;
}

policies::UsageEvent toPolicyEvent(UsageEvent event) {
    switch (event) {
    case UsageEvent::captures: return policies::UsageEvent::captures;
    case UsageEvent::annotationSaves: return policies::UsageEvent::annotationSaves;
    case UsageEvent::aiConnectionDays: return policies::UsageEvent::aiConnectionDays;
    case UsageEvent::iPadTransfers: return policies::UsageEvent::iPadTransfers;
    }
    return policies::UsageEvent::captures;
}

} // namespace

std::optional<std::string> usageEndpoint(const std::optional<std::string>& setting, const std::string& builtIn) {
    if (setting && isHttpsAddress(*setting)) return setting;
    if (isHttpsAddress(builtIn)) return builtIn;
    return std::nullopt;
}

// ------------------------------------------------------------------ serial queue

SerialQueue::SerialQueue() {
    thread_ = std::thread([this] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++running_;
            }
            job();
            {
                std::lock_guard guard(lock_);
                --running_;
            }
            idle_.notify_all();
        }
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::drain() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return jobs_.empty() && running_ == 0; });
}

// ------------------------------------------------------------------ reporter

UsageReporter::UsageReporter(policies::KeyValueStore& defaults, Options options)
    : defaults_(defaults), enabled_(defaults), install_(defaults), options_(std::move(options)) {
    lastSaved_ = defaults_.stringValue(storageKey);
    if (lastSaved_)
        if (auto stored = policies::UsageLedger::fromJson(*lastSaved_)) ledger_ = *stored;
    if (options_.endpoint && !isHttpsAddress(*options_.endpoint)) options_.endpoint.reset();
    client_ = std::make_unique<platform::http::Client>(platform::http::Client::Options{options_.extraCAFile});
}

UsageReporter::~UsageReporter() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        *alive_ = false;
    }
    timerWake_.notify_all();
    if (timer_.joinable()) timer_.join();
    // The client's worker may be finishing a completion that takes the lock: let it end first.
    client_.reset();
    saveQueue_.drain();
}

bool UsageReporter::countingAllowed() const {
    return enabled_.isEnabled() && defaults_.boolValue(introKey).value_or(false);
}

void UsageReporter::start() {
    {
        std::lock_guard guard(lock_);
        if (timerStarted_) return;
        timerStarted_ = true;
        timer_ = std::thread([this] { timerLoop(); });
    }
    recordEvent(std::nullopt);
}

void UsageReporter::timerLoop() {
    auto next = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options_.firstCheckSeconds));
    for (;;) {
        {
            std::unique_lock guard(lock_);
            if (timerWake_.wait_until(guard, next, [this] { return stopping_; })) return;
        }
        checkAndUpload();
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options_.intervalSeconds));
    }
}

void UsageReporter::record(UsageEvent event) { recordEvent(toPolicyEvent(event)); }

void UsageReporter::recordEvent(std::optional<policies::UsageEvent> event) {
    std::lock_guard guard(lock_);
    if (!countingAllowed()) return;
    ledger_.record(event, options_.now(), true);
    save();
}

void UsageReporter::checkAndUpload() {
    {
        std::lock_guard guard(lock_);
        if (!countingAllowed()) {
            if (inFlight_) inFlight_->cancel();
            inFlight_.reset();
            requestID_.reset();
            ledger_.reset();
            clearStored();
            return;
        }
        ledger_.record(std::nullopt, options_.now(), true);
        save();
        if (!options_.endpoint || inFlight_) return;
    }
    // The identifier store has its own lock; the two are never held together.
    const std::string id = install_.installID();
    std::lock_guard guard(lock_);
    if (!countingAllowed() || inFlight_ || stopping_) return;
    std::vector<policies::UsageReport> reports = ledger_.pendingReports(id, options_.version);
    if (reports.size() > 7) reports.resize(7);
    upload(std::move(reports));
}

void UsageReporter::upload(std::vector<policies::UsageReport> reports) {
    if (!countingAllowed() || !options_.endpoint || reports.empty() || stopping_) return;
    const policies::UsageReport first = reports.front();
    std::vector<policies::UsageReport> rest(reports.begin() + 1, reports.end());
    platform::http::Request request;
    request.method = "POST";
    request.url = *options_.endpoint;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = first.toJson();
    request.timeoutSeconds = 10;
    const std::uint64_t id = nextRequestID_++;
    requestID_ = id;
    std::weak_ptr<bool> alive = alive_;
    inFlight_ = client_->send(std::move(request), [this, alive, id, first, rest](const platform::http::Result& result) {
        auto token = alive.lock();
        if (!token) return;
        handleUploadResult(result, id, first, rest);
    });
}

void UsageReporter::handleUploadResult(const platform::http::Result& result, std::uint64_t requestID,
                                       const policies::UsageReport& sent, std::vector<policies::UsageReport> rest) {
    std::lock_guard guard(lock_);
    if (!*alive_ || requestID_ != requestID) return;
    requestID_.reset();
    inFlight_.reset();
    if (countingAllowed() && result.error.empty() && result.status == 204) {
        ledger_.acknowledge(sent);
        save();
        upload(std::move(rest));
    }
}

void UsageReporter::enabledDidChange() {
    std::lock_guard guard(lock_);
    if (enabled_.isEnabled()) return;
    if (inFlight_) inFlight_->cancel();
    inFlight_.reset();
    requestID_.reset();
    ledger_.reset();
    clearStored();
}

void UsageReporter::save() {
    const std::string bytes = ledger_.toJson();
    if (lastSaved_ && *lastSaved_ == bytes) return;
    lastSaved_ = bytes;
    saveQueue_.async([this, bytes] { defaults_.setString(storageKey, bytes); });
}

void UsageReporter::clearStored() {
    if (!lastSaved_) return;
    lastSaved_.reset();
    saveQueue_.async([this] { defaults_.remove(storageKey); });
}

bool UsageReporter::isUploading() const {
    std::lock_guard guard(lock_);
    return inFlight_ != nullptr;
}

policies::UsageLedger UsageReporter::ledger() const {
    std::lock_guard guard(lock_);
    return ledger_;
}

} // namespace quillora::updates::usage

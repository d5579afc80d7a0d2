#include "quillora/transport/BonjourServiceBrowser.h"

#include <utility>

namespace quillora::transport {

using platform::net::BrowserState;
using Code = BonjourServiceBrowserError::Code;

DiscoveredPeerStream::~DiscoveredPeerStream() { stop(); }

std::optional<DiscoveredPeer> DiscoveredPeerStream::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock guard(channel_->lock_);
    auto ready = [&] { return !channel_->buffer_.empty() || channel_->finished_; };
    if (deadline) channel_->changed_.wait_until(guard, *deadline, ready);
    else channel_->changed_.wait(guard, ready);
    if (channel_->buffer_.empty()) return std::nullopt;
    auto peer = std::move(channel_->buffer_.front());
    channel_->buffer_.pop_front();
    return peer;
}

bool DiscoveredPeerStream::finished() const {
    std::lock_guard guard(channel_->lock_);
    return channel_->finished_;
}

void DiscoveredPeerStream::stop() {
    channel_->finish();
    std::call_once(terminated_, [&] {
        if (onTermination_) onTermination_();
    });
}

void DiscoveredPeerStream::Channel::yield(const DiscoveredPeer& peer) {
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        buffer_.push_back(peer);
    }
    changed_.notify_all();
}

void DiscoveredPeerStream::Channel::finish() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::shared_ptr<BonjourServiceBrowser> BonjourServiceBrowser::create(std::string serviceType, Log log,
                                                                     BackendFactory makeBackend) {
    return std::shared_ptr<BonjourServiceBrowser>(new BonjourServiceBrowser(makeBackend(serviceType), std::move(log)));
}

BonjourServiceBrowser::~BonjourServiceBrowser() {
    // The backend's handlers hold this browser weakly; ending the backend first means none of them
    // is still running once the members go.
    backend_.reset();
    if (peerContinuation_) peerContinuation_->finish();
}

void BonjourServiceBrowser::start() {
    std::future<void> ready;
    {
        std::lock_guard guard(lock_);
        if (started_ || isCancelled_) throw BonjourServiceBrowserError(Code::cancelled, {});
        started_ = true;
        startContinuation_.emplace();
        ready = startContinuation_->get_future();
    }
    std::weak_ptr<BonjourServiceBrowser> weak = weak_from_this();
    backend_->start({
        [weak](BrowserState state, const std::string& error) {
            if (auto self = weak.lock()) self->onState(state, error);
        },
        [weak](const std::vector<platform::net::BrowseEndpoint>& results) {
            if (auto self = weak.lock()) self->onResults(results);
        },
    });
    ready.get();
}

void BonjourServiceBrowser::onState(BrowserState state, const std::string& error) {
    if (log_) {
        std::string line = "state -> " + std::string(platform::net::describe(state));
        if (state == BrowserState::failed) line += "(" + error + ")";
        log_(line);
    }
    std::optional<std::promise<void>> waiting;
    std::shared_ptr<DiscoveredPeerStream::Channel> stream;
    {
        std::lock_guard guard(lock_);
        switch (state) {
        case BrowserState::ready:
            waiting = std::exchange(startContinuation_, std::nullopt);
            break;
        case BrowserState::failed:
        case BrowserState::cancelled:
            waiting = std::exchange(startContinuation_, std::nullopt);
            stream = std::exchange(peerContinuation_, nullptr);
            isCancelled_ = true;
            break;
        case BrowserState::setup:
        case BrowserState::waiting:
            break;
        }
    }
    if (waiting) {
        if (state == BrowserState::ready) waiting->set_value();
        else if (state == BrowserState::failed)
            waiting->set_exception(std::make_exception_ptr(BonjourServiceBrowserError(Code::startFailed, error)));
        else waiting->set_exception(std::make_exception_ptr(BonjourServiceBrowserError(Code::cancelled, {})));
    }
    if (stream) stream->finish();
}

void BonjourServiceBrowser::onResults(const std::vector<platform::net::BrowseEndpoint>& results) {
    if (log_) log_("results count=" + std::to_string(results.size()));
    std::vector<DiscoveredPeer> peers;
    for (const auto& result : results)
        if (const auto* service = std::get_if<platform::net::ServiceEndpoint>(&result))
            peers.push_back(DiscoveredPeer{*service, service->name});
    // Yielding under the lock keeps the order of results across changes.
    std::lock_guard guard(lock_);
    if (isCancelled_) return;
    if (!peerContinuation_) {
        bufferedResults_.insert(bufferedResults_.end(), peers.begin(), peers.end());
        return;
    }
    for (const auto& peer : peers) peerContinuation_->yield(peer);
}

std::unique_ptr<DiscoveredPeerStream> BonjourServiceBrowser::discoveredPeers() {
    auto channel = std::make_shared<DiscoveredPeerStream::Channel>();
    {
        std::lock_guard guard(lock_);
        if (isCancelled_) {
            // A closed browser yields nothing more; what it had found before closing is still handed out.
            for (const auto& peer : bufferedResults_) channel->yield(peer);
            bufferedResults_.clear();
            channel->finish();
        } else {
            peerContinuation_ = channel;
            for (const auto& peer : bufferedResults_) channel->yield(peer);
            bufferedResults_.clear();
        }
    }
    std::weak_ptr<BonjourServiceBrowser> weak = weak_from_this();
    return std::unique_ptr<DiscoveredPeerStream>(new DiscoveredPeerStream(channel, [weak] {
        if (auto self = weak.lock()) self->cancel();
    }));
}

void BonjourServiceBrowser::cancel() {
    std::shared_ptr<DiscoveredPeerStream::Channel> stream;
    {
        std::lock_guard guard(lock_);
        if (isCancelled_) return;
        isCancelled_ = true;
        stream = std::exchange(peerContinuation_, nullptr);
    }
    backend_->cancel();
    if (stream) stream->finish();
    // A start() that never began has no backend report to wait for.
}

} // namespace quillora::transport

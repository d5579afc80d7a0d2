#pragma once
// The tablet's side of discovery: browses one service type and hands every advertised service out
// as a DiscoveredPeer through a stream. Each change of the browse results re-reports the whole
// current set, so a service is delivered again with every later change and a withdrawn one simply
// stops appearing; consumers de-duplicate by equality or by serviceName.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillora/platform/net/ServiceBrowser.h"

namespace quillora::transport {

struct DiscoveredPeer {
    platform::net::ServiceEndpoint endpoint;
    std::string serviceName;
    bool operator==(const DiscoveredPeer&) const = default;
};

class BonjourServiceBrowserError : public std::runtime_error {
public:
    enum class Code { startFailed, cancelled };
    BonjourServiceBrowserError(Code code, std::string underlying)
        : std::runtime_error(code == Code::cancelled ? "browser cancelled before it was ready"
                                                     : "browser failed to start: " + underlying),
          code(code), underlying(std::move(underlying)) {}
    Code code;
    // The platform's error for startFailed; empty for cancelled.
    std::string underlying;
};

// The consumer's end of discoveredPeers(). Stopping it (or destroying it) stops the browser.
class DiscoveredPeerStream {
public:
    ~DiscoveredPeerStream();
    DiscoveredPeerStream(const DiscoveredPeerStream&) = delete;
    DiscoveredPeerStream& operator=(const DiscoveredPeerStream&) = delete;

    // The next peer in arrival order; none once the stream has finished and is drained (or at the deadline).
    std::optional<DiscoveredPeer> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    bool finished() const;
    // The consumer stops listening; the browser is cancelled.
    void stop();

    // The producing end, held by the browser.
    class Channel {
    public:
        void yield(const DiscoveredPeer& peer);
        void finish();

    private:
        friend class DiscoveredPeerStream;
        mutable std::mutex lock_;
        std::condition_variable changed_;
        std::deque<DiscoveredPeer> buffer_;
        bool finished_ = false;
    };

private:
    friend class BonjourServiceBrowser;
    DiscoveredPeerStream(std::shared_ptr<Channel> channel, std::function<void()> onTermination)
        : channel_(std::move(channel)), onTermination_(std::move(onTermination)) {}
    std::shared_ptr<Channel> channel_;
    std::function<void()> onTermination_;
    std::once_flag terminated_;
};

class BonjourServiceBrowser : public std::enable_shared_from_this<BonjourServiceBrowser> {
public:
    using Log = std::function<void(const std::string& line)>;
    using BackendFactory = std::function<std::unique_ptr<platform::net::ServiceBrowserBackend>(const std::string& serviceType)>;

    // Does not start browsing. The backend browses `serviceType` (such as "_qlora-pair._tcp") in the
    // default domain; by default through Avahi. `log`, when set, is called from the backend's
    // delivery context, never under the browser's lock.
    static std::shared_ptr<BonjourServiceBrowser> create(std::string serviceType, Log log = {},
                                                         BackendFactory makeBackend = platform::net::makeAvahiServiceBrowser);
    // Releasing the browser stops the platform browse as well; owners normally call cancel().
    ~BonjourServiceBrowser();

    // Returns once the browser is ready; throws BonjourServiceBrowserError when it fails or is
    // cancelled first (a cancel() from another thread ends a start() that is still waiting).
    // A browser is started once: a second start, or one after cancel(), throws cancelled.
    void start();
    // Results that arrived before the stream existed come first, in arrival order. Requested once.
    std::unique_ptr<DiscoveredPeerStream> discoveredPeers();
    // Synchronous and idempotent: stops browsing and finishes the stream.
    void cancel();

private:
    BonjourServiceBrowser(std::unique_ptr<platform::net::ServiceBrowserBackend> backend, Log log)
        : backend_(std::move(backend)), log_(std::move(log)) {}
    void onState(platform::net::BrowserState state, const std::string& error);
    void onResults(const std::vector<platform::net::BrowseEndpoint>& results);

    std::unique_ptr<platform::net::ServiceBrowserBackend> backend_;
    Log log_;
    std::mutex lock_;
    bool started_ = false;
    std::optional<std::promise<void>> startContinuation_;
    std::shared_ptr<DiscoveredPeerStream::Channel> peerContinuation_;
    std::vector<DiscoveredPeer> bufferedResults_;
    bool isCancelled_ = false;
};

} // namespace quillora::transport

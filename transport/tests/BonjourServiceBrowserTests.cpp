#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "quillora/transport/BonjourServiceBrowser.h"

using namespace quillora::transport;
using namespace quillora::platform::net;
using namespace std::chrono_literals;

namespace {

const std::string kPair = "_qlora-pair._tcp";

// A backend the test drives by hand, for platform reports the registry cannot produce.
class ScriptedBackend : public ServiceBrowserBackend {
public:
    struct Script {
        std::mutex lock;
        Handlers handlers;
        int cancels = 0;
        bool readyOnStart = true;
    };
    explicit ScriptedBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    void start(Handlers handlers) override {
        {
            std::lock_guard guard(script_->lock);
            script_->handlers = handlers;
        }
        handlers.onState(BrowserState::setup, {});
        if (script_->readyOnStart) handlers.onState(BrowserState::ready, {});
    }
    void cancel() override {
        Handlers handlers;
        {
            std::lock_guard guard(script_->lock);
            ++script_->cancels;
            handlers = script_->handlers;
        }
        if (handlers.onState) handlers.onState(BrowserState::cancelled, {});
    }

private:
    std::shared_ptr<Script> script_;
};

BonjourServiceBrowser::BackendFactory scripted(std::shared_ptr<ScriptedBackend::Script> script) {
    return [script](const std::string&) { return std::make_unique<ScriptedBackend>(script); };
}

BonjourServiceBrowser::BackendFactory inProcess(InProcessServiceRegistry& registry) {
    return [&registry](const std::string& type) { return makeInProcessServiceBrowser(registry, type); };
}

DiscoveredPeer peer(const std::string& name) { return DiscoveredPeer{ServiceEndpoint{name, kPair, "local.", "lo"}, name}; }

std::vector<DiscoveredPeer> take(DiscoveredPeerStream& stream, std::size_t count) {
    std::vector<DiscoveredPeer> out;
    while (out.size() < count) {
        auto next = stream.next(std::chrono::steady_clock::now() + 10s);
        if (!next) break;
        out.push_back(*next);
    }
    return out;
}

struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    BonjourServiceBrowser::Log callback() {
        return [this](const std::string& line) {
            std::lock_guard guard(lock);
            lines.push_back(line);
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard guard(lock);
        return lines;
    }
};

} // namespace

TEST(BonjourServiceBrowser, ResultsBeforeTheStreamComeFirstInArrivalOrderThenLiveOnes) {
    InProcessServiceRegistry registry;
    registry.advertise({"MAC-1", kPair, "local.", 4000});
    registry.advertise({"elsewhere", "_qlora-back._tcp", "local.", 4001});
    auto browser = BonjourServiceBrowser::create(kPair, {}, inProcess(registry));
    browser->start();
    registry.advertise({"MAC-2", kPair, "local.", 4002});

    auto stream = browser->discoveredPeers();
    // Two changes before the stream: the set at start, then the set after MAC-2.
    EXPECT_EQ(take(*stream, 3), (std::vector<DiscoveredPeer>{peer("MAC-1"), peer("MAC-1"), peer("MAC-2")}));

    // A withdrawal is no message of its own: the next change simply lacks the service.
    registry.withdraw("MAC-1", kPair);
    EXPECT_EQ(take(*stream, 1), (std::vector<DiscoveredPeer>{peer("MAC-2")}));
    registry.advertise({"MAC-3", kPair, "local.", 4003});
    EXPECT_EQ(take(*stream, 2), (std::vector<DiscoveredPeer>{peer("MAC-2"), peer("MAC-3")}));
    browser->cancel();
    EXPECT_FALSE(stream->next().has_value());
}

TEST(BonjourServiceBrowser, OnlyServiceEndpointsBecomePeers) {
    auto script = std::make_shared<ScriptedBackend::Script>();
    auto browser = BonjourServiceBrowser::create(kPair, {}, scripted(script));
    browser->start();
    script->handlers.onResults({HostPortEndpoint{"192.0.2.1", 4000}, ServiceEndpoint{"MAC-1", kPair, "local.", "wlan0"}});
    auto stream = browser->discoveredPeers();
    const auto found = stream->next(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->serviceName, "MAC-1");
    EXPECT_EQ(found->endpoint, (ServiceEndpoint{"MAC-1", kPair, "local.", "wlan0"}));
    browser->cancel();
    EXPECT_FALSE(stream->next().has_value());
}

TEST(BonjourServiceBrowser, SecondCancelDoesNothing) {
    auto script = std::make_shared<ScriptedBackend::Script>();
    Lines log;
    auto browser = BonjourServiceBrowser::create(kPair, log.callback(), scripted(script));
    browser->start();
    auto stream = browser->discoveredPeers();
    browser->cancel();
    browser->cancel();
    EXPECT_EQ(script->cancels, 1);
    EXPECT_TRUE(stream->finished());
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"state -> setup", "state -> ready", "state -> cancelled"}));
    // A closed browser is not restarted.
    EXPECT_THROW(browser->start(), BonjourServiceBrowserError);
}

TEST(BonjourServiceBrowser, ConsumerThatStopsListeningStopsBrowsing) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "stream destroyed" : "stream stopped");
        InProcessServiceRegistry registry;
        Lines log;
        auto browser = BonjourServiceBrowser::create(kPair, log.callback(), inProcess(registry));
        browser->start();
        auto stream = browser->discoveredPeers();
        if (destroy) stream.reset();
        else stream->stop();
        registry.advertise({"MAC-1", kPair, "local.", 4000});
        const auto lines = log.snapshot();
        EXPECT_EQ(lines.back(), "state -> cancelled");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "results count=1"), 0);
        EXPECT_THROW(browser->start(), BonjourServiceBrowserError);
    }
}

TEST(BonjourServiceBrowser, LogsEveryStateAndEveryResultCount) {
    InProcessServiceRegistry registry;
    Lines log;
    auto browser = BonjourServiceBrowser::create(kPair, log.callback(), inProcess(registry));
    browser->start();
    registry.advertise({"MAC-1", kPair, "local.", 4000});
    registry.advertise({"MAC-2", kPair, "local.", 4001});
    browser->cancel();
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"state -> setup", "state -> ready", "results count=1",
                                                        "results count=2", "state -> cancelled"}));
}

TEST(BonjourServiceBrowser, StartEndsWithThePlatformsReportBeforeReady) {
    struct Case {
        const char* name;
        BrowserState report;
        std::string error;
        BonjourServiceBrowserError::Code expected;
    };
    const std::vector<Case> cases{
        {"failed", BrowserState::failed, "Daemon not running", BonjourServiceBrowserError::Code::startFailed},
        {"cancelled", BrowserState::cancelled, "", BonjourServiceBrowserError::Code::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<ScriptedBackend::Script>();
        script->readyOnStart = false;
        auto browser = BonjourServiceBrowser::create(kPair, {}, scripted(script));
        // The platform reports from its own context while start() waits.
        auto started = std::async(std::launch::async, [&] { browser->start(); });
        while (true) {
            std::lock_guard guard(script->lock);
            if (script->handlers.onState) break;
        }
        // Results seen before the failure are still handed out; then the stream ends.
        script->handlers.onResults({ServiceEndpoint{"MAC-1", kPair, "local.", "lo"}});
        script->handlers.onState(c.report, c.error);
        try {
            started.get();
            ADD_FAILURE() << "start() returned";
        } catch (const BonjourServiceBrowserError& e) {
            EXPECT_EQ(e.code, c.expected);
            EXPECT_EQ(e.underlying, c.error);
        }
        auto stream = browser->discoveredPeers();
        EXPECT_EQ(stream->next(), std::optional<DiscoveredPeer>(peer("MAC-1")));
        EXPECT_FALSE(stream->next().has_value());
    }
}

TEST(BonjourServiceBrowser, CancelFromAnotherThreadEndsAWaitingStart) {
    auto script = std::make_shared<ScriptedBackend::Script>();
    script->readyOnStart = false;
    auto browser = BonjourServiceBrowser::create(kPair, {}, scripted(script));
    auto started = std::async(std::launch::async, [&] { browser->start(); });
    // Whether the cancel lands before start() or while it waits, start() ends as cancelled.
    browser->cancel();
    try {
        started.get();
        ADD_FAILURE() << "start() returned";
    } catch (const BonjourServiceBrowserError& e) {
        EXPECT_EQ(e.code, BonjourServiceBrowserError::Code::cancelled);
    }
}

TEST(BonjourServiceBrowser, FailureWhileBrowsingFinishesTheStreamWithoutError) {
    auto script = std::make_shared<ScriptedBackend::Script>();
    auto browser = BonjourServiceBrowser::create(kPair, {}, scripted(script));
    browser->start();
    auto stream = browser->discoveredPeers();
    script->handlers.onResults({ServiceEndpoint{"MAC-1", kPair, "local.", "lo"}});
    script->handlers.onState(BrowserState::failed, "network down");
    // Later results of a failed browse are dropped.
    script->handlers.onResults({ServiceEndpoint{"MAC-2", kPair, "local.", "lo"}});
    EXPECT_EQ(stream->next(), std::optional<DiscoveredPeer>(peer("MAC-1")));
    EXPECT_FALSE(stream->next().has_value());
    EXPECT_TRUE(stream->finished());
}

TEST(BonjourServiceBrowser, ConcurrentChangesArriveAsWholeSetsInOrder) {
    // Every delivered set is a prefix-closed snapshot: with services only ever added, set n has n peers.
    InProcessServiceRegistry registry;
    auto browser = BonjourServiceBrowser::create(kPair, {}, inProcess(registry));
    browser->start();
    auto stream = browser->discoveredPeers();
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::future<void>> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kEach; ++i) registry.advertise({"MAC-" + std::to_string(t) + "-" + std::to_string(i), kPair, "local.", 4000});
        }));
    for (auto& w : writers) w.get();
    constexpr std::size_t kTotal = kThreads * kEach;
    std::set<std::string> seen;
    for (std::size_t size = 1; size <= kTotal; ++size) {
        const auto batch = take(*stream, size);
        ASSERT_EQ(batch.size(), size);
        std::set<std::string> names;
        for (const auto& p : batch) names.insert(p.serviceName);
        EXPECT_TRUE(std::includes(names.begin(), names.end(), seen.begin(), seen.end()));
        seen = names;
    }
    browser->cancel();
}

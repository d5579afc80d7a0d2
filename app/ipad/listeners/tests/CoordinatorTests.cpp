// The listeners' own rules with an in-process registry, loopback TLS and a settable clock: window
// generations, the attempt limit, handshake deadlines, the frame limit before pairing, registration
// confirmation and retry, and the rotation of the TLS identity.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "ListenerTestSupport.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/handshake/PairingHandshake.h"
#include "quillora/session/ReconnectFlow.h"
#include "quillora/session/RevokeNotices.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/testing/Process.h"

using namespace quillora;
using namespace quillora::ipad::listeners;
using namespace quillora::ipad::listeners::testing;
using namespace std::chrono_literals;

namespace {

// A plain TCP connection that says nothing; closed when it goes.
struct RawSocket {
    int fd = -1;
    explicit RawSocket(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// Publishes nothing: its registrations are never confirmed.
class SilentPublisher : public platform::net::ServicePublisher {
public:
    std::unique_ptr<platform::net::ServicePublication> publish(const std::string&, const std::string&, std::uint16_t,
                                                               std::function<void(platform::net::RegistrationChange)>) override {
        ++published;
        return std::make_unique<platform::net::ServicePublication>();
    }
    std::atomic<int> published{0};
};

// Holds every publish until released: a daemon that does not answer while a window's listener
// thread is busy.
class HoldingPublisher : public platform::net::ServicePublisher {
public:
    std::unique_ptr<platform::net::ServicePublication> publish(const std::string&, const std::string&, std::uint16_t,
                                                               std::function<void(platform::net::RegistrationChange)>) override {
        std::unique_lock guard(lock);
        ++entered;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
        return std::make_unique<platform::net::ServicePublication>();
    }
    void release() {
        {
            std::lock_guard guard(lock);
            released = true;
        }
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
};

// A scripted publication whose changes the test sends: a daemon that goes away and comes back,
// or a connection to it that fails for good.
class ScriptedPublisher : public platform::net::ServicePublisher {
public:
    std::unique_ptr<platform::net::ServicePublication> publish(const std::string&, const std::string&, std::uint16_t,
                                                               std::function<void(platform::net::RegistrationChange)> onChange) override {
        std::lock_guard guard(lock);
        reports.push_back(std::move(onChange));
        reports.back()(platform::net::RegistrationChange::added);
        return std::make_unique<platform::net::ServicePublication>();
    }
    void send(platform::net::RegistrationChange change) {
        std::function<void(platform::net::RegistrationChange)> latest;
        {
            std::lock_guard guard(lock);
            latest = reports.back();
        }
        latest(change);
    }
    int publications() {
        std::lock_guard guard(lock);
        return static_cast<int>(reports.size());
    }
    std::mutex lock;
    std::vector<std::function<void(platform::net::RegistrationChange)>> reports;
};

} // namespace

// Closing a window never waits for its listener thread, whatever holds it (here a publish that does
// not return; a pairing finishing as the sheet closes holds it the same way): the thread is
// waited for on a thread of the coordinator's own.
TEST(PairingWindow, ClosingAWindowNeverWaitsForItsThread) {
    auto holding = std::make_shared<HoldingPublisher>();
    Rig rig([&](ListenerEnvironment& e) { e.publisher = holding; });
    rig.coordinator->startPairing();
    {
        std::unique_lock guard(holding->lock);
        ASSERT_TRUE(holding->changed.wait_for(guard, 30s, [&] { return holding->entered == 1; }));
    }
    auto stopped = std::async(std::launch::async, [&] { rig.coordinator->stopPairing(); });
    const bool returned = stopped.wait_for(30s) == std::future_status::ready;
    holding->release();
    stopped.get();
    EXPECT_TRUE(returned) << "closing the window waited for its listener thread";
    EXPECT_FALSE(rig.coordinator->currentQR());
    EXPECT_FALSE(rig.coordinator->isRegistered());
}

// A daemon that restarts: the publication reports its service removed, then added again, and the
// serving attempt goes on. A publication that fails for good ends the attempt, and the next one
// publishes anew.
TEST(ReconnectListener, FollowsItsPublicationThroughADaemonRestartAndAFailure) {
    LogCapture log;
    auto scripted = std::make_shared<ScriptedPublisher>();
    Rig rig([&](ListenerEnvironment& e) {
        e.publisher = scripted;
        e.timings.retryPause = 50ms;
    });
    rig.reconnect->start();
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->isRegistered() && log.contains("now discoverable"); }));
    scripted->send(platform::net::RegistrationChange::removed);
    ASSERT_TRUE(rig.main.waitFor([&] { return !rig.reconnect->isRegistered(); }));
    scripted->send(platform::net::RegistrationChange::added);
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->isRegistered(); }));
    EXPECT_EQ(scripted->publications(), 1) << "the attempt served on through the restart";
    scripted->send(platform::net::RegistrationChange::failed);
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("listener loop iteration ended cleanly — restarting (attempt 2)"); }));
    ASSERT_TRUE(rig.main.waitFor([&] { return scripted->publications() == 2 && rig.reconnect->isRegistered(); }));
}

TEST(PairingWindow, EachWindowHasItsOwnPayloadAndALateReportOfAnOldWindowChangesNothing) {
    LogCapture log;
    Rig rig;
    const auto first = rig.coordinator->startPairing();
    const auto oldGeneration = rig.coordinator->registrationGeneration();
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.coordinator->isRegistered(); }));
    const auto second = rig.coordinator->startPairing();
    EXPECT_NE(first.pairSessionId, second.pairSessionId);
    EXPECT_NE(first.macPairingNonce, second.macPairingNonce);
    EXPECT_GT(rig.coordinator->registrationGeneration(), oldGeneration);
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.coordinator->isRegistered(); }));
    // The first window's listener reports its service removed after the second window opened.
    rig.coordinator->setRegistered(false, oldGeneration);
    EXPECT_TRUE(rig.coordinator->isRegistered());
    EXPECT_EQ(second.type, "quillora-pair");
    EXPECT_EQ(second.serviceName, "_qlora-pair._tcp");
    EXPECT_EQ(second.macAppDeviceId, rig.coordinator->macAppDeviceId());
    EXPECT_EQ(log.countStarting("listening on port"), 2);
    rig.coordinator->stopPairing();
    EXPECT_FALSE(rig.coordinator->currentQR().has_value());
    EXPECT_FALSE(rig.coordinator->isRegistered());
}

// The signing key and the TLS identity are made by the first window (or reconnect attempt), not
// when the coordinator is made at launch: with no tablet paired, nothing generates a key.
TEST(SigningKeys, TheFirstWindowMakesThemAndALaterCoordinatorReadsTheSameKey) {
    LogCapture log;
    std::filesystem::path keyFile;
    Rig rig([&](ListenerEnvironment& e) { keyFile = e.supportFolder / "v6-identity-mac.key"; });
    EXPECT_FALSE(rig.coordinator->hasMadeKeys());
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    EXPECT_FALSE(log.contains("signing identity backed by"));

    const auto payload = rig.coordinator->startPairing();
    ASSERT_TRUE(rig.coordinator->currentQR().has_value());
    EXPECT_TRUE(rig.coordinator->hasMadeKeys());
    EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);
    EXPECT_EQ(payload.macSigningPublicKey, rig.coordinator->identity()->publicKeyBase64());
    EXPECT_EQ(log.count("signing identity backed by software keychain"), 1);
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.coordinator->isRegistered(); }));
    rig.coordinator->stopPairing();

    V6ListenerCoordinator again(rig.coordinator->environment());
    EXPECT_EQ(again.identity()->publicKeyBase64(), payload.macSigningPublicKey);
}

// A key file that cannot hold a key stops the coordinator at launch as before; one of the right
// size that still does not load (not a valid scalar) is found by the first window, which then
// opens nothing.
TEST(SigningKeys, AKeyFileThatDoesNotLoadOpensNoWindow) {
    const auto writeKey = [](std::string bytes) {
        return [bytes](ListenerEnvironment& e) {
            std::filesystem::create_directories(e.supportFolder);
            platform::writeFileAtomically(e.supportFolder / "v6-identity-mac.key", std::string_view(bytes));
        };
    };
    try {
        Rig rig(writeKey("short"));
        ADD_FAILURE() << "a five-byte key file was taken";
    } catch (const V6ListenerCoordinatorError& error) {
        EXPECT_NE(std::string(error.what()).find("V6 identity init failed"), std::string::npos) << error.what();
    }

    LogCapture log;
    Rig rig(writeKey(std::string(32, '\0')));
    rig.coordinator->startPairing();
    EXPECT_FALSE(rig.coordinator->currentQR().has_value());
    EXPECT_TRUE(log.contains("V6 identity init failed")) << ::testing::PrintToString(log.lines());
    EXPECT_THROW(rig.coordinator->identity(), V6ListenerCoordinatorError);
}

TEST(PairingWindow, RegistrationChangesNotifyOncePerRealChange) {
    Rig rig;
    int notices = 0;
    auto connection = rig.coordinator->registrationDidChange.connect([&] { ++notices; });
    rig.coordinator->setRegistered(true, std::nullopt);
    rig.coordinator->setRegistered(true, std::nullopt);
    rig.coordinator->setRegistered(false, std::nullopt);
    rig.coordinator->setRegistered(false, std::nullopt);
    EXPECT_EQ(notices, 2);
}

TEST(PairingWindow, TheSixthConnectionIsClosedWithoutTlsAndANewWindowCountsAfresh) {
    LogCapture log;
    Rig rig;
    rig.coordinator->startPairing();
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.port("_qlora-pair._tcp").has_value(); }));
    const auto port = *rig.port("_qlora-pair._tcp");
    for (int i = 0; i < 6; ++i) RawSocket closedAtOnce(port);
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("rate limit hit (6 attempts on this QR)"); }));
    EXPECT_EQ(log.count("incoming connection (attempt"), 5);
    EXPECT_TRUE(log.contains("incoming connection (attempt 5/5) — starting TLS"));
    // A tablet with the right code is refused in this window too ...
    const Peer peer = rig.makePeer("late");
    const auto payload = *rig.coordinator->currentQR();
    const auto refused = quillora::testing::runProcess(peer.args({"pair", pairing::QRCodec::encode(payload)}, port), 60s);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(rig.main.waitFor([&] { return log.contains("rate limit hit (7 attempts on this QR)"); }));
    // ... and pairs through a new window, whose count starts again.
    ASSERT_TRUE(rig.pair(peer, "Late Tablet"));
    EXPECT_EQ(rig.coordinator->pairAttemptCount(), 1);
}

TEST(PairingWindow, AConnectionThatNeverSpeaksIsCutAtTheDeadlineAndTheWindowStaysOpen) {
    LogCapture log;
    Rig rig([](ListenerEnvironment& e) { e.timings.handshakeDeadline = 1500ms; });
    rig.coordinator->startPairing();
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.port("_qlora-pair._tcp").has_value(); }));
    RawSocket silent(*rig.port("_qlora-pair._tcp"));
    ASSERT_GE(silent.fd, 0);
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("pair attempt failed"); }));
    // The same window still pairs a tablet that speaks.
    const Peer peer = rig.makePeer("after-silence");
    const auto payload = *rig.coordinator->currentQR();
    const auto result = quillora::testing::runProcess(
        peer.args({"pair", pairing::QRCodec::encode(payload)}, *rig.port("_qlora-pair._tcp")), 60s);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(rig.main.waitFor([&] { return rig.paired.size() == 1; }));
    EXPECT_EQ(rig.coordinator->pairAttemptCount(), 2);
}

TEST(PairingWindow, AHugeFrameBeforePairingIsRefusedByItsLengthWithoutWaitingForItsBytes) {
    LogCapture log;
    // A deadline far beyond the wait below: only the refusal by length can end the attempt in time.
    Rig rig([](ListenerEnvironment& e) { e.timings.handshakeDeadline = 120s; });
    rig.coordinator->startPairing();
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.port("_qlora-pair._tcp").has_value(); }));
    auto connection = transport::connectTo("127.0.0.1", *rig.port("_qlora-pair._tcp"),
                                           transport::TLSOptionsBuilder().makeOptions(
                                               transport::NullIdentitySource(), std::make_shared<transport::QRPinnedCertVerifier>()));
    connection->start(20s);
    // The length prefix of a 64 MiB frame, then a little of its body.
    pairing::Bytes raw = {0x04, 0x00, 0x00, 0x00};
    raw.resize(4 + 4096, '[');
    connection->connection()->send(raw);
    EXPECT_TRUE(rig.main.waitFor([&] { return log.contains("pair attempt failed"); }, 20s));
    EXPECT_TRUE(rig.paired.empty());
}

TEST(ReconnectListener, RetriesWhenTheRegistrationIsNeverConfirmed) {
    LogCapture log;
    auto silent = std::make_shared<SilentPublisher>();
    Rig rig([&](ListenerEnvironment& e) {
        e.publisher = silent;
        e.timings.registrationLimit = 300ms;
        e.timings.retryPause = 100ms;
    });
    rig.reconnect->start();
    rig.reconnect->start();  // a second start changes nothing
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("starting listener attempt 3"); }));
    EXPECT_GE(log.count("mDNS registration did not confirm within 0.300000 seconds — tearing down for retry"), 2);
    EXPECT_GE(log.count("listener attempt 1 failed: "), 1);
    EXPECT_TRUE(log.contains(" — retrying in 0.100000 seconds"));
    EXPECT_FALSE(rig.reconnect->isRegistered());
}

TEST(ReconnectListener, StoppingWhileTheRegistrationIsAwaitedDoesNotWaitOutItsLimit) {
    LogCapture log;
    auto silent = std::make_shared<SilentPublisher>();
    // A limit far beyond the bound below: only the stop can end the wait in time.
    Rig rig([&](ListenerEnvironment& e) {
        e.publisher = silent;
        e.timings.registrationLimit = 60s;
    });
    rig.reconnect->start();
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("awaiting mDNS registration"); }));
    const auto began = std::chrono::steady_clock::now();
    rig.reconnect.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_TRUE(log.contains("listener loop cancelled — exiting"));
    EXPECT_FALSE(log.contains("tearing down for retry"));
}

// Counts the publications of whatever backend it wraps.
class CountingPublisher : public platform::net::ServicePublisher {
public:
    explicit CountingPublisher(std::shared_ptr<platform::net::ServicePublisher> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<platform::net::ServicePublication> publish(const std::string& name, const std::string& type, std::uint16_t port,
                                                               std::function<void(platform::net::RegistrationChange)> onChange) override {
        ++published;
        return inner_->publish(name, type, port, std::move(onChange));
    }
    std::atomic<int> published{0};

private:
    std::shared_ptr<platform::net::ServicePublisher> inner_;
};

struct UnconfirmedBackend {
    const char* name;
    std::function<std::shared_ptr<platform::net::ServicePublisher>()> make;
};

void PrintTo(const UnconfirmedBackend& b, std::ostream* os) { *os << b.name; }

class ReconnectListenerWithoutADaemon : public ::testing::TestWithParam<UnconfirmedBackend> {};

// With a registration that never confirms (a daemon that never answers, or none on the bus), the
// listener tries again after the same pause each time, for as long as it runs: well past the eight
// failures after which it used to stop for good.
TEST_P(ReconnectListenerWithoutADaemon, RetriesForeverAtTheSamePause) {
    LogCapture log;
    auto counting = std::make_shared<CountingPublisher>(GetParam().make());
    Rig rig([&](ListenerEnvironment& e) {
        e.publisher = counting;
        e.timings.registrationLimit = 30ms;
        e.timings.retryPause = 10ms;
    });
    rig.reconnect->start();
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("starting listener attempt 20"); }, 60s));
    EXPECT_GE(log.count(" — retrying in 0.010000 seconds"), 19);
    EXPECT_EQ(log.count("waiting to be started again"), 0);
    EXPECT_GE(counting->published.load(), 19);
    EXPECT_FALSE(rig.reconnect->isRegistered());
    // Starting it again changes nothing: one loop goes on.
    rig.reconnect->start();
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("starting listener attempt 25"); }, 60s));
    EXPECT_EQ(log.count("starting listener attempt 21"), 1) << "a second loop";
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ReconnectListenerWithoutADaemon,
    ::testing::Values(UnconfirmedBackend{"silent_daemon", [] { return std::make_shared<SilentPublisher>(); }},
                      UnconfirmedBackend{"no_daemon_on_the_bus",
                                         [] {
                                             // A system bus nobody listens on.
                                             ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillora-no-bus", 1);
                                             return platform::net::makeAvahiServicePublisher();
                                         }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReconnectListener, AConfirmedListenerRegistersAndServesUntilItsStreamEnds) {
    LogCapture log;
    Rig rig;
    rig.reconnect->start();
    // The flag is set on the main thread, the confirmation logged by the listener's own thread.
    ASSERT_TRUE(rig.main.waitFor(
        [&] { return rig.reconnect->isRegistered() && log.contains("mDNS registration confirmed — now discoverable"); }));
    rig.reconnect->restartAttempt();
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("listener loop iteration ended cleanly — restarting (attempt 2)"); }));
    EXPECT_TRUE(rig.main.waitFor([&] { return log.count("mDNS registration confirmed") == 2 && rig.reconnect->isRegistered(); }));
}

// The identity is made anew exactly when it is 7 days old, on a clock the test sets: kept at
// 604,799 s, rotated at 604,800 s (once, telling its listeners), and the next 7 days count from the
// rotation; a clock set back keeps it.
TEST(TlsIdentity, RotatesWhenSevenDaysOldToTheSecond) {
    const pairing::Date t0 = pairing::Clock::from_time_t(1'780'000'000);
    auto now = std::make_shared<pairing::Date>(t0);
    RotatingTLSIdentity identity([now] { return *now; });
    int told = 0;
    identity.onRotated = [&told] { ++told; };
    const auto first = identity.snapshot();
    ASSERT_FALSE(first.publicKeyBase64.empty());

    *now = t0 + std::chrono::seconds(604'799);
    EXPECT_FALSE(identity.refreshIfNeeded());
    EXPECT_EQ(identity.snapshot().publicKeyBase64, first.publicKeyBase64);
    EXPECT_EQ(told, 0);

    *now = t0 + std::chrono::seconds(604'800);
    const auto second = identity.snapshot();
    EXPECT_NE(second.publicKeyBase64, first.publicKeyBase64);
    EXPECT_EQ(second.generation, first.generation + 1);
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(identity.refreshIfNeeded()) << "rotated twice at one moment";

    *now = t0 + std::chrono::seconds(604'800 + 604'799);
    EXPECT_FALSE(identity.refreshIfNeeded());
    *now = t0 - std::chrono::hours(24 * 30); // set back a month
    EXPECT_FALSE(identity.refreshIfNeeded());
    *now = t0 + std::chrono::seconds(2 * 604'800);
    EXPECT_TRUE(identity.refreshIfNeeded());
    EXPECT_EQ(told, 2);
}

TEST(TlsIdentity, ARotationRestartsBothListenersAndTabletsStillReconnect) {
    LogCapture log;
    auto offset = std::make_shared<std::atomic<long long>>(0);
    Rig rig([offset](ListenerEnvironment& e) {
        e.now = [offset] { return pairing::Clock::now() + std::chrono::seconds(offset->load()); };
    });
    const Peer peer = rig.makePeer("rotating");
    ASSERT_TRUE(rig.pair(peer, "Rotating Tablet"));
    rig.coordinator->startPairing();
    rig.reconnect->start();
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->isRegistered() && log.countStarting("listening on port") == 2; }));
    const auto before = rig.coordinator->tlsIdentity()->snapshot();
    offset->store(604'799);
    EXPECT_FALSE(rig.coordinator->tlsIdentity()->refreshIfNeeded());
    offset->store(604'800);
    EXPECT_TRUE(rig.coordinator->tlsIdentity()->refreshIfNeeded());
    const auto after = rig.coordinator->tlsIdentity()->snapshot();
    EXPECT_NE(before.publicKeyBase64, after.publicKeyBase64);
    EXPECT_EQ(after.publicKeyBase64.size(), 88u);
    ASSERT_TRUE(rig.main.waitFor([&] {
        return log.contains("starting listener attempt 2") && log.countStarting("listening on port") == 3 && rig.reconnect->isRegistered();
    }));
    const auto result = quillora::testing::runProcess(peer.args({"reconnect"}, *rig.port("_qlora-back._tcp")), 60s);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(rig.main.waitFor([&] { return rig.reconnected.size() == 1; }));
}

namespace {

// A tablet in this process: pairs through the window with the handshake's tablet role and keeps
// its side of the session.
struct InProcessTablet {
    std::shared_ptr<pairing::SigningIdentity> identity =
        std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    std::shared_ptr<pairing::TrustStore<pairing::TrustedMacV6>> store = std::make_shared<pairing::TrustStore<pairing::TrustedMacV6>>(
        std::make_shared<pairing::InMemoryTrustRecordPersistence<pairing::TrustedMacV6>>());
    std::shared_ptr<transport::NetworkConnectionAdapter> connection;
    std::shared_ptr<session::TransferSession> transfer;
    pairing::TrustedMacV6 record;

    void pair(Rig& rig, const std::string& deviceId) {
        const auto payload = rig.coordinator->startPairing();
        ASSERT_TRUE(rig.main.waitFor([&] { return rig.port("_qlora-pair._tcp").has_value(); }));
        auto verifier = std::make_shared<transport::QRPinnedCertVerifier>();
        connection = transport::connectTo("127.0.0.1", *rig.port("_qlora-pair._tcp"),
                                          transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(), verifier));
        connection->start(20s);
        connection->setReceiveTimeout(20s);
        handshake::IPadPairingInitiator initiator({payload, deviceId, "In-Process Tablet", verifier->observedLeafPublicKeyBase64().value_or("")},
                                                  identity, store, connection, [] { return pairing::Clock::now(); });
        record = initiator.run();
        connection->setReceiveTimeout(std::nullopt);
        session::TransferSession::Configuration config;
        config.pairId = record.pairId;
        config.sessionId = pairing::Uuid::random();
        config.receiveDirectory = rig.home.path() / ("tablet-" + deviceId);
        transfer = session::TransferSession::create(config, connection, *initiator.derivedSessionKey(),
                                                    std::make_shared<session::ReceiverState>(300));
        this->deviceId = deviceId;
    }

    // Comes back through the reconnect listener, dropping the pairing connection first.
    void reconnect(Rig& rig) {
        connection->cancel();
        transfer->waitForReceivingThreads(5s);
        auto verifier = std::make_shared<transport::QRPinnedCertVerifier>();
        connection = transport::connectTo("127.0.0.1", *rig.port("_qlora-back._tcp"),
                                          transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(), verifier));
        connection->start(20s);
        connection->setReceiveTimeout(20s);
        const auto result = session::ReconnectFlow().runInitiator(*store->get(record.pairId), *identity, *connection, deviceId,
                                                                  verifier->observedLeafPublicKeyBase64().value_or(""));
        connection->setReceiveTimeout(std::nullopt);
        session::TransferSession::Configuration config;
        config.pairId = result.pairId;
        config.sessionId = pairing::Uuid::random();
        config.receiveDirectory = rig.home.path() / ("tablet-back-" + deviceId);
        transfer = session::TransferSession::create(config, connection, result.sessionKey, std::make_shared<session::ReceiverState>(300));
    }
    std::string deviceId;
};

} // namespace

TEST(RevokeWatcher, ABadlySignedNoticeIsIgnoredAndTheTabletsSignedNoticeEndsThePairing) {
    LogCapture log;
    Rig rig;
    InProcessTablet tablet;
    tablet.pair(rig, "tablet-revoking");
    // The session is active before it starts listening for notices; its receive loop starts after.
    ASSERT_TRUE(rig.main.waitFor([&] {
        return rig.paired.size() == 1 && rig.coordinator->hasActiveTransferSession() && log.contains("receive: starting receive loop");
    }));
    // Signed by someone else: ignored, the session stays.
    pairing::SoftwareIdentity stranger(std::make_shared<pairing::InMemoryKeyBlobStore>());
    tablet.transfer->sendRevokeNotice(session::RevokeNoticeSigner::build(tablet.record.pairId, pairing::Clock::now(), stranger));
    ASSERT_TRUE(rig.main.waitFor([&] { return log.contains("revoke: received RevokeNotice with invalid signature — ignoring"); }));
    EXPECT_TRUE(rig.coordinator->hasActiveTransferSession());
    EXPECT_TRUE(rig.revoked.empty());
    // Signed by the tablet itself: the record is revoked, the session ends, the shell is told.
    tablet.transfer->sendRevokeNotice(session::RevokeNoticeSigner::build(tablet.record.pairId, pairing::Clock::now(), *tablet.identity));
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.revoked.size() == 1; }));
    EXPECT_EQ(rig.revoked[0], "tablet-revoking");
    EXPECT_FALSE(rig.coordinator->hasActiveTransferSession());
    EXPECT_EQ(rig.coordinator->trustStore()->get(tablet.record.pairId)->state, pairing::PairState::revoked);
    // A session lost to a revocation is not also reported as lost.
    rig.main.waitFor([] { return false; }, 300ms);
    EXPECT_EQ(rig.sessionsLost, 0);
    tablet.connection->cancel();
}

TEST(Forget, WithTwoLiveSessionsOnlyTheForgottenTabletsSessionEnds) {
    Rig rig;
    InProcessTablet back, front;
    back.pair(rig, "tablet-back");
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.paired.size() == 1; }));
    front.pair(rig, "tablet-front");
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.paired.size() == 2 && rig.coordinator->hasActiveTransferSession(); }));
    // "back" returns through the reconnect listener: two tablets, two live sessions.
    rig.reconnect->start();
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->isRegistered(); }));
    back.reconnect(rig);
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.reconnect->hasActiveTransferSession(); }));
    ASSERT_EQ(rig.coordinator->activeLiveSession()->record().iPadAppDeviceId, "tablet-front");

    // Forgetting "back" tells it over its own session and ends only that session.
    auto [id, notices] = back.transfer->incomingRevokeNotices();
    rig.coordinator->forget("tablet-back");
    const auto notice = notices->next(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->pairId, back.record.pairId);
    EXPECT_TRUE(session::RevokeNoticeSigner::verify(*notice, rig.coordinator->identity()->publicKeyBase64()));
    ASSERT_TRUE(rig.main.waitFor([&] { return !rig.revoked.empty(); }));
    EXPECT_EQ(rig.revoked, std::vector<std::string>{"tablet-back"});
    EXPECT_FALSE(rig.reconnect->hasActiveTransferSession());
    ASSERT_TRUE(rig.coordinator->hasActiveTransferSession());
    EXPECT_EQ(rig.coordinator->activeLiveSession()->record().iPadAppDeviceId, "tablet-front");
    EXPECT_EQ(rig.coordinator->trustStore()->get(front.record.pairId)->state, pairing::PairState::pairedActive);
    back.transfer->removeRevokeSubscriber(id);
    back.connection->cancel();
    front.connection->cancel();
}

TEST(ReceiveLoop, AFrameWithABadCodeSavesNothingAndEndsTheSession) {
    LogCapture log;
    Rig rig;
    InProcessTablet tablet;
    tablet.pair(rig, "tablet-tampering");
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.coordinator->hasActiveTransferSession(); }));
    // A frame that was not sealed with the session key.
    tablet.connection->send(pairing::Bytes(200, 0x42));
    ASSERT_TRUE(rig.main.waitFor([&] { return rig.sessionsLost == 1; }));
    EXPECT_FALSE(rig.coordinator->hasActiveTransferSession());
    EXPECT_TRUE(rig.received.empty());
    EXPECT_TRUE(log.contains("receive: loop ended: "));
    const auto incoming = rig.home.path() / ".quillora" / "v6-incoming-temp";
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(incoming, ec) || std::filesystem::is_empty(incoming, ec));
    tablet.connection->cancel();
}

// Which records a forget touches and what it writes to the log: only active pairings are revoked
// (all of the tablet's, so none is left trusted), anything else only logs that there is nothing to
// forget; device ids and pairing ids never reach the log in the clear.
struct ForgetCase {
    const char* name;
    std::vector<pairing::PairState> before; // the tablet's records
    std::vector<pairing::PairState> after;
    std::vector<std::string> lines;         // the "forget:" lines, private values as rendered
    bool reported;                          // the shell is told the tablet was revoked
};
void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }
class ForgetRecords : public ::testing::TestWithParam<ForgetCase> {};

TEST_P(ForgetRecords, OnlyActivePairingsAreRevokedAndTheLogKeepsIdsPrivate) {
    using pairing::PairState;
    const auto& c = GetParam();
    LogCapture log;
    Rig rig;
    const std::string deviceId = "tablet-7F3A-device";
    std::vector<pairing::Uuid> ids;
    for (const auto state : c.before) {
        pairing::TrustedIPadV6 record;
        record.pairId = pairing::Uuid::random();
        record.iPadAppDeviceId = deviceId;
        record.iPadDisplayName = "Tablet";
        record.state = state;
        rig.coordinator->trustStore()->upsert(record, pairing::Clock::now());
        ids.push_back(record.pairId);
    }
    // Another tablet's active pairing is never touched.
    pairing::TrustedIPadV6 other;
    other.pairId = pairing::Uuid::random();
    other.iPadAppDeviceId = "other-tablet";
    other.state = PairState::pairedActive;
    rig.coordinator->trustStore()->upsert(other, pairing::Clock::now());

    rig.coordinator->forget(deviceId);
    if (c.reported) {
        ASSERT_TRUE(rig.main.waitFor([&] { return !rig.revoked.empty(); }));
        EXPECT_EQ(rig.revoked, std::vector<std::string>{deviceId});
    } else {
        rig.main.waitFor([] { return false; }, 300ms);
        EXPECT_TRUE(rig.revoked.empty());
    }
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(rig.coordinator->trustStore()->get(ids[i])->state, c.after[i]) << "record " << i;
    EXPECT_EQ(rig.coordinator->trustStore()->get(other.pairId)->state, PairState::pairedActive);

    std::vector<std::string> forgetLines;
    for (const auto& line : log.lines())
        if (line.rfind("forget:", 0) == 0) forgetLines.push_back(line);
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back(line == "no-record" ? "forget: no pairedActive v6 record for iPadAppDeviceId=" + platform::Logger::redact({deviceId}) : line);
    EXPECT_EQ(forgetLines, expected);
    if (!platform::Logger::showsPrivate()) {
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find(deviceId), std::string::npos) << line;
            for (const auto& id : ids) EXPECT_EQ(line.find(id.toString()), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forget, ForgetRecords,
    ::testing::Values(
        ForgetCase{"stale", {pairing::PairState::staleNeedsRepair}, {pairing::PairState::staleNeedsRepair}, {"no-record"}, false},
        ForgetCase{"pending", {pairing::PairState::pairingPending}, {pairing::PairState::pairingPending}, {"no-record"}, false},
        ForgetCase{"revoked", {pairing::PairState::revoked}, {pairing::PairState::revoked}, {"no-record"}, false},
        ForgetCase{"activeBesideStale",
                   {pairing::PairState::staleNeedsRepair, pairing::PairState::pairedActive},
                   {pairing::PairState::staleNeedsRepair, pairing::PairState::revoked},
                   {"forget: local v6 record marked .revoked", "forget: reconnect-listener session torn down after revoke"},
                   true},
        ForgetCase{"pairedTwice",
                   {pairing::PairState::pairedActive, pairing::PairState::pairedActive},
                   {pairing::PairState::revoked, pairing::PairState::revoked},
                   {"forget: local v6 record marked .revoked", "forget: local v6 record marked .revoked",
                    "forget: reconnect-listener session torn down after revoke"},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

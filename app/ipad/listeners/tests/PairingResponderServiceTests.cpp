// The computer's side of one pairing attempt: where the service stands before, during and after
// a handshake, what it hands back, and how each way of failing reaches the caller.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quillora/handshake/PairingHandshake.h"
#include "quillora/ipad/listeners/PairingResponderServiceV6.h"
#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/TrustStore.h"
#include "quillora/transport/NetworkConnection.h"
#include "quillora/transport/TLSOptions.h"

using namespace quillora;
using namespace quillora::ipad::listeners;
using namespace std::chrono_literals;

namespace {

using Service = PairingResponderServiceV6;

std::shared_ptr<pairing::SigningIdentity> newIdentity() {
    return std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
}

template <typename Record>
std::shared_ptr<pairing::TrustStore<Record>> newStore() {
    return std::make_shared<pairing::TrustStore<Record>>(std::make_shared<pairing::InMemoryTrustRecordPersistence<Record>>());
}

// Both ends of one TLS connection on loopback: the tablet's and the computer's.
struct Loopback {
    transport::InMemoryTLSIdentitySource tls;
    transport::NetworkListenerAdapter listener{transport::TLSOptionsBuilder().makeOptions(tls, nullptr), transport::MessageFramer(1 << 20)};
    std::uint16_t port = listener.start();
    std::shared_ptr<transport::QRPinnedCertVerifier> verifier = std::make_shared<transport::QRPinnedCertVerifier>();
    std::shared_ptr<transport::NetworkConnectionAdapter> tablet, computer;

    Loopback() {
        tablet = transport::connectTo("127.0.0.1", port,
                                      transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(), verifier),
                                      transport::MessageFramer(1 << 20));
        auto started = std::async(std::launch::async, [&] { tablet->start(10s); });
        computer = listener.nextConnection(std::chrono::steady_clock::now() + 10s);
        computer->start(10s);
        started.get();
        tablet->setReceiveTimeout(20s);
        computer->setReceiveTimeout(20s);
    }
    ~Loopback() {
        tablet->cancel();
        computer->cancel();
        listener.cancel();
    }
};

struct Rig {
    std::shared_ptr<pairing::SigningIdentity> identity = newIdentity();
    std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> store = newStore<pairing::TrustedIPadV6>();
    std::unique_ptr<Service> service;
    explicit Rig(Service::HandshakeFactory handshake = {})
        : service(std::make_unique<Service>(identity, store, "mac-device", "Studio Desk", "Quillora-ABCD", std::move(handshake))) {}
};

// The tablet's side of the pairing, run on its own thread.
std::future<pairing::TrustedMacV6> tabletPairs(Loopback& loop, const pairing::QRPairingPayloadV6& payload) {
    return std::async(std::launch::async, [&loop, payload] {
        handshake::IPadPairingInitiator initiator({payload, "tablet-device", "Tablet", loop.verifier->observedLeafPublicKeyBase64().value_or("")},
                                                  newIdentity(), newStore<pairing::TrustedMacV6>(), loop.tablet,
                                                  [] { return pairing::Clock::now(); });
        return initiator.run();
    });
}

// A run that ends as the test says, optionally after the test lets it go.
struct ScriptedRun : PairingHandshakeRun {
    std::function<pairing::TrustedIPadV6()> body;
    std::optional<pairing::SymmetricKey> key;
    pairing::TrustedIPadV6 run() override { return body(); }
    std::optional<pairing::SymmetricKey> derivedSessionKey() const override { return key; }
};

pairing::TrustedIPadV6 someRecord() {
    pairing::TrustedIPadV6 record;
    record.pairId = pairing::Uuid::random();
    record.iPadAppDeviceId = "tablet-device";
    record.state = pairing::PairState::pairedActive;
    return record;
}

pairing::SymmetricKey someKey() {
    pairing::SymmetricKey key;
    key.bytes.fill(7);
    return key;
}

struct OwnFailure : std::runtime_error {
    OwnFailure() : std::runtime_error("the tablet's own failure") {}
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace

TEST(PairingResponderService, StartsIdleAndAdvertisingShowsTheSessionsPayload) {
    Rig rig;
    EXPECT_TRUE(std::holds_alternative<Service::Idle>(rig.service->state()));
    const auto before = pairing::Clock::now();
    const auto [session, payload] = rig.service->beginAdvertising();
    const auto advertisingState = rig.service->state();
    const auto* advertising = std::get_if<Service::Advertising>(&advertisingState);
    ASSERT_NE(advertising, nullptr);
    EXPECT_EQ(advertising->displayCode, session.displayCode);
    EXPECT_EQ(advertising->payload.pairSessionId, session.pairSessionId);
    EXPECT_EQ(payload.pairSessionId, session.pairSessionId);
    EXPECT_EQ(payload.displayCode, session.displayCode);
    EXPECT_EQ(payload.type, "quillora-pair");
    EXPECT_EQ(payload.schemaVersion, 6);
    EXPECT_EQ(payload.serviceName, "Quillora-ABCD");
    EXPECT_EQ(payload.macAppDeviceId, "mac-device");
    EXPECT_EQ(payload.macDisplayName, "Studio Desk");
    EXPECT_EQ(payload.macSigningPublicKey, rig.identity->publicKeyBase64());
    EXPECT_EQ(payload.macPairingNonce, session.nonceBase64());
    EXPECT_EQ(session.expiresAt - session.createdAt, std::chrono::duration_cast<pairing::Date::duration>(90s));
    EXPECT_GE(session.createdAt, before);
    EXPECT_EQ(payload.expiresAtMs, std::chrono::floor<std::chrono::milliseconds>(session.expiresAt.time_since_epoch()).count());
}

// The real handshake against a tablet over TLS: the same connection comes back, with the record
// the trust store holds and the key the tablet derived too.
TEST(PairingResponderService, AHandshakeThatSucceedsLeavesTheServicePairedWithTheRecord) {
    Rig rig;
    Loopback loop;
    const auto [session, payload] = rig.service->beginAdvertising();
    auto tablet = tabletPairs(loop, payload);
    const auto result = rig.service->accept(session, loop.computer, loop.tls.leafCertPublicKeyBase64().value_or(""));
    const auto tabletRecord = tablet.get();
    EXPECT_EQ(result.connection, loop.computer);
    EXPECT_EQ(result.trustedIPad.pairId, tabletRecord.pairId);
    EXPECT_EQ(result.trustedIPad.iPadAppDeviceId, "tablet-device");
    const auto pairedState = rig.service->state();
    const auto* paired = std::get_if<Service::Paired>(&pairedState);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->record, result.trustedIPad);
    ASSERT_TRUE(rig.store->get(result.trustedIPad.pairId));
    EXPECT_EQ(rig.store->get(result.trustedIPad.pairId)->state, pairing::PairState::pairedActive);
    EXPECT_NE(result.sessionKey, pairing::SymmetricKey{});
}

// A window that has run out: the handshake refuses it and the service keeps a readable text of why.
TEST(PairingResponderService, AnExpiredWindowEndsInErrorWithTheHandshakesOwnError) {
    Rig rig;
    Loopback loop;
    const auto session = pairing::PairSession::create(pairing::Clock::now() - 200s, 90);
    const auto payload = makePairingPayload(session, "Quillora-ABCD", "mac-device", "Studio Desk", rig.identity->publicKeyBase64());
    auto tablet = tabletPairs(loop, payload);
    try {
        rig.service->accept(session, loop.computer, loop.tls.leafCertPublicKeyBase64().value_or(""));
        FAIL() << "an expired window was accepted";
    } catch (const handshake::PairingHandshakeError& error) {
        EXPECT_EQ(error.code, handshake::PairingHandshakeError::Code::sessionExpired);
    }
    const auto failedState = rig.service->state();
    const auto* failed = std::get_if<Service::Error>(&failedState);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "PairingHandshakeError.sessionExpired");
    loop.computer->cancel();
    EXPECT_THROW(tablet.get(), std::exception);
    EXPECT_TRUE(rig.store->list().empty() || rig.store->listActive().empty());
}

// How a run ends, and what the caller and the state then show.
struct Ending {
    const char* name;
    bool throwsOwn;     // the run throws an error of its own kind
    bool withKey;       // the run leaves a key
    const char* stateText; // the error text, or nullptr for paired
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }
class PairingResponderEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(PairingResponderEndings, TheCallerGetsTheRunsOwnOutcomeAndTheStateRecordsIt) {
    const auto& e = GetParam();
    const auto record = someRecord();
    std::string tlsKeySeen = "unset";
    handshake::MacPairingResponder::Configuration configSeen;
    Rig rig([&](auto config, auto, auto, auto, std::string tlsKey) {
        configSeen = config;
        tlsKeySeen = tlsKey;
        auto run = std::make_unique<ScriptedRun>();
        run->body = [&]() -> pairing::TrustedIPadV6 {
            if (e.throwsOwn) throw OwnFailure();
            return record;
        };
        if (e.withKey) run->key = someKey();
        return run;
    });
    Loopback loop;
    const auto session = pairing::PairSession::create(pairing::Clock::now(), 90);
    try {
        const auto result = rig.service->accept(session, loop.computer, "");
        EXPECT_EQ(e.stateText, nullptr) << "accept succeeded";
        EXPECT_EQ(result.connection, loop.computer);
        EXPECT_EQ(result.trustedIPad, record);
        EXPECT_EQ(result.sessionKey, someKey());
    } catch (const OwnFailure&) {
        // The run's own kind of error reaches the caller, not a wrapper around it.
        EXPECT_TRUE(e.throwsOwn);
    } catch (const handshake::PairingHandshakeError& error) {
        EXPECT_FALSE(e.withKey);
        EXPECT_EQ(error.code, handshake::PairingHandshakeError::Code::internalError);
        EXPECT_EQ(error.text, "session key missing after handshake");
    }
    // The handshake is given the service's names, the window and the leaf key unchanged (even empty).
    EXPECT_EQ(tlsKeySeen, "");
    EXPECT_EQ(configSeen.macAppDeviceId, "mac-device");
    EXPECT_EQ(configSeen.macDisplayName, "Studio Desk");
    EXPECT_EQ(configSeen.serviceName, "Quillora-ABCD");
    EXPECT_EQ(configSeen.session, session);
    const auto state = rig.service->state();
    if (e.stateText) {
        const auto* failed = std::get_if<Service::Error>(&state);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->text, e.stateText);
    } else {
        const auto* paired = std::get_if<Service::Paired>(&state);
        ASSERT_NE(paired, nullptr);
        EXPECT_EQ(paired->record, record);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PairingResponderEndings,
    ::testing::Values(Ending{"recordAndKey", false, true, nullptr},
                      Ending{"recordWithoutKey", false, false, "PairingHandshakeError.internalError(\"session key missing after handshake\")"},
                      Ending{"ownError", true, false, "the tablet's own failure"}),
    [](const auto& info) { return std::string(info.param.name); });

// accept does not look at where the service stands: from each state it is handshaking at once,
// and a service that paired or failed pairs again.
class PairingResponderFromEveryState : public ::testing::TestWithParam<const char*> {};

TEST_P(PairingResponderFromEveryState, AcceptMovesToHandshakingAtOnce) {
    const std::string from = GetParam();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> block{false}, fail{false};
    Rig rig([&](auto, auto, auto, auto, std::string) {
        auto run = std::make_unique<ScriptedRun>();
        run->body = [&, released]() -> pairing::TrustedIPadV6 {
            if (block) released.wait();
            if (fail) throw OwnFailure();
            return someRecord();
        };
        run->key = someKey();
        return run;
    });
    Loopback loop;
    const auto session = pairing::PairSession::create(pairing::Clock::now(), 90);
    if (from == "advertising") rig.service->beginAdvertising();
    if (from == "paired") rig.service->accept(session, loop.computer, "");
    if (from == "error") {
        fail = true;
        EXPECT_THROW(rig.service->accept(session, loop.computer, ""), OwnFailure);
        fail = false;
    }
    block = true;
    auto accepting = std::async(std::launch::async, [&] { return rig.service->accept(session, loop.computer, ""); });
    EXPECT_TRUE(waitFor([&] { return std::holds_alternative<Service::Handshaking>(rig.service->state()); })) << "from " << from;
    release.set_value();
    const auto result = accepting.get();
    const auto pairedState = rig.service->state();
    const auto* paired = std::get_if<Service::Paired>(&pairedState);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(paired->record, result.trustedIPad);
}

INSTANTIATE_TEST_SUITE_P(States, PairingResponderFromEveryState, ::testing::Values("idle", "advertising", "paired", "error"),
                         [](const auto& info) { return std::string(info.param); });

TEST(PairingResponderService, FailuresAreDescribedByTheirKindAndCase) {
    EXPECT_EQ(describePairingFailure(handshake::PairingHandshakeError(handshake::PairingHandshakeError::Code::qrNonceHashMismatch)),
              "PairingHandshakeError.qrNonceHashMismatch");
    EXPECT_EQ(describePairingFailure(handshake::PairingHandshakeError(handshake::PairingHandshakeError::Code::unsupportedProtocolVersion, 5)),
              "PairingHandshakeError.unsupportedProtocolVersion(5)");
    EXPECT_EQ(describePairingFailure(pairing::HandshakeChannelError(pairing::HandshakeChannelError::Code::closed)),
              "HandshakeChannelError.closed");
    EXPECT_EQ(describePairingFailure(std::runtime_error("disk full")), "disk full");
}

// Whatever a run throws, the service does not stay at handshaking and the caller gets it as thrown.
TEST(PairingResponderService, AFailureOfNoKnownKindStillEndsInError) {
    Rig rig([](auto, auto, auto, auto, std::string) {
        auto run = std::make_unique<ScriptedRun>();
        run->body = []() -> pairing::TrustedIPadV6 { throw 42; };
        return run;
    });
    Loopback loop;
    EXPECT_THROW(rig.service->accept(pairing::PairSession::create(pairing::Clock::now(), 90), loop.computer, ""), int);
    const auto state = rig.service->state();
    const auto* failed = std::get_if<Service::Error>(&state);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "unknown error");
}

#include "quillora/ipad/listeners/NetworkListenerServiceV6.h"

#include <gtest/gtest.h>

#include <future>

#include "quillora/pairing/CanonicalJson.h"
#include "quillora/platform/net/ServiceBrowser.h"

using namespace quillora;
using namespace quillora::ipad::listeners;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<pairing::SigningIdentity> freshIdentity() {
    return std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
}

struct ServiceRig {
    platform::net::InProcessServiceRegistry registry;
    std::shared_ptr<pairing::SigningIdentity> mac = freshIdentity();
    std::shared_ptr<pairing::SigningIdentity> tablet = freshIdentity();
    pairing::Date now = pairing::Clock::now();
    NetworkListenerServiceV6 service{mac, "_qlora-test._tcp", "mac-device", platform::net::makeInProcessServicePublisher(registry),
                                     platform::net::ListenAddress::loopbackV4, [this] { return now; }};
    transport::InMemoryTLSIdentitySource tls;
    std::shared_ptr<transport::IncomingConnections> listener = service.start(tls);

    // A tablet's connection and the service's side of it, both started.
    std::pair<std::shared_ptr<transport::NetworkConnectionAdapter>, std::shared_ptr<transport::NetworkConnectionAdapter>> connect() {
        auto client = transport::connectTo(
            "127.0.0.1", service.state().port,
            transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(), std::make_shared<transport::QRPinnedCertVerifier>()));
        auto started = std::async(std::launch::async, [&] { client->start(20s); });
        auto server = listener->next(std::chrono::steady_clock::now() + 20s);
        if (!server) throw std::runtime_error("no connection");
        server->start(20s);
        started.get();
        return {client, server};
    }

    void send(transport::NetworkConnectionAdapter& c, const pairing::Json& json) { c.send(pairing::PlainEncoder::encode(json)); }
};

// Whether anything arrives on `client` within a short wait (a refused ping must get no answer).
bool answered(transport::NetworkConnectionAdapter& client) {
    client.setReceiveTimeout(300ms);
    try {
        client.receive();
        return true;
    } catch (const transport::NetworkConnectionError&) {
        return false;
    }
}

} // namespace

TEST(ListenerService, StartAdvertisesThePortAndStopWithdrawsEverything) {
    ServiceRig rig;
    const auto state = rig.service.state();
    ASSERT_EQ(state.kind, NetworkListenerServiceV6::State::Kind::advertising);
    EXPECT_NE(state.port, 0);
    const auto found = rig.registry.browse("_qlora-test._tcp");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serviceName, "mac-device");
    EXPECT_EQ(found[0].port, state.port);

    auto [client, server] = rig.connect();
    rig.send(*client, transport::Ping::make(*rig.tablet, rig.now).toJson());
    rig.service.answerPing(server, rig.tablet->publicKeyBase64());
    EXPECT_EQ(rig.service.activeConnection(), server);
    client->receive();  // the pong

    rig.service.stop();
    EXPECT_EQ(rig.service.state(), NetworkListenerServiceV6::State{});
    EXPECT_EQ(rig.service.activeConnection(), nullptr);
    EXPECT_TRUE(rig.registry.browse("_qlora-test._tcp").empty());
    EXPECT_EQ(rig.listener->next(std::chrono::steady_clock::now() + 1s), nullptr);
    EXPECT_THROW(client->receive(), transport::NetworkConnectionError) << "the answered connection was cancelled";
}

TEST(ListenerService, AnswersASignedPingWithAPongTheTabletCanVerify) {
    ServiceRig rig;
    auto [client, server] = rig.connect();
    const transport::Ping ping = transport::Ping::make(*rig.tablet, rig.now);
    rig.send(*client, ping.toJson());
    EXPECT_EQ(rig.service.answerPing(server, rig.tablet->publicKeyBase64()), ping);
    const auto pong = transport::Pong::fromJson(pairing::decode::parse(client->receive()));
    EXPECT_EQ(pong.pingNonce, ping.nonce);
    EXPECT_NE(pong.nonce, ping.nonce);
    EXPECT_NO_THROW(transport::PingPongCoordinator(60).verify(pong, ping.nonce, rig.mac->publicKeyBase64(), rig.now));
}

struct RefusedPing {
    const char* name;
    std::function<void(ServiceRig&, transport::NetworkConnectionAdapter&)> send;
    std::optional<transport::PingPongError::Code> code;  // none: not a ping at all
};

void PrintTo(const RefusedPing& p, std::ostream* os) { *os << p.name; }

class ListenerServiceRefusal : public ::testing::TestWithParam<RefusedPing> {};

TEST_P(ListenerServiceRefusal, SendsNothingAndKeepsTheConnection) {
    ServiceRig rig;
    auto [client, server] = rig.connect();
    GetParam().send(rig, *client);
    try {
        rig.service.answerPing(server, rig.tablet->publicKeyBase64());
        FAIL() << "the ping was accepted";
    } catch (const transport::PingPongError& e) {
        ASSERT_TRUE(GetParam().code.has_value());
        EXPECT_EQ(e.code, *GetParam().code);
    } catch (const std::exception&) {
        EXPECT_FALSE(GetParam().code.has_value());
    }
    EXPECT_FALSE(answered(*client));
    EXPECT_EQ(rig.service.activeConnection(), nullptr);
    // The same connection still serves a good ping afterwards.
    client->setReceiveTimeout(std::nullopt);
    rig.send(*client, transport::Ping::make(*rig.tablet, rig.now).toJson());
    EXPECT_NO_THROW(rig.service.answerPing(server, rig.tablet->publicKeyBase64()));
    EXPECT_TRUE(answered(*client));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerServiceRefusal,
    ::testing::Values(
        RefusedPing{"OlderThanAMinute",
                    [](ServiceRig& r, transport::NetworkConnectionAdapter& c) {
                        r.send(c, transport::Ping::make(*r.tablet, r.now - 61s).toJson());
                    },
                    transport::PingPongError::Code::stalePing},
        RefusedPing{"AMinuteAhead",
                    [](ServiceRig& r, transport::NetworkConnectionAdapter& c) {
                        r.send(c, transport::Ping::make(*r.tablet, r.now + 61s).toJson());
                    },
                    transport::PingPongError::Code::stalePing},
        RefusedPing{"SignedByAnotherKey",
                    [](ServiceRig& r, transport::NetworkConnectionAdapter& c) {
                        r.send(c, transport::Ping::make(*freshIdentity(), r.now).toJson());
                    },
                    transport::PingPongError::Code::signatureInvalid},
        RefusedPing{"NotJson",
                    [](ServiceRig&, transport::NetworkConnectionAdapter& c) { c.send(pairing::Bytes{'h', 'i'}); },
                    std::nullopt},
        RefusedPing{"JsonWithoutTheKeys",
                    [](ServiceRig& r, transport::NetworkConnectionAdapter& c) { r.send(c, pairing::Json{{"nonce", "x"}}); },
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenerService, AHugeDeclaredFrameIsRefusedBeforeItsBytesArrive) {
    ServiceRig rig;
    auto [client, server] = rig.connect();
    // The length prefix of a 64 MiB frame and none of its body: only a refusal by length can end
    // the receive.
    client->connection()->send(pairing::Bytes{0x04, 0x00, 0x00, 0x00});
    try {
        rig.service.answerPing(server, rig.tablet->publicKeyBase64());
        FAIL();
    } catch (const transport::NetworkConnectionError& e) {
        EXPECT_EQ(e.code, transport::NetworkConnectionError::Code::framingFailed);
    }
}

// Throughput of a file sent through a paired session over loopback TLS, beside a plain stream of the
// same bytes over the same TLS 1.3 cipher; and the time of one pairing handshake.
#include <benchmark/benchmark.h>

#include <future>

#include "quillora/handshake/InMemoryHandshakeChannel.h"
#include "quillora/handshake/PairingHandshake.h"
#include "quillora/platform/Paths.h"
#include "quillora/session/TransferSession.h"
#include "quillora/transport/NetworkConnection.h"

using namespace quillora;
using namespace std::chrono_literals;

namespace {
constexpr std::size_t kFileSize = 100 * 1024 * 1024;

struct LoopbackPair {
    transport::InMemoryTLSIdentitySource identity;
    transport::NetworkListenerAdapter listener{transport::TLSOptionsBuilder().makeOptions(identity, nullptr), transport::MessageFramer()};
    std::shared_ptr<transport::NetworkConnectionAdapter> client, server;
    LoopbackPair() {
        const auto port = listener.start();
        client = transport::connectTo("127.0.0.1", port,
                                      transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(),
                                                                                 std::make_shared<transport::AcceptAllCertVerifier>()));
        auto started = std::async(std::launch::async, [&] { client->start(10s); });
        server = listener.nextConnection(std::chrono::steady_clock::now() + 10s);
        server->start(10s);
        started.get();
    }
};

void PlainTlsStream(benchmark::State& state) {
    LoopbackPair pair;
    const pairing::Bytes block(65536, 0x5a);
    for (auto _ : state) {
        auto reader = std::async(std::launch::async, [&] {
            std::size_t got = 0;
            while (got < kFileSize) got += pair.server->receive().size();
        });
        for (std::size_t sent = 0; sent < kFileSize; sent += block.size()) pair.client->send(block);
        reader.get();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void SessionFileTransfer(benchmark::State& state) {
    LoopbackPair pair;
    pairing::SymmetricKey key;
    key.bytes.fill(3);
    session::TransferSession::Configuration config;
    config.pairId = pairing::Uuid::random();
    config.sessionId = pairing::Uuid::random();
    const auto folder = platform::makeUniquePrivateFolder("bench-transfer");
    config.receiveDirectory = folder;
    auto sender = session::TransferSession::create(config, pair.client, key, std::make_shared<session::ReceiverState>(300));
    auto receiver = session::TransferSession::create(config, pair.server, key, std::make_shared<session::ReceiverState>(300));
    pairing::Bytes bytes(kFileSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::string digest = pairing::sha256Hex(bytes);
    for (auto _ : state) {
        session::TransferMetadata metadata{pairing::Uuid::random(), "image", "bench.png", "image/png",
                                           static_cast<std::int64_t>(kFileSize), 65536, static_cast<std::int64_t>(kFileSize / 65536),
                                           digest, 0, "bench"};
        auto received = std::async(std::launch::async, [&] { return receiver->receiveTransfer([] { return pairing::Clock::now(); }); });
        sender->send(metadata, bytes);
        std::filesystem::remove(received.get().fileURL);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    pair.client->cancel();
    pair.server->cancel();
    std::filesystem::remove_all(folder);
}

void PairingHandshake(benchmark::State& state) {
    auto macIdentity = std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    auto iPadIdentity = std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    for (auto _ : state) {
        auto macStore = std::make_shared<pairing::TrustStore<pairing::TrustedIPadV6>>(std::make_shared<pairing::InMemoryTrustRecordPersistence<pairing::TrustedIPadV6>>());
        auto iPadStore = std::make_shared<pairing::TrustStore<pairing::TrustedMacV6>>(std::make_shared<pairing::InMemoryTrustRecordPersistence<pairing::TrustedMacV6>>());
        const auto session = pairing::PairSession::create(pairing::Clock::now(), 90);
        pairing::QRPairingPayloadV6 payload{"quillora-pair", 6, session.pairSessionId, "_qlora-pair._tcp", "mac", "Desk",
                                            macIdentity->publicKeyBase64(), session.nonceBase64(), 0, session.displayCode};
        auto [a, b] = handshake::InMemoryHandshakeChannel::pair();
        handshake::MacPairingResponder responder({"mac", "Desk", "_qlora-pair._tcp", session}, macIdentity, macStore, b, "tls",
                                                 [] { return pairing::Clock::now(); });
        handshake::IPadPairingInitiator initiator({payload, "ipad", "iPad", "tls"}, iPadIdentity, iPadStore, a,
                                                  [] { return pairing::Clock::now(); });
        auto done = std::async(std::launch::async, [&] { responder.run(); });
        initiator.run();
        done.get();
    }
}
} // namespace

BENCHMARK(PlainTlsStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SessionFileTransfer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PairingHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

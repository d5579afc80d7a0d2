// Throughput of a file sent through a paired session over loopback TLS, beside a plain stream of the
// same bytes over the same TLS 1.3 cipher; and the time of one pairing handshake.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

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

// User plus system CPU seconds of the whole process so far: both ends, their I/O threads and every
// helper thread live in this process, so a difference is the CPU one transfer cost.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Cost {
    double wall = 0, cpu = 0;
    Cost& operator+=(const Cost& o) {
        wall += o.wall;
        cpu += o.cpu;
        return *this;
    }
};

// Seconds to move `total` bytes as frames of `block` over a fresh loopback TLS pair.
Cost plainStream(const pairing::Bytes& block, std::size_t total = kFileSize) {
    LoopbackPair pair;
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] {
        std::size_t got = 0;
        while (got < total) got += pair.server->receive().size();
    });
    for (std::size_t sent = 0; sent < total; sent += block.size()) pair.client->send(block);
    reader.get();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpuStart};
}

// The size of one sealed 65,536-byte chunk frame on the wire (base64 inside base64, header, code).
std::size_t chunkFrameWireSize() {
    pairing::SymmetricKey key;
    key.bytes.fill(3);
    const pairing::Bytes chunk(65536, 0x5a);
    const session::TransferChunkEnvelope envelope{pairing::Uuid::random(), 7, pairing::sha256Hex(chunk), chunk};
    session::QLFrameHeader header;
    header.magic = std::string(session::QLFrameHeader::frameMagic);
    header.protocolVersion = 6;
    header.pairId = pairing::Uuid::random();
    header.sessionId = pairing::Uuid::random();
    header.frameType = session::FrameType::captureChunk;
    header.messageId = pairing::Uuid::random();
    header.sequence = 1000;
    const auto payload = pairing::CanonicalEncoder::encode(session::envelopeToJson(envelope));
    return session::WireFrame::build(header, payload, key).wire().size();
}

// Seconds to send kFileSize bytes as one file through a paired session, until its acknowledgement.
Cost sessionTransfer(const pairing::Bytes& bytes, const std::string& digest, const std::filesystem::path& folder) {
    LoopbackPair pair;
    pairing::SymmetricKey key;
    key.bytes.fill(3);
    session::TransferSession::Configuration config;
    config.pairId = pairing::Uuid::random();
    config.sessionId = pairing::Uuid::random();
    config.receiveDirectory = folder;
    auto sender = session::TransferSession::create(config, pair.client, key, std::make_shared<session::ReceiverState>(300));
    auto receiver = session::TransferSession::create(config, pair.server, key, std::make_shared<session::ReceiverState>(300));
    session::TransferMetadata metadata{pairing::Uuid::random(), "image", "bench.png", "image/png",
                                       static_cast<std::int64_t>(kFileSize), 65536, static_cast<std::int64_t>(kFileSize / 65536),
                                       digest, 0, "bench"};
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto received = std::async(std::launch::async, [&] { return receiver->receiveTransfer([] { return pairing::Clock::now(); }); });
    sender->send(metadata, bytes);
    const Cost cost{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpuStart};
    std::filesystem::remove(received.get().fileURL);
    pair.client->cancel();
    pair.server->cancel();
    return cost;
}

// Both transfers in every iteration, one after the other, so that they meet the same machine load;
// the counters give each one's rate, the session's share of the plain stream's, and the CPU seconds
// (user + system, whole process) each spent per transfer beside its wall seconds. A third plain
// stream moves the session's wire bytes (its chunk frames are 1.78 times the file) in frames of the
// session's size: the wall time of the bytes alone through this TLS layer, so wire_floor_share is
// the best share a session of this wire format could reach here.
void SessionVersusPlainTls(benchmark::State& state) {
    const pairing::Bytes block(65536, 0x5a);
    pairing::Bytes bytes(kFileSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::string digest = pairing::sha256Hex(bytes);
    const auto folder = platform::makeUniquePrivateFolder("bench-transfer");
    const pairing::Bytes wireBlock(chunkFrameWireSize(), 0x5a);
    const std::size_t wireTotal = wireBlock.size() * (kFileSize / 65536);
    Cost plain, session, wireFloor;
    for (auto _ : state) {
        plain += plainStream(block);
        session += sessionTransfer(bytes, digest, folder);
        wireFloor += plainStream(wireBlock, wireTotal);
    }
    std::filesystem::remove_all(folder);
    const double megabytes = static_cast<double>(kFileSize) / 1e6 * static_cast<double>(state.iterations());
    const double runs = static_cast<double>(state.iterations());
    state.counters["plain_MBps"] = megabytes / plain.wall;
    state.counters["session_MBps"] = megabytes / session.wall;
    state.counters["session_share"] = plain.wall / session.wall;
    state.counters["plain_wall_s"] = plain.wall / runs;
    state.counters["plain_cpu_s"] = plain.cpu / runs;
    state.counters["session_wall_s"] = session.wall / runs;
    state.counters["session_cpu_s"] = session.cpu / runs;
    state.counters["cpu_ratio"] = session.cpu / plain.cpu;
    state.counters["wire_floor_wall_s"] = wireFloor.wall / runs;
    state.counters["wire_floor_cpu_s"] = wireFloor.cpu / runs;
    state.counters["wire_floor_share"] = plain.wall / wireFloor.wall;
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

// One pairing as the tablet meets it: TCP connect, TLS 1.3 set-up and the four-message handshake.
void PairingHandshakeOverLoopbackTls(benchmark::State& state) {
    auto macIdentity = std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    auto iPadIdentity = std::make_shared<pairing::SoftwareIdentity>(std::make_shared<pairing::InMemoryKeyBlobStore>());
    transport::InMemoryTLSIdentitySource tls;
    transport::NetworkListenerAdapter listener{transport::TLSOptionsBuilder().makeOptions(tls, nullptr), transport::MessageFramer()};
    const auto port = listener.start();
    for (auto _ : state) {
        auto macStore = std::make_shared<pairing::TrustStore<pairing::TrustedIPadV6>>(std::make_shared<pairing::InMemoryTrustRecordPersistence<pairing::TrustedIPadV6>>());
        auto iPadStore = std::make_shared<pairing::TrustStore<pairing::TrustedMacV6>>(std::make_shared<pairing::InMemoryTrustRecordPersistence<pairing::TrustedMacV6>>());
        const auto session = pairing::PairSession::create(pairing::Clock::now(), 90);
        pairing::QRPairingPayloadV6 payload{"quillora-pair", 6, session.pairSessionId, "_qlora-pair._tcp", "mac", "Desk",
                                            macIdentity->publicKeyBase64(), session.nonceBase64(), 0, session.displayCode};
        auto mac = std::async(std::launch::async, [&] {
            auto connection = listener.nextConnection(std::chrono::steady_clock::now() + 10s);
            connection->start(10s);
            handshake::MacPairingResponder responder({"mac", "Desk", "_qlora-pair._tcp", session}, macIdentity, macStore,
                                                     connection, *tls.leafCertPublicKeyBase64(), [] { return pairing::Clock::now(); });
            responder.run();
        });
        auto verifier = std::make_shared<transport::QRPinnedCertVerifier>();
        auto connection = transport::connectTo("127.0.0.1", port, transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(), verifier));
        connection->start(10s);
        handshake::IPadPairingInitiator initiator({payload, "ipad", "iPad", verifier->observedLeafPublicKeyBase64().value_or("")},
                                                  iPadIdentity, iPadStore, connection, [] { return pairing::Clock::now(); });
        initiator.run();
        mac.get();
        connection->cancel();
    }
}
} // namespace

BENCHMARK(SessionVersusPlainTls)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PairingHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK(PairingHandshakeOverLoopbackTls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

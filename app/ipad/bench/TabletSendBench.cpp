// A 3840x2160 capture through the tablet link (prepared, queued on disk, sent over a loopback TLS
// session until the tablet has it) beside the same bytes copied over a plain loopback TLS stream with
// the same cipher suite; and 20 queued captures beside one stream carrying all of them. Wall and CPU
// time (this process: both ends run here) are printed for each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <future>
#include <mutex>

#include "../link/tests/LinkTestSupport.h"
#include "quillora/ipad/link/NetworkManager.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Paths.h"
#include <cstdlib>
#include "quillora/transport/NetworkConnection.h"

using namespace quillora;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct LoopbackPair {
    transport::InMemoryTLSIdentitySource identity;
    transport::NetworkListenerAdapter listener{transport::TLSOptionsBuilder().makeOptions(identity, nullptr), transport::MessageFramer()};
    std::shared_ptr<transport::NetworkConnectionAdapter> tablet, computer;
    LoopbackPair() {
        const auto port = listener.start();
        tablet = transport::connectTo("127.0.0.1", port,
                                      transport::TLSOptionsBuilder().makeOptions(transport::NullIdentitySource(),
                                                                                 std::make_shared<transport::AcceptAllCertVerifier>()));
        auto started = std::async(std::launch::async, [&] { tablet->start(10s); });
        computer = listener.nextConnection(std::chrono::steady_clock::now() + 10s);
        computer->start(10s);
        started.get();
    }
};

struct Timing {
    double wall = 0, cpu = 0;
};

template <typename Work>
Timing timed(Work work) {
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpuSeconds() - cpu};
}

// The raw copy: the bytes of `count` captures as 64 KiB frames over one fresh loopback TLS stream.
Timing rawCopy(const std::string& bytes, int count) {
    LoopbackPair pair;
    const pairing::Bytes data(bytes.begin(), bytes.end());
    return timed([&] {
        auto reader = std::async(std::launch::async, [&] {
            std::size_t got = 0;
            while (got < data.size() * count) got += pair.computer->receive().size();
        });
        for (int i = 0; i < count; ++i)
            for (std::size_t at = 0; at < data.size(); at += 65536)
                pair.tablet->send(pairing::ByteView(data.data() + at, std::min<std::size_t>(65536, data.size() - at)));
        reader.get();
    });
}

// Through the link: `count` captures queued while no session is live (count > 1) or with one live
// (count == 1), then sent until the tablet has received every one.
Timing throughLink(const std::string& bytes, int count) {
    const auto home = platform::makeUniquePrivateFolder("tablet-bench");
    LoopbackPair pair;
    pairing::SymmetricKey key;
    key.bytes.fill(5);
    session::TransferSession::Configuration config;
    config.pairId = pairing::Uuid::random();
    config.sessionId = pairing::Uuid::random();
    config.receiveDirectory = home / "tablet";
    auto computer = session::TransferSession::create(config, pair.computer, key, std::make_shared<session::ReceiverState>(300));
    auto tablet = session::TransferSession::create(config, pair.tablet, key, std::make_shared<session::ReceiverState>(300));
    std::mutex lock;
    std::vector<std::function<void()>> mainWork;
    std::shared_ptr<session::TransferSession> live;
    ipad::link::LinkEnvironment e;
    e.homeFolder = home;
    e.mainQueue = [&](std::function<void()> w) {
        std::lock_guard guard(lock);
        mainWork.push_back(std::move(w));
    };
    e.liveSession = [&] { return live; };
    e.signingKeyStore = [](const std::string&, const std::shared_ptr<pairing::KeyringCancellation>&) {
        return std::make_shared<pairing::InMemoryKeyBlobStore>();
    };
    e.writeClipboard = false;
    ipad::link::NetworkManager link(e);
    const QByteArray capture = QByteArray::fromStdString(bytes);
    if (count > 1) {
        for (int i = 0; i < count; ++i) link.queueImageForIPad(capture);
        live = computer;
    } else {
        live = computer;
    }
    Timing timing = timed([&] {
        auto receiver = std::async(std::launch::async, [&] {
            for (int i = 0; i < count; ++i) {
                const auto received = tablet->receiveTransfer([] { return pairing::Clock::now(); });
                std::filesystem::remove(received.fileURL);
            }
        });
        if (count == 1) link.queueImageForIPad(capture);
        else link.drainQueue();
        while (receiver.wait_for(1ms) != std::future_status::ready) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard guard(lock);
                now.swap(mainWork);
            }
            for (auto& w : now) w();
        }
        receiver.get();
    });
    pair.tablet->cancel();
    pair.computer->cancel();
    std::filesystem::remove_all(home);
    return timing;
}

// The capture sent: QUILLORA_TABLET_BENCH_PNG names a real screen capture (the comparison script
// passes one taken by the app's capture path); else a generated 3840x2160 pattern.
const std::string& screenCapture() {
    static const std::string png = [] {
        if (const char* file = std::getenv("QUILLORA_TABLET_BENCH_PNG"); file && *file) return platform::readFile(file);
        return ipad::link::testing::pngOf(ipad::link::testing::patternImage(3840, 2160));
    }();
    return png;
}

void report(benchmark::State& state, const Timing& link, const Timing& raw) {
    state.counters["link_ms"] = link.wall * 1000;
    state.counters["link_cpu_ms"] = link.cpu * 1000;
    state.counters["raw_tls_ms"] = raw.wall * 1000;
    state.counters["raw_tls_cpu_ms"] = raw.cpu * 1000;
    state.counters["ratio"] = link.wall / raw.wall;
    state.counters["bytes"] = double(screenCapture().size());
}

void OneCaptureToTheTablet(benchmark::State& state) {
    for (auto _ : state) report(state, throughLink(screenCapture(), 1), rawCopy(screenCapture(), 1));
}
BENCHMARK(OneCaptureToTheTablet)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void TwentyQueuedCaptures(benchmark::State& state) {
    for (auto _ : state) report(state, throughLink(screenCapture(), 20), rawCopy(screenCapture(), 20));
}
BENCHMARK(TwentyQueuedCaptures)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

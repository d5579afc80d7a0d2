// Check, verify and install of a 50 MB update archive by the updater, beside `curl` downloading
// the same archive from the same loopback HTTPS server, and beside `curl` plus `tar -xzf`. Prints
// wall and CPU time of each and the ratios (goal: at most 1.2 times curl plus tar).
#include "UpdateFixtures.h"

#include "quillora/platform/update/Updater.h"
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <random>
#include <sys/resource.h>

using namespace quillora::platform::update;
namespace fx = quillora::platform::update::fixtures;
namespace qt = quillora::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time in seconds. RUSAGE_SELF covers all threads of this process;
// RUSAGE_CHILDREN covers only children that have ended and been waited for.
double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall = 0, cpu = 0;
};

} // namespace

int main() {
    qt::TempHome home;
    const fs::path served = home.path() / "served";
    fs::create_directories(served);
    qt::LoopbackHttpsServer server(home.path() / "server", "204", {served, false});
    fx::SigningKey key;

    // A version tree of about 50 MB that does not compress (like shipped binaries, roughly).
    auto tree = fx::versionTree("2.0");
    // A fixed seed, so each run packs the same payload.
    std::mt19937_64 random(7);
    for (int i = 0; i < 5; ++i) {
        // Five parts of 10 MiB make 52.4 MB. The size is a multiple of 8, so the loop below fills
        // each part completely.
        std::string data(10 << 20, '\0');
        for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
            const auto v = random();
            std::memcpy(&data[k], &v, 8);
        }
        tree.push_back({"./lib/part" + std::to_string(i) + ".so", fx::TarEntry::Type::file, std::move(data), 0644, ""});
    }
    // Drops an existing ./lib entry and puts one back right after the first entry, so the folder
    // appears once and comes before the parts appended at the end.
    tree.erase(std::remove_if(tree.begin(), tree.end(), [](const fx::TarEntry& e) { return e.name == "./lib"; }), tree.end());
    tree.insert(tree.begin() + 1, {"./lib", fx::TarEntry::Type::directory, "", 0755, ""});
    const fs::path archive = served / "quillora-2.0.tar.gz";
    fx::writeTarGz(archive, tree);
    // The feed announces this exact length and digest, and the updater checks the download against
    // both, so they must be taken from the finished archive.
    const std::string bytes = fx::readFile(archive);
    fx::writeFile(served / "feed.json",
                  fx::envelope(fx::feedJSON({{"2.0", server.url("/quillora-2.0.tar.gz"), bytes.size(), fx::sha256Hex(bytes)}}), key));

    // The updater: feed, verification, download with digest, extraction, swap.
    const fs::path root = home.path() / "root";
    // The installed version that the update replaces; its number must match runningVersion and the
    // layout below.
    fx::installTree(root, "1.0", "#!/bin/sh\n");
    Timing ours;
    {
        // Guards finished, which the event callback sets while this thread polls it. The times
        // found and ready are read only after finished has been seen.
        std::mutex lock;
        std::optional<Error> finished;
        Updater::Events events;
        Clock::time_point found, ready;
        events.found = [&](const Item&) { found = Clock::now(); };
        events.ready = [&](const Item&) { ready = Clock::now(); };
        events.finished = [&](const Error& e) {
            std::lock_guard g(lock);
            finished = e;
        };
        // Declared after the state its callbacks write to, so it is destroyed before that state.
        Updater updater(events);
        Config c;
        c.feedURL = server.url("/feed.json");
        c.trustedKeys = {key.publicKey()};
        // Lets the updater accept the loopback server's certificate, just as --cacert does for
        // curl.
        c.extraCAFile = server.caFile().string();
        c.selection.runningVersion = "1.0";
        c.layout = Layout{root, "1.0"};
        // Both clocks start after the set-up, so building the archive and the updater is not
        // counted.
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto t0 = Clock::now();
        updater.start(c, CycleKind::background);
        // Polls every millisecond, which keeps the waiting error small beside the measured time,
        // and gives up after 300 s.
        qt::waitUntil([&] {
            std::lock_guard g(lock);
            return finished.has_value();
        }, std::chrono::seconds(300), std::chrono::milliseconds(1));
        // The order matters: installStaged runs only when the cycle has ended and ended without an
        // error. It does the swap, so its time falls inside the measured wall time.
        if (!finished || *finished || updater.installStaged()) {
            std::fprintf(stderr, "the update did not install: %s\n", finished ? finished->message.c_str() : "no end");
            return 1;
        }
        ours.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // The two phases split at the moment the item was found. The swap belongs to neither, so
        // they add up to less than the total.
        std::printf("phases feed_ms=%.0f download_extract_ms=%.0f\n", std::chrono::duration<double>(found - t0).count() * 1000,
                    std::chrono::duration<double>(ready - found).count() * 1000);
        ours.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    }

    // Runs the commands one after another and measures them as one. CPU time is the growth of the
    // children's total, so work done by this process in the meantime is left out. A failing
    // command ends the benchmark, as its time would make the ratios meaningless.
    auto timeChildren = [](const std::vector<std::vector<std::string>>& commands) {
        Timing t;
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto t0 = Clock::now();
        for (const auto& argv : commands)
            if (qt::runProcess(argv, std::chrono::seconds(300)).exitCode != 0) {
                std::fprintf(stderr, "%s failed\n", argv[0].c_str());
                std::exit(1);
            }
        t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        t.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        return t;
    };
    const fs::path download = home.path() / "download.tar.gz";
    const std::vector<std::string> curl = {"curl", "-s", "-f", "--cacert", server.caFile().string(), "-o", download.string(),
                                           server.url("/quillora-2.0.tar.gz")};
    const Timing curlOnly = timeChildren({curl});
    const fs::path unpacked = home.path() / "unpacked";
    // tar -C needs the folder to exist; it is made outside the timed part.
    fs::create_directories(unpacked);
    // Downloads again over the same file, so this is a full download and unpack measured in one
    // go, not a sum with the run above.
    const Timing curlTar = timeChildren({curl, {"tar", "-xzf", download.string(), "-C", unpacked.string()}});

    // Sizes are in decimal megabytes and times in milliseconds. The CPU ratio prints 0 when the
    // children's CPU time reads as zero, which avoids dividing by it.
    std::printf("update_install_50mb archive_mb=%.1f ours_wall_ms=%.0f ours_cpu_ms=%.0f curl_wall_ms=%.0f curl_cpu_ms=%.0f "
                "curl_tar_wall_ms=%.0f curl_tar_cpu_ms=%.0f wall_ratio_curl=%.2f wall_ratio_curl_tar=%.2f cpu_ratio_curl_tar=%.2f\n",
                bytes.size() / 1e6, ours.wall * 1000, ours.cpu * 1000, curlOnly.wall * 1000, curlOnly.cpu * 1000, curlTar.wall * 1000,
                curlTar.cpu * 1000, ours.wall / curlOnly.wall, ours.wall / curlTar.wall, curlTar.cpu > 0 ? ours.cpu / curlTar.cpu : 0.0);
    return 0;
}

// A seven-report upload chain of the usage reporter against one `curl` process posting the same
// seven bodies to the same loopback HTTPS server. Prints wall and CPU time of each and the ratios
// (reporter / curl; the goal is at most 1).
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/updates/UsageReporter.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>

using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main() {
    testing::TempHome home;
    testing::LoopbackHttpsServer server(home.path() / "server", "204");
    const auto now = std::chrono::system_clock::now();
    policies::UsageLedger ledger;
    for (int d = 6; d >= 0; --d) ledger.record(policies::UsageEvent::captures, now - std::chrono::hours(24 * d), true);
    const auto reports = ledger.pendingReports(policies::makeUuid(), "bench");

    // The reporter: one check sends the seven days one after another.
    policies::MemoryKeyValueStore store;
    store.setBool(updates::usage::UsageReporter::introKey, true);
    store.setString(updates::usage::UsageReporter::storageKey, ledger.toJson());
    updates::usage::UsageReporter::Options options;
    options.endpoint = server.url();
    options.extraCAFile = server.caFile().string();
    options.now = [now] { return now; };
    double reporterWall = 0, reporterCpu = 0;
    {
        updates::usage::UsageReporter reporter(store, options);
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto t0 = Clock::now();
        reporter.checkAndUpload();
        testing::waitUntil([&] { return reporter.ledger().acknowledged.size() == 7 && !reporter.isUploading(); },
                           std::chrono::seconds(120), std::chrono::milliseconds(1));
        reporterWall = std::chrono::duration<double>(Clock::now() - t0).count();
        reporterCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        if (reporter.ledger().acknowledged.size() != 7) {
            std::fprintf(stderr, "the reporter did not finish\n");
            return 1;
        }
    }

    // One curl process, the same bodies, one after another on its connection.
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--cacert", server.caFile().string()};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto file = home.path() / ("body" + std::to_string(i) + ".json");
        std::ofstream(file) << reports[i].toJson();
        if (i) argv.push_back("--next");
        for (const std::string& a : {std::string("--cacert"), server.caFile().string(), std::string("-s"), std::string("-o"),
                                     std::string("/dev/null"), std::string("-H"), std::string("Content-Type: application/json"),
                                     std::string("--data-binary"), "@" + file.string(), server.url()})
            argv.push_back(a);
    }
    const double child0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    const auto result = testing::runProcess(argv, std::chrono::seconds(120));
    const double curlWall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double curlCpu = cpuSeconds(RUSAGE_CHILDREN) - child0;
    if (result.exitCode != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    std::printf("usage_upload_7_reports reporter_wall_ms=%.1f reporter_cpu_ms=%.1f curl_wall_ms=%.1f curl_cpu_ms=%.1f "
                "wall_ratio=%.2f cpu_ratio=%.2f\n",
                reporterWall * 1000, reporterCpu * 1000, curlWall * 1000, curlCpu * 1000, reporterWall / curlWall,
                curlCpu > 0 ? reporterCpu / curlCpu : 0.0);
    return 0;
}

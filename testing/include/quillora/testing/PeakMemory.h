#pragma once
// How much resident memory a piece of work added at its peak: the kernel's high-water mark is
// reset before the work (clear_refs 5) and read after it. Used to show that refusing hostile
// input stays cheap; the work runs on the calling thread while nothing else in the process grows.
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

namespace quillora::testing {

struct WorkCost {
    std::size_t peakGrowthBytes = 0; // peak resident size during the work minus the size before it
    double seconds = 0;              // wall time, for the log only
};

namespace detail {
inline std::size_t statusKilobytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
    return 0;
}
} // namespace detail

inline WorkCost measureWork(const std::function<void()>& work) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::size_t before = detail::statusKilobytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    work();
    WorkCost cost;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t peak = detail::statusKilobytes("VmHWM");
    cost.peakGrowthBytes = peak > before ? (peak - before) * 1024 : 0;
    return cost;
}

} // namespace quillora::testing

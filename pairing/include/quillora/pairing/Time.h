#pragma once
// Points in time travel as signed milliseconds since 1970-01-01 00:00 UTC, rounded half away from zero.
#include <chrono>
#include <cstdint>

namespace quillora::pairing {

using Clock = std::chrono::system_clock;
using Date = Clock::time_point;

inline std::int64_t millisecondsSince1970(Date date) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    std::int64_t ms = ns / 1'000'000;
    const std::int64_t rest = ns % 1'000'000;
    if (rest >= 500'000) ++ms;
    if (rest <= -500'000) --ms;
    return ms;
}

inline Date dateFromMilliseconds(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

inline Date dateFromSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

} // namespace quillora::pairing

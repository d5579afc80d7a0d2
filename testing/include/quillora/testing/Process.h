#pragma once
// Runs programs for tests: argument vectors, never a shell string.
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillora::testing {

struct ProcessResult {
    int exitCode = -1; // -1 when killed or timed out
    std::string output; // standard output
    bool timedOut = false;
};

// Runs to completion with a deadline; standard output captured, standard error inherited.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                         const std::vector<std::string>& extraEnvironment = {});

// Starts a program in the background; standard output and error go to `logFile` when given.
pid_t startProcess(const std::vector<std::string>& argv, const std::string& logFile = {},
                   const std::vector<std::string>& extraEnvironment = {});
// Whether the process still runs (not reaped yet).
bool processRunning(pid_t pid);
// Waits for it to end; returns its exit code or -1 on a signal or time-out.
int waitProcess(pid_t pid, std::chrono::milliseconds deadline);
void stopProcess(pid_t pid);

// Polls `condition` until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

} // namespace quillora::testing

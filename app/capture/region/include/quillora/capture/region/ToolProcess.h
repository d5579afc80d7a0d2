#pragma once
// The picker helper's process: started from an argument vector, watched and signalled through a
// pidfd (so a reused process number can never be mistaken for it), with its standard input for
// the cancel request and its standard output read line by line for the Space reports.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "quillora/platform/OwnedThreads.h"
#include <vector>

namespace quillora::capture::region {

// The picker helper's exit code when it failed (no display, no grab, the file could not be
// written), as opposed to 1 when the user cancelled.
inline constexpr int pickerExitFailed = 3;

class Crosshair {
public:
    using LineHandler = std::function<void(const std::string& line)>;

    // Starts the program; throws std::system_error when it cannot be started. `onLine` runs on a
    // reader thread for every line the program writes to standard output.
    static std::shared_ptr<Crosshair> launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                             LineHandler onLine = {});
    ~Crosshair();
    Crosshair(const Crosshair&) = delete;
    Crosshair& operator=(const Crosshair&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // A program still running when its handle goes is killed: nobody would read it or reap it.
    // Exit code, or 128 + the signal that ended it; none while it runs.
    std::optional<int> status() const;
    // Blocks until the program ended; its status.
    int waitForExit() const;
    // Blocks up to `timeout`; the status when it ended meanwhile.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) const;
    // Runs `handler` once with the status: at once when it already ended, else on the watcher thread.
    void whenExited(std::function<void(int)> handler);

    bool isToolRunning() const;
    // Terminates, waits `grace` seconds, then kills; blocks up to grace + 1 s.
    void stop(double grace);
    // SIGTERM through the pidfd; false when the program is gone.
    bool terminate() const;
    bool kill() const;
    // Writes one line to the program's standard input; false when it cannot take it.
    bool sendLine(const std::string& line) const;

private:
    struct State;
    Crosshair() = default;
    pid_t pid_ = -1;
    std::string name_;
    int pidfd_ = -1;
    int input_ = -1;
    std::shared_ptr<State> state_;
    // The exit watcher and the output reader; both end once the program has ended.
    std::thread watcher_;
    std::thread reader_;
};

struct ToolRunOutcome {
    enum class Kind { exited, timedOut, launchFailed };
    Kind kind = Kind::launchFailed;
    int status = -1;
    pid_t pid = -1;
    bool succeeded() const { return kind == Kind::exited && status == 0; }
};

// Runs a program to its end or `timeout` (then terminate, 1 s, kill, 1 s). Blocks.
ToolRunOutcome runToolProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              double timeoutSeconds);

// Asks a running interactive picker to cancel when the user switches to the app's own picker:
// the request waits until the helper had `settle` seconds to come up, then the helper has
// `patience` seconds to quit before it is terminated.
class SystemSelection : public std::enable_shared_from_this<SystemSelection> {
public:
    using Clock = std::chrono::steady_clock;
    using Scheduler = std::function<void(double delaySeconds, std::function<void()>)>;

    SystemSelection(std::function<bool()> ask, double patience = 0.5, double settle = 0.1);

    void watch(std::shared_ptr<Crosshair> process);
    void stop();
    void setSuperseded();
    bool superseded() const;

    // Tests replace the clock and the timer; the default timer runs work on a thread of its own.
    Scheduler schedule;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // How a process is ended; tests watch it (default: SIGTERM).
    std::function<void(const std::shared_ptr<Crosshair>&)> endProcess;

private:
    void askOrEnd(const std::shared_ptr<Crosshair>& process);
    void end(const std::shared_ptr<Crosshair>& process, bool asked);

    mutable std::mutex lock_;
    std::shared_ptr<Crosshair> process_;
    std::optional<Clock::time_point> startedAt_;
    bool closed_ = false;
    bool asking_ = false;
    bool superseded_ = false;
    std::function<bool()> ask_;
    double patience_;
    double settle_;
    // The default timer's threads; declared last so they end before the rest goes.
    platform::OwnedThreads timers_;
};

} // namespace quillora::capture::region

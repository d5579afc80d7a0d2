/*
 * Runs helper tools as child processes and decides when a running one should end. launch() spawns
 * the tool with stdin on a socket and stdout on a pipe, then starts two threads: a watcher that
 * reaps the child and publishes its status in the shared State, and a reader that cuts the output
 * into lines. Waits and exit handlers go through that State under its lock, while signals go
 * through the pidfd. In SystemSelection, watch() and stop() may come in either order, and asking_
 * lets just one of them start the ending.
 */
#include "quillora/capture/region/ToolProcess.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/Pidfd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillora::capture::region {
namespace {

using platform::openPidfd;
using platform::signalPidfd;

const platform::Logger& captureLog() {
    static const platform::Logger log("com.quillora", "capture");
    return log;
}

// Folds both ways of ending into one number, as shells do: exit code 3 stays 3, while death by
// signal 15 becomes 128 + 15 = 143.
int statusOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

// A negative timeout waits without limit. After a signal interrupts poll, the wait starts again
// with the full timeout. A hang-up or error on the descriptor also counts as readable, because
// poll then returns 1.
bool waitReadable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, milliseconds);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

} // namespace

// Shared by the handle and the watcher thread, so it outlives a handle that is destroyed while the
// watcher still runs. The lock guards status and waiting; once status is set it does not change,
// and no handler is queued after that.
struct Crosshair::State {
    mutable std::mutex lock;
    mutable std::condition_variable ended;
    std::optional<int> status;
    std::vector<std::function<void(int)>> waiting;

    // The first status wins and later calls do nothing. The handlers are swapped out under the
    // lock and run without it, so a handler can call status() or whenExited() on the same process
    // without deadlocking.
    void finish(int s) {
        std::vector<std::function<void(int)>> taken;
        {
            std::lock_guard guard(lock);
            if (status) return;
            status = s;
            taken.swap(waiting);
        }
        ended.notify_all();
        for (auto& w : taken) w(s); // resumed after the lock is released
    }
};

// Throws std::system_error if a descriptor, the spawn or the pidfd cannot be had, closing what was
// opened up to then. onLine may be empty; otherwise it runs on the reader thread, not on the
// caller's.
std::shared_ptr<Crosshair> Crosshair::launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                             LineHandler onLine) {
    int inputPair[2];
    // Stdin is a socket rather than a pipe because sendLine() relies on send() flags, which work
    // on sockets alone. Close-on-exec keeps these descriptors out of other programs this process
    // starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) throw std::system_error(errno, std::generic_category());
    int outputPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
        // close() may overwrite errno, so the value is saved before the cleanup.
        const int e = errno;
        ::close(inputPair[0]);
        ::close(inputPair[1]);
        throw std::system_error(e, std::generic_category());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the child keeps descriptors 0 and 1 while the
    // originals vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, inputPair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling whatever this process ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec. Without an empty one, a SIGTERM blocked in the calling thread
    // would stay blocked in the child, and terminate() would have no effect on it.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(executable.string());
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken after the last string has been added, because growing argvStrings
    // would move the strings and leave earlier pointers dangling.
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(inputPair[1]);
    ::close(outputPipe[1]);
    if (rc != 0) {
        ::close(inputPair[0]);
        ::close(outputPipe[0]);
        // posix_spawn returns its error number instead of setting errno, hence rc here.
        throw std::system_error(rc, std::generic_category(), "cannot start " + executable.string());
    }
    // Nobody else reaps our child, so the number still names it here; from now on only the pidfd is used.
    const int pidfd = static_cast<int>(openPidfd(pid));
    // Without a pidfd the child could not be watched, so it is killed and reaped at once and
    // leaves neither a stray process nor a zombie.
    if (pidfd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(inputPair[0]);
        ::close(outputPipe[0]);
        throw std::system_error(e, std::generic_category(), "pidfd_open");
    }

    std::shared_ptr<Crosshair> handle(new Crosshair);
    handle->pid_ = pid;
    handle->name_ = executable.filename().string();
    handle->pidfd_ = pidfd;
    handle->input_ = inputPair[0];
    handle->state_ = std::make_shared<State>();

    // The watcher reaps the child through a duplicate of the pidfd, so it never races a close.
    const int watchFd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    // The thread captures the State and not the handle. Capturing the handle would keep it alive
    // until the child ended, and dropping the last outside reference could no longer kill the
    // child.
    handle->watcher_ = std::thread([state = handle->state_, watchFd] {
        waitReadable(watchFd, -1);
        siginfo_t info{};
        // Reported if waitid fails for a reason other than an interruption, so that waiters are
        // still released.
        int status = 255;
        for (;;) {
            // WEXITED without WNOWAIT reaps the child here; isToolRunning() only peeks.
            if (::waitid(static_cast<idtype_t>(platform::pidfdIdType), static_cast<id_t>(watchFd), &info, WEXITED) == 0) {
                status = statusOf(info);
                break;
            }
            if (errno != EINTR) break;
        }
        ::close(watchFd);
        state->finish(status);
    });

    // Ends at end of file, which comes once the write end is closed everywhere; that is why the
    // parent closed its own copy right after the spawn.
    handle->reader_ = std::thread([fd = outputPipe[0], onLine = std::move(onLine)] {
        // Holds an unfinished line between reads: the chunks "ab\nc" and "d\n" give the lines "ab"
        // and "cd". Text after the last newline is not delivered.
        std::string pending;
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t at;
            while ((at = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (onLine) onLine(line);
            }
        }
        ::close(fd);
    });
    return handle;
}

// Closing the input first gives the child an end of file, and SIGKILL then makes sure the
// watcher's wait finishes. The pidfd is closed last because kill() needs it.
Crosshair::~Crosshair() {
    if (input_ >= 0) ::close(input_);
    if (!status()) kill();
    // The last handle may be dropped by a handler running on one of these threads.
    const auto self = std::this_thread::get_id();
    for (std::thread* t : {&watcher_, &reader_}) {
        if (!t->joinable()) continue;
        // A thread cannot join itself. Detaching is possible because both thread functions own
        // what they use by value and do not touch the handle.
        if (t->get_id() == self) t->detach();
        else t->join();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> Crosshair::status() const {
    std::lock_guard guard(state_->lock);
    return state_->status;
}

int Crosshair::waitForExit() const {
    std::unique_lock guard(state_->lock);
    state_->ended.wait(guard, [&] { return state_->status.has_value(); });
    return *state_->status;
}

// Returns an empty optional if the time runs out first. The status is read under the same lock as
// the wait.
std::optional<int> Crosshair::waitForExit(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(state_->lock);
    state_->ended.wait_for(guard, timeout, [&] { return state_->status.has_value(); });
    return state_->status;
}

// Checking the status and queueing happen under one lock, so an exit in between cannot be missed
// and the handler runs once. It runs on the watcher thread if queued before the exit, otherwise
// right here on the caller's thread.
void Crosshair::whenExited(std::function<void(int)> handler) {
    std::optional<int> s;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->status) {
            state_->waiting.push_back(std::move(handler));
            return;
        }
        s = state_->status;
    }
    handler(*s);
}

bool Crosshair::isToolRunning() const {
    if (status()) return false;
    // A zombie (ended, not yet reaped by the watcher) no longer counts as running.
    siginfo_t info{};
    // WNOWAIT leaves the zombie for the watcher to reap. With WNOHANG a live child gives success
    // and si_pid 0, which is why info is zeroed first. If the watcher has just reaped the child,
    // the call fails and the answer is false.
    if (::waitid(static_cast<idtype_t>(platform::pidfdIdType), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

// A signal sent through the pidfd cannot hit an unrelated process that was given the same number
// later.
bool Crosshair::terminate() const { return signalPidfd(pidfd_, SIGTERM) == 0; }
bool Crosshair::kill() const { return signalPidfd(pidfd_, SIGKILL) == 0; }

// Blocks the caller for up to grace seconds after SIGTERM, then for up to one more second after
// SIGKILL. A grace of 0.5 waits 500 ms.
void Crosshair::stop(double grace) {
    if (!isToolRunning()) return;
    terminate();
    if (waitForExit(std::chrono::milliseconds(static_cast<long>(grace * 1000)))) return;
    if (isToolRunning()) kill();
    waitForExit(std::chrono::milliseconds(1000));
}

bool Crosshair::sendLine(const std::string& line) const {
    const std::string bytes = line + "\n";
    // A full socket buffer or a child that has gone gives false instead of blocking or raising
    // SIGPIPE. False can also mean that part of the line was sent.
    return ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

ToolRunOutcome runToolProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              double timeoutSeconds) {
    std::shared_ptr<Crosshair> tool;
    try {
        // No line handler is passed, yet the reader still drains the output, so a talkative tool
        // does not stall on a full pipe.
        tool = Crosshair::launch(executable, arguments);
    } catch (const std::exception&) {
        return {ToolRunOutcome::Kind::launchFailed, -1, -1};
    }
    if (auto s = tool->waitForExit(std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000))))
        return {ToolRunOutcome::Kind::exited, *s, tool->pid()};
    // On a timeout the tool gets SIGTERM and one second, then SIGKILL and up to one more, so the
    // call can last about two seconds beyond timeoutSeconds.
    tool->terminate();
    if (!tool->waitForExit(std::chrono::milliseconds(1000))) {
        tool->kill();
        tool->waitForExit(std::chrono::milliseconds(1000));
    }
    return {ToolRunOutcome::Kind::timedOut, -1, tool->pid()};
}

// ---- SystemSelection

SystemSelection::SystemSelection(std::function<bool()> ask, double patience, double settle)
    : ask_(std::move(ask)), patience_(patience), settle_(settle) {
    schedule = [this](double delay, std::function<void()> work) {
        timers_.start("quillora-select", [delay, work = std::move(work)](std::stop_token token) {
            const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
            if (platform::OwnedThreads::sleepFor(token, wait)) work();
        });
    };
    endProcess = [](const std::shared_ptr<Crosshair>& p) { p->terminate(); };
}

void SystemSelection::watch(std::shared_ptr<Crosshair> process) {
    bool askNow = false;
    {
        std::lock_guard guard(lock_);
        process_ = process;
        startedAt_ = now();
        // stop() came before there was a process to end. Setting asking_ under the lock keeps a
        // second stop() from starting another request.
        if (closed_ && !asking_) {
            asking_ = true;
            askNow = true;
        }
    }
    if (askNow) {
        // Held strongly for the short wait: a dropped selection must still end its helper.
        schedule(settle_, [self = shared_from_this(), process] { self->askOrEnd(process); });
    }
}

void SystemSelection::stop() {
    std::shared_ptr<Crosshair> process;
    Clock::time_point deadline;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        // The process is left alone until settle_ seconds after its start. With settle_ 0.3 and a
        // stop 0.1 seconds after the start, the request is scheduled 0.2 seconds ahead.
        if (!asking_ && process_ && process_->isToolRunning() && startedAt_) {
            asking_ = true;
            process = process_;
            deadline = *startedAt_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle_));
        }
    }
    // From here on the lock is free, which askOrEnd() needs because superseded() takes it again.
    if (!process) return;
    const auto current = now();
    if (deadline <= current) {
        askOrEnd(process);
        return;
    }
    schedule(std::chrono::duration<double>(deadline - current).count(),
             [self = shared_from_this(), process] { self->askOrEnd(process); });
}

void SystemSelection::setSuperseded() {
    std::lock_guard guard(lock_);
    superseded_ = true;
}

bool SystemSelection::superseded() const {
    std::lock_guard guard(lock_);
    return superseded_;
}

// When ask_ is set and returns true, the process has patience_ seconds to leave by itself before
// end() is called. If the selection is superseded, ask_ is missing or it returns false, the
// process is ended at once.
void SystemSelection::askOrEnd(const std::shared_ptr<Crosshair>& process) {
    if (!process->isToolRunning()) return;
    if (!superseded() && ask_ && ask_()) {
        schedule(patience_, [self = shared_from_this(), process] {
            if (process->isToolRunning()) self->end(process, true);
        });
        return;
    }
    end(process, false);
}

void SystemSelection::end(const std::shared_ptr<Crosshair>& process, bool asked) {
    captureLog().notice(std::string("selection_stopped asked=") + (asked ? "true" : "false"));
    endProcess(process);
}

} // namespace quillora::capture::region

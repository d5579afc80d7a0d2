#include "quillora/recording/RecogniserProcess.h"

#include <quillora/platform/Logger.h>
#include "quillora/platform/Pidfd.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillora::recording {

namespace {

using platform::openPidfd;
using platform::signalPidfd;

const platform::Logger& recogniserLog() {
    static const platform::Logger log("com.quillora.recording", "recogniser");
    return log;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One report of the child as lines: "P <text>" the volatile text, "W <start> <end> <word>" a final
// word (times in seconds from the stream's first sample).
std::string linesOf(const speech::StreamProgress& progress) {
    std::string lines;
    if (progress.partialText) {
        std::string text = *progress.partialText;
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        lines += "P " + text + "\n";
    }
    for (const auto& w : progress.finalWords) {
        if (w.text.empty() || w.text.find_first_of(" \n\r") != std::string::npos) continue;
        char times[64];
        std::snprintf(times, sizeof times, "%.3f %.3f ", w.start, w.end);
        lines += "W " + std::string(times) + w.text + "\n";
    }
    return lines;
}

std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

namespace detail {

// The app's side of one stream: the child, the socket its samples go down and the one its lines
// come back on.
class ProcessStream final : public speech::SpeechStream {
public:
    ProcessStream(int pidfd, int audio, int lines) : pidfd_(pidfd), audio_(audio), lines_(lines) {}

    ~ProcessStream() override {
        // A child still at work (loading, or behind) is not waited for: ended, then reaped.
        signalPidfd(pidfd_, SIGKILL);
        reap();
        ::close(audio_);
        ::close(lines_);
        ::close(pidfd_);
    }

    speech::StreamProgress feed(std::span<const std::int16_t> samples) override {
        speech::StreamProgress progress;
        if (finished_ || ended_) return progress;
        auto bytes = std::as_bytes(samples);
        // Sends while taking in what the child says, so neither side can fill the other's socket
        // and wait for ever; the model loading in the child holds the samples in the socket and,
        // once that is full, here (the run's own queue keeps later buffers meanwhile).
        while (!bytes.empty() && !ended_) {
            const int wait = waitMs();
            if (wait == 0) {
                giveUp(progress);
                break;
            }
            pollfd fds[2] = {{audio_, POLLOUT, 0}, {lines_, POLLIN, 0}};
            const int r = ::poll(fds, 2, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                ended_ = true;
                break;
            }
            if (fds[1].revents) readLines(progress);
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                ended_ = true;
                break;
            }
            if (fds[0].revents & POLLOUT) {
                const ssize_t n = ::send(audio_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) {
                    ended_ = true;
                    break;
                }
                bytes = bytes.subspan(static_cast<std::size_t>(n));
            }
        }
        // What the child has said by now.
        pollfd in{lines_, POLLIN, 0};
        while (!ended_ && ::poll(&in, 1, 0) > 0) {
            if (!readLines(progress)) break;
        }
        noteWords(progress);
        return progress;
    }

    speech::StreamProgress finish() override {
        speech::StreamProgress progress;
        if (finished_) return progress;
        finished_ = true;
        ::shutdown(audio_, SHUT_WR);
        // The child finishes the stream, reports the last words and says "E".
        while (!ended_) {
            const int wait = waitMs();
            if (wait == 0) {
                giveUp(progress);
                break;
            }
            pollfd in{lines_, POLLIN, 0};
            const int r = ::poll(&in, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            if (r > 0 && !readLines(progress)) break;
        }
        noteWords(progress);
        return progress;
    }

    void interrupt() override {
        interrupted_ = true;
        // The pidfd stays open until this stream goes, and it goes on the thread that is inside
        // feed or finish, never while this runs: the owner drops it under the same guard.
        signalPidfd(pidfd_, SIGKILL);
    }

    void setDeadline(std::chrono::steady_clock::time_point at) override {
        // A wait under way sees it within its 100 ms step.
        deadlineNs_ = at.time_since_epoch().count();
    }

    bool ended() const override { return ended_; }

    // Readable once the child has ended (reaping it then does not wait).
    int processFd() const { return pidfd_; }

private:
    // Milliseconds the next wait may take: none once interrupted or past the deadline, and in
    // steps of at most 100 ms so a deadline set meanwhile is seen.
    int waitMs() const {
        if (interrupted_) return 0;
        const auto deadline = deadlineNs_.load();
        if (deadline == 0) return 100;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now >= deadline) return 0;
        return static_cast<int>(std::min<long long>(100, (deadline - now) / 1'000'000 + 1));
    }

    // The deadline passed with the child still at work. It is told to stop listening and finish
    // the utterance it is in (the words of a long one would otherwise all be lost), and given a
    // moment for that; what it has said by then is what the stream has.
    void giveUp(speech::StreamProgress& progress) {
        if (!ended_ && !interrupted_) {
            signalPidfd(pidfd_, SIGUSR1);
            const auto until = std::chrono::steady_clock::now() + kHurryBudget;
            while (!ended_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0 || interrupted_) break;
                pollfd in{lines_, POLLIN, 0};
                const int r = ::poll(&in, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
                if (r < 0 && errno != EINTR) break;
                if (r > 0 && !readLines(progress)) break;
            }
            if (!ended_ && !interrupted_) recogniserLog().info("Recogniser left behind at the deadline; its last words are dropped");
        }
        pollfd in{lines_, POLLIN, 0};
        while (!ended_ && ::poll(&in, 1, 0) > 0) {
            if (!readLines(progress)) break;
        }
        if (!ended_) signalPidfd(pidfd_, SIGKILL);
        ended_ = true;
    }

    static constexpr std::chrono::milliseconds kHurryBudget{400};

    // How many final words came and the stretch of the stream they cover (seconds from its first
    // sample; never the words themselves): when, and how far, the recogniser has caught up.
    static void noteWords(const speech::StreamProgress& progress) {
        if (progress.finalWords.empty()) return;
        char span[64];
        std::snprintf(span, sizeof span, " from=%.2f to=%.2f", progress.finalWords.front().start, progress.finalWords.back().end);
        recogniserLog().info("recogniser_words count=" + std::to_string(progress.finalWords.size()) + span);
    }

    // Reads what is there and turns whole lines into progress. False at the end of the lines.
    bool readLines(speech::StreamProgress& progress) {
        char buffer[4096];
        const ssize_t n = ::recv(lines_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        // A child that says more than any stream could without a line break is not listened to.
        if (pending_.size() > 64 * 1024) {
            pending_.clear();
            ended_ = true;
            return false;
        }
        std::size_t at;
        while ((at = pending_.find('\n')) != std::string::npos) {
            const std::string line = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            take(line, progress);
        }
        return !ended_;
    }

    void take(std::string_view line, speech::StreamProgress& progress) {
        if (line.size() < 1) return;
        const char kind = line[0];
        const std::string_view rest = line.size() > 2 ? line.substr(2) : std::string_view();
        if (kind == 'P') {
            progress.partialText = std::string(rest);
        } else if (kind == 'W') {
            const auto a = rest.find(' ');
            const auto b = a == std::string_view::npos ? a : rest.find(' ', a + 1);
            if (b == std::string_view::npos) return;
            const auto start = number(rest.substr(0, a)), end = number(rest.substr(a + 1, b - a - 1));
            const std::string_view word = rest.substr(b + 1);
            if (!start || !end || word.empty()) return;
            progress.finalWords.push_back({std::string(word), *start, *end});
        } else if (kind == 'R') {
            recogniserLog().info("recogniser_ready");
        } else if (kind == 'E') {
            ended_ = true;
        } else if (kind == 'F') {
            recogniserLog().error("The speech model did not load in the recogniser");
            ended_ = true;
        }
    }

    void reap() {
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(platform::pidfdIdType), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
        }
    }

    int pidfd_;
    int audio_;
    int lines_;
    std::string pending_;
    bool finished_ = false;
    bool ended_ = false;
    std::atomic<bool> interrupted_{false};
    std::atomic<long long> deadlineNs_{0};
};

} // namespace detail

namespace {

using detail::ProcessStream;

std::unique_ptr<ProcessStream> spawnRecogniser(const std::filesystem::path& program, const std::filesystem::path& folder) {
    int audio[2], lines[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, audio) != 0) return nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lines) != 0) {
        ::close(audio[0]);
        ::close(audio[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, audio[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, lines[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and nothing blocked, whatever the app does.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string programText = program.string(), argument = kRecogniserArgument, folderText = folder.string();
    char* argv[] = {programText.data(), argument.data(), folderText.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(audio[1]);
    ::close(lines[1]);
    if (rc != 0) {
        ::close(audio[0]);
        ::close(lines[0]);
        recogniserLog().error("The recogniser could not be started: " + std::string(std::strerror(rc)));
        return nullptr;
    }
    // Nobody else reaps this child, so its number still names it; from here on only the pidfd.
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(audio[0]);
        ::close(lines[0]);
        return nullptr;
    }
    return std::make_unique<ProcessStream>(pidfd, audio[0], lines[0]);
}

std::unique_ptr<ProcessStream> spawnInModelFolder(const std::filesystem::path& program,
                                                  const std::function<std::filesystem::path()>& modelDirectory) {
    const auto folder = modelDirectory ? modelDirectory() : speech::SpeechModel::defaultDirectory();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return nullptr;
    return spawnRecogniser(program, folder);
}

} // namespace

SpeechStreamFactory recogniserProcessFactory(std::filesystem::path program,
                                             std::function<std::filesystem::path()> modelDirectory) {
    return [program = std::move(program), modelDirectory = std::move(modelDirectory)]() -> std::unique_ptr<speech::SpeechStream> {
        return spawnInModelFolder(program, modelDirectory);
    };
}

using detail::ProcessStream;

struct RecogniserProcesses::Shared {
    std::filesystem::path program;
    std::function<std::filesystem::path()> modelDirectory;
    std::mutex lock;
    std::unique_ptr<ProcessStream> prepared;  // guarded by lock
};

// A discarded child: killed, and reaped once its process descriptor turns readable.
struct RecogniserProcesses::Ending {
    std::unique_ptr<ProcessStream> stream;
    std::unique_ptr<QSocketNotifier> gone;
};

RecogniserProcesses::RecogniserProcesses(std::filesystem::path program,
                                         std::function<std::filesystem::path()> modelDirectory, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->program = std::move(program);
    shared_->modelDirectory = std::move(modelDirectory);
}

RecogniserProcesses::~RecogniserProcesses() {
    std::unique_ptr<ProcessStream> prepared;
    {
        std::lock_guard guard(shared_->lock);
        prepared.swap(shared_->prepared);
    }
    // Each stream kills its child and reaps it as it goes; the discarded ones are already killed.
    prepared.reset();
    ending_.clear();
}

bool RecogniserProcesses::prepare() {
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->prepared) return true;
    }
    auto stream = spawnInModelFolder(shared_->program, shared_->modelDirectory);
    if (!stream) return false;
    recogniserLog().info("recogniser_prepared");
    std::lock_guard guard(shared_->lock);
    if (!shared_->prepared) shared_->prepared = std::move(stream);
    return true;
}

bool RecogniserProcesses::hasPrepared() const {
    std::lock_guard guard(shared_->lock);
    return shared_->prepared != nullptr;
}

void RecogniserProcesses::discard() {
    std::unique_ptr<ProcessStream> stream;
    {
        std::lock_guard guard(shared_->lock);
        stream.swap(shared_->prepared);
    }
    if (!stream) return;
    stream->interrupt();
    auto ending = std::make_unique<Ending>();
    ending->gone = std::make_unique<QSocketNotifier>(stream->processFd(), QSocketNotifier::Read);
    Ending* key = ending.get();
    QObject::connect(ending->gone.get(), &QSocketNotifier::activated, this, [this, key] {
        key->gone->setEnabled(false);
        // Released on the next turn, not inside its own notifier's signal.
        QMetaObject::invokeMethod(
            this,
            [this, key] {
                for (auto it = ending_.begin(); it != ending_.end(); ++it)
                    if (it->get() == key) {
                        ending_.erase(it);
                        recogniserLog().info("recogniser_discarded");
                        return;
                    }
            },
            Qt::QueuedConnection);
    });
    ending->stream = std::move(stream);
    ending_.push_back(std::move(ending));
}

SpeechStreamFactory RecogniserProcesses::factory() {
    return [shared = shared_]() -> std::unique_ptr<speech::SpeechStream> {
        {
            std::lock_guard guard(shared->lock);
            if (shared->prepared) return std::move(shared->prepared);
        }
        return spawnInModelFolder(shared->program, shared->modelDirectory);
    };
}

namespace {
volatile std::sig_atomic_t hurried = 0;
extern "C" void onHurry(int) { hurried = 1; }
} // namespace

int serveRecogniser(const std::filesystem::path& modelDirectory, int input, int output) {
    // SIGUSR1: stop listening, finish the utterance in progress and report it. Reads are not
    // restarted after it, so a wait for input ends too.
    struct sigaction hurry {};
    hurry.sa_handler = onHurry;
    sigemptyset(&hurry.sa_mask);
    hurry.sa_flags = 0;
    ::sigaction(SIGUSR1, &hurry, nullptr);
    // The recogniser ends with the app, however the app ends (the app's thread that started it
    // reaps it before that thread ends).
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;
    recogniserLog().info("recogniser_loading");
    auto model = speech::SpeechModel::load(modelDirectory);
    if (!model) {
        writeAll(output, "F\n");
        return 1;
    }
    auto stream = model->openStream();
    if (!stream) {
        writeAll(output, "F\n");
        return 1;
    }
    if (!writeAll(output, "R\n")) return 1;
    std::vector<std::int16_t> samples;
    char buffer[16384];
    std::string carried;  // a sample split between two reads
    while (!hurried) {
        const ssize_t n = ::read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        carried.append(buffer, static_cast<std::size_t>(n));
        const std::size_t whole = carried.size() / sizeof(std::int16_t);
        samples.resize(whole);
        std::memcpy(samples.data(), carried.data(), whole * sizeof(std::int16_t));
        carried.erase(0, whole * sizeof(std::int16_t));
        const std::string lines = linesOf(stream->feed(samples));
        if (!lines.empty() && !writeAll(output, lines)) return 1;
    }
    const std::string lines = linesOf(stream->finish()) + "E\n";
    return writeAll(output, lines) ? 0 : 1;
}

} // namespace quillora::recording
